// One Markdown text as sanitised HTML. A click on a link is taken over: inside the desktop shell the
// address goes to the link command, in a browser the link opens in a new tab.
// A text that needs the Markdown renderer before it is in suspends its render until it is: with no
// loading state above it, the view keeps what it showed and then draws the text in the same commit
// as the rest of that update, never an empty bubble first.
import { memo, use, useLayoutEffect, useMemo, useRef, type MouseEvent } from "react";
import { copyText } from "../shared/clipboard";
import { interceptExternalLink } from "../shared/links";
import {
  drawnWithoutRenderer,
  loadMarkdownRenderer,
  markdownRendererLoaded,
  renderMarkdown,
  renderStreaming,
  type StreamingHtml,
} from "./markdown";

/** What a streaming text has drawn: the state of its render and how many nodes its settled blocks are. */
interface Drawn {
  stream: StreamingHtml | null;
  settledNodes: number;
  /** The HTML the element holds. */
  html: string;
}

/**
 * `live`: the text is still streaming. Its settled blocks are then rendered and put in the element
 * once, and only the open tail after them is replaced with each chunk; when it settles the
 * element is given the full render, unless it already holds exactly that.
 */
export const Markdown = memo(function Markdown({ text, onLinkError, live = false }: { text: string; onLinkError?: (error: string) => void; live?: boolean }) {
  // A text drawn while it streamed keeps drawing itself (its element's children are not React's).
  const streamed = useRef(live);
  if (live) streamed.current = true;
  // Once the renderer is in, no render looks the text up for this.
  if (!markdownRendererLoaded() && (streamed.current || !drawnWithoutRenderer(text))) use(loadMarkdownRenderer());
  const own = useRef<HTMLDivElement>(null);
  const drawn = useRef<Drawn>({ stream: null, settledNodes: 0, html: "" });
  // A settled text's HTML is kept for later when it is next mounted.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const html = useMemo(() => (streamed.current ? "" : renderMarkdown(text)), [text]);
  useLayoutEffect(() => {
    const el = own.current;
    if (!streamed.current || !el) return;
    const d = drawn.current;
    if (!live) {
      const full = renderMarkdown(text);
      if (d.html !== full) el.innerHTML = full;
      drawn.current = { stream: null, settledNodes: 0, html: full };
      return;
    }
    const next = renderStreaming(text, d.stream);
    if (next.reset || d.stream === null) {
      el.innerHTML = next.settledHtml;
      d.settledNodes = el.childNodes.length;
    } else {
      while (el.childNodes.length > d.settledNodes) el.lastChild!.remove();
      if (next.appended) {
        el.insertAdjacentHTML("beforeend", next.appended);
        d.settledNodes = el.childNodes.length;
      }
    }
    if (next.tailHtml) el.insertAdjacentHTML("beforeend", next.tailHtml);
    d.stream = next;
    d.html = next.settledHtml + next.tailHtml;
  }, [text, live]);
  const onClick = (e: MouseEvent<HTMLDivElement>) => {
    const copy = (e.target as Element | null)?.closest?.("[data-copy-code]");
    if (copy) {
      const code = copy.closest(".code-block")?.querySelector("pre code")?.textContent ?? "";
      void copyText(code).then((ok) => {
        copy.textContent = ok ? "已复制" : "复制失败";
        setTimeout(() => (copy.textContent = "复制"), 1500);
      });
      return;
    }
    const a = (e.target as Element | null)?.closest?.("a");
    if (!a) return;
    const href = a.getAttribute("href")?.trim() ?? "";
    if (!href || href.startsWith("#")) return;
    interceptExternalLink(e.nativeEvent, href, (r) => {
      if (!r.ok && onLinkError) onLinkError(r.error ?? "");
    });
  };
  if (streamed.current) return <div className="markdown" ref={own} onClick={onClick} />;
  return <div className="markdown" onClick={onClick} dangerouslySetInnerHTML={{ __html: html }} />;
});
