// A failure as the user reads it: the Chinese explanation of its cause with the next step (or, for a
// cause that is not recognised, the first line of the text), and below it the full text from the
// back end folded away, selectable and with its own copy button.
import { useState } from "react";
import { copyText } from "./clipboard";
import { causeLine } from "./format";
import { explainError, explanationLine } from "./error_explain";
import "./error_explain.css";

const LINE_MAX = 160;

export function ErrorExplain({
  detail,
  shown = "",
  linePrefix = "",
  label = "错误详情",
  inView,
}: {
  /** The back end's text. */
  detail: string | null | undefined;
  /** A fixed failure text already shown above, not repeated as the cause line. */
  shown?: string;
  /** Put before an unrecognised cause's line ("错误详情："). */
  linePrefix?: string;
  /** The title of the folded full text. */
  label?: string;
  /** Lines of the caller's own to show in place of the explanation (a summary of several failures). */
  inView?: readonly string[];
}) {
  const [copied, setCopied] = useState<"" | "ok" | "failed">("");
  const full = (detail ?? "").trim();
  if (!full) return null;
  const explained = explainError(full);
  const first = causeLine(full, shown);
  const line = first && first.length > LINE_MAX ? `${first.slice(0, LINE_MAX)}…` : first;
  // The fold is left out when what is in view already is the whole text.
  const folded = inView ? full !== inView.join("\n") : explained !== null || full !== (line ?? shown.trim());
  return (
    <div className="error-explain" data-testid="error-explain">
      {inView ? (
        inView.map((l) => (
          <div key={l} className="error-explain-line">
            {l}
          </div>
        ))
      ) : explained ? (
        <div className="error-explain-line">{explanationLine(explained)}</div>
      ) : line ? (
        <div className="error-explain-cause">
          {linePrefix}
          {line}
        </div>
      ) : null}
      {folded ? (
        <details className="error-explain-detail">
          <summary>{label}</summary>
          <pre className="error-explain-text">{full}</pre>
          <button
            type="button"
            className="error-explain-copy"
            onClick={async () => setCopied((await copyText(full)) ? "ok" : "failed")}
          >
            {copied === "ok" ? "已复制" : copied === "failed" ? "复制失败，请手动选择复制" : "复制详情"}
          </button>
        </details>
      ) : null}
    </div>
  );
}
