// One Markdown text as sanitised HTML. A click on a link is taken over: inside the desktop shell the
// address goes to the link command, in a browser the link opens in a new tab.
import { memo, useMemo, type MouseEvent } from "react";
import { interceptExternalLink } from "../shell/links";
import { renderMarkdown } from "./markdown";

export const Markdown = memo(function Markdown({ text, onLinkError }: { text: string; onLinkError?: (error: string) => void }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  const onClick = (e: MouseEvent<HTMLDivElement>) => {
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
