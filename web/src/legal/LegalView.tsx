// "/legal": the privacy policy and the terms of service, fetched once per page from the embedded
// assets and kept in memory.
import { ArrowLeft } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { useNavigate, useSearchParams } from "react-router-dom";
import { parseInline, parseLegalMarkdown, type LegalBlock } from "./markdown";

type LegalTab = "privacy" | "terms";

const DOCUMENTS: Record<LegalTab, { label: string; path: string }> = {
  privacy: { label: "隐私政策", path: "/legal/privacy.md" },
  terms: { label: "服务协议", path: "/legal/terms.md" },
};

const loaded = new Map<LegalTab, string>();
const inFlight = new Map<LegalTab, Promise<string>>();

/** One fetch per document and page; a failed fetch is forgotten so that "重试" fetches again. */
function loadDocument(tab: LegalTab): Promise<string> {
  const cached = loaded.get(tab);
  if (cached !== undefined) return Promise.resolve(cached);
  let pending = inFlight.get(tab);
  if (!pending) {
    pending = fetch(DOCUMENTS[tab].path)
      .then(async (response) => {
        if (!response.ok) throw new Error(`HTTP ${response.status}`);
        const text = await response.text();
        loaded.set(tab, text);
        return text;
      })
      .finally(() => inFlight.delete(tab));
    inFlight.set(tab, pending);
  }
  return pending;
}

/** Forgets the fetched texts (tests start each page afresh). */
export function forgetLegalDocuments(): void {
  loaded.clear();
  inFlight.clear();
}

function Inline({ text }: { text: string }) {
  return (
    <>
      {parseInline(text).map((part, i) =>
        part.kind === "bold" ? (
          <strong key={i}>{part.text}</strong>
        ) : part.kind === "code" ? (
          <code key={i}>{part.text}</code>
        ) : (
          <span key={i}>{part.text}</span>
        ),
      )}
    </>
  );
}

function Block({ block }: { block: LegalBlock }) {
  switch (block.kind) {
    case "heading": {
      const Tag = (["h2", "h3", "h4"] as const)[block.level - 1];
      return (
        <Tag className={`legal-heading legal-heading-${block.level}`}>
          <Inline text={block.text} />
        </Tag>
      );
    }
    case "list":
      return (
        <ul className="legal-list">
          {block.items.map((item, i) => (
            <li key={i}>
              <Inline text={item} />
            </li>
          ))}
        </ul>
      );
    case "paragraph":
      return (
        <p className="legal-paragraph">
          <Inline text={block.text} />
        </p>
      );
  }
}

type LoadState = { status: "loading" } | { status: "failed" } | { status: "ready"; blocks: LegalBlock[] };

export default function LegalView() {
  const [params, setParams] = useSearchParams();
  const navigate = useNavigate();
  const tab: LegalTab = params.get("tab") === "terms" ? "terms" : "privacy";
  const [state, setState] = useState<LoadState>(() => {
    const text = loaded.get(tab);
    return text === undefined ? { status: "loading" } : { status: "ready", blocks: parseLegalMarkdown(text) };
  });
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let current = true;
    const text = loaded.get(tab);
    if (text !== undefined) {
      setState({ status: "ready", blocks: parseLegalMarkdown(text) });
      return;
    }
    setState({ status: "loading" });
    loadDocument(tab).then(
      (t) => current && setState({ status: "ready", blocks: parseLegalMarkdown(t) }),
      () => current && setState({ status: "failed" }),
    );
    return () => {
      current = false;
    };
  }, [tab, attempt]);

  const select = useCallback(
    (next: LegalTab) => {
      const p = new URLSearchParams(params);
      p.set("tab", next);
      setParams(p, { replace: true });
    },
    [params, setParams],
  );

  return (
    <div className="legal-view">
      <header className="legal-header">
        <button type="button" className="btn btn-ghost" onClick={() => navigate("/settings")}>
          <ArrowLeft size={16} />
          返回
        </button>
        <h1 className="legal-title">法律信息</h1>
      </header>
      <p className="legal-note">
        本应用中的 AI 回复由模型生成，具有随机性，可能不准确或不完整；涉及重要决定时请自行核实。
      </p>
      <div className="legal-tabs" role="tablist">
        {(Object.keys(DOCUMENTS) as LegalTab[]).map((t) => (
          <button
            key={t}
            type="button"
            role="tab"
            aria-selected={t === tab}
            className={t === tab ? "legal-tab is-active" : "legal-tab"}
            onClick={() => select(t)}
          >
            {DOCUMENTS[t].label}
          </button>
        ))}
      </div>
      <article className="legal-document" data-document={tab}>
        {state.status === "loading" && <div className="view-loading">正在加载文档...</div>}
        {state.status === "failed" && (
          <div className="legal-error">
            <span>法律文档加载失败，请稍后重试</span>
            <button type="button" className="btn" onClick={() => setAttempt((n) => n + 1)}>
              重试
            </button>
          </div>
        )}
        {state.status === "ready" && state.blocks.map((block, i) => <Block key={i} block={block} />)}
      </article>
    </div>
  );
}
