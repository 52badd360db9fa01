// One Markdown text as sanitised HTML. A click on a link is taken over: inside the desktop shell the
// address goes to the link command, in a browser the link opens in a new tab.
// A text that needs the Markdown renderer before it is in suspends its render until it is: with no
// loading state above it, the view keeps what it showed and then draws the text in the same commit
// as the rest of that update, never an empty bubble first.
// A huge text (a whole file pasted back, a dump on one line) is drawn as plain text, in parts that
// are filled only near the view: parsing and laying it out at once held the page for many seconds,
// its commands and input with it.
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
/** From this many UTF-16 units on, a text is drawn as plain text in parts. */
export const PLAIN_FROM = 100_000;
/** The largest part: each is an element of its own, filled with its text only once it is near the view. */
export const PLAIN_PART = 8192;
/** How far outside the list's visible part a part is filled already. */
const PLAIN_NEAR_PX = 1500;
/** The height an unfilled part holds its place with, per character: about a line of 60 to 70 of them. */
const PLAIN_PX_PER_CHAR = 0.32;

interface MarkdownProps {
  text: string;
  onLinkError?: (error: string) => void;
  live?: boolean;
}

export const Markdown = memo(function Markdown(props: MarkdownProps) {
  return props.text.length >= PLAIN_FROM ? <PlainParts text={props.text} /> : <MarkdownText {...props} />;
});

/** Where `text` may be cut at or before `at` without splitting a surrogate pair. */
function cutAt(text: string, at: number): number {
  if (at >= text.length || at <= 0) return at;
  const c = text.charCodeAt(at - 1);
  return c >= 0xd800 && c <= 0xdbff ? at - 1 : at;
}

interface Part {
  el: HTMLDivElement;
  start: number;
  end: number;
  filled: boolean;
}

/**
 * A huge text as plain text in parts of PLAIN_PART characters. A part is filled with its text only
 * when it comes near the list's visible part (an answer stuck at the bottom fills its last parts at
 * once); until then it holds its place with an estimated height. A text that grew at its end only
 * extends its last part and adds new ones. Its element's children are not React's.
 */
function PlainParts({ text }: { text: string }) {
  const own = useRef<HTMLDivElement>(null);
  const state = useRef<{ source: string; parts: Part[]; observer: IntersectionObserver | null; waiting: Part[]; frame: number }>({
    source: "",
    parts: [],
    observer: null,
    waiting: [],
    frame: 0,
  });
  useLayoutEffect(() => {
    const el = own.current;
    if (!el) return;
    const d = state.current;
    const list = el.closest<HTMLElement>(".message-list");
    const fill = (p: Part) => {
      p.filled = true;
      p.el.style.height = "";
      p.el.textContent = d.source.slice(p.start, p.end);
      d.observer?.unobserve(p.el);
    };
    // Laying out a filled part is the costly step (a part of Chinese text on one line takes about
    // 0.01 ms a character), so parts that came near the view are filled one per frame, those in
    // view first, and the page answers in between.
    const pump = () => {
      d.frame = 0;
      const waiting = d.waiting.filter((p) => !p.filled);
      if (waiting.length === 0 || !el.isConnected) {
        d.waiting = [];
        return;
      }
      const view = list?.getBoundingClientRect();
      const inView = (p: Part) => {
        if (!view) return false;
        const r = p.el.getBoundingClientRect();
        return r.bottom > view.top && r.top < view.bottom;
      };
      const next = waiting.find(inView) ?? waiting[0];
      d.waiting = waiting.filter((p) => p !== next);
      // A list that sat at its bottom stays there as the part takes its true height.
      const atBottom = !!list && list.scrollHeight - list.scrollTop - list.clientHeight <= 2;
      fill(next);
      if (list && atBottom) list.scrollTop = list.scrollHeight;
      if (d.waiting.length > 0) d.frame = requestAnimationFrame(pump);
    };
    if (!d.observer && typeof IntersectionObserver === "function") {
      d.observer = new IntersectionObserver(
        (seen) => {
          for (const e of seen) {
            const p = d.parts.find((x) => x.el === e.target);
            if (!p || p.filled) continue;
            if (e.isIntersecting) {
              if (!d.waiting.includes(p)) d.waiting.push(p);
            } else {
              d.waiting = d.waiting.filter((x) => x !== p);
            }
          }
          if (d.waiting.length > 0 && d.frame === 0) d.frame = requestAnimationFrame(pump);
        },
        { root: list, rootMargin: `${PLAIN_NEAR_PX}px 0px` },
      );
    }
    const last = d.parts.at(-1);
    if (last && !text.startsWith(d.source.slice(0, last.end))) {
      el.replaceChildren();
      d.observer?.disconnect();
      d.parts = [];
      d.waiting = [];
    }
    d.source = text;
    // The last part grows up to its full size, then new parts follow.
    let at = 0;
    const tail = d.parts.at(-1);
    if (tail) {
      const end = cutAt(text, Math.min(text.length, tail.start + PLAIN_PART));
      if (end > tail.end) {
        if (tail.filled) (tail.el.firstChild as Text | null)?.appendData(text.slice(tail.end, end));
        else tail.el.style.height = `${Math.round((end - tail.start) * PLAIN_PX_PER_CHAR)}px`;
        tail.end = end;
      }
      at = tail.end;
    }
    while (at < text.length) {
      const cut = cutAt(text, Math.min(text.length, at + PLAIN_PART));
      const end = cut > at ? cut : Math.min(text.length, at + 2);
      const part: Part = { el: document.createElement("div"), start: at, end, filled: false };
      part.el.className = "plain-part";
      part.el.style.height = `${Math.round((end - at) * PLAIN_PX_PER_CHAR)}px`;
      el.appendChild(part.el);
      d.parts.push(part);
      if (d.observer) d.observer.observe(part.el);
      else fill(part);
      at = end;
    }
  }, [text]);
  useLayoutEffect(
    () => () => {
      state.current.observer?.disconnect();
      if (state.current.frame) cancelAnimationFrame(state.current.frame);
    },
    [],
  );
  return (
    <div className="markdown is-plain">
      <div className="plain-note">内容过长，以纯文本显示</div>
      <div className="plain-parts" ref={own} />
    </div>
  );
}

const MarkdownText = function MarkdownText({ text, onLinkError, live = false }: MarkdownProps) {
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
};
