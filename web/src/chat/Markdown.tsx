// One Markdown text as sanitised HTML. A click on a link is taken over: inside the desktop shell the
// address goes to the link command, in a browser the link opens in a new tab.
import { memo, useMemo, type MouseEvent } from "react";
import { copyText } from "../shared/clipboard";
import { interceptExternalLink } from "../shared/links";
import { renderMarkdown } from "./markdown";

/** `live`: the text is still streaming, so its HTML is not kept for later. */
export const Markdown = memo(function Markdown({ text, onLinkError, live = false }: { text: string; onLinkError?: (error: string) => void; live?: boolean }) {
  // A text that settles keeps the HTML it has: it is kept for later when it is next mounted.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const html = useMemo(() => renderMarkdown(text, !live), [text]);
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
  return <div className="markdown" onClick={onClick} dangerouslySetInnerHTML={{ __html: html }} />;
});
