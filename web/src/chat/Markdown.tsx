// One Markdown text as sanitised HTML. A click on a link is taken over: inside the desktop shell the
// address goes to the link command, in a browser the link opens in a new tab.
// A text that needs the Markdown renderer before it is in suspends its render until it is: with no
// loading state above it, the view keeps what it showed and then draws the text in the same commit
// as the rest of that update, never an empty bubble first.
// A huge text is parsed and drawn in steps (SteppedMarkdown below).
import { memo, use, useLayoutEffect, useMemo, useRef, type MouseEvent } from "react";
import { copyText } from "../shared/clipboard";
import { MARKDOWN_GREW } from "./ids";
import { interceptExternalLink } from "../shared/links";
import {
  type DrawnBlock,
  drawnWithoutRenderer,
  loadMarkdownRenderer,
  markdownRendererLoaded,
  renderMarkdown,
  renderStreaming,
  sanitizedHtml,
  steppedRenderer,
  type StreamingHtml,
} from "./markdown";

/** What a streaming text has drawn: the state of its render and how many nodes its settled blocks are. */
interface Drawn {
  stream: StreamingHtml | null;
  settledNodes: number;
  /** The HTML the element holds. */
  html: string;
}

/** From this many UTF-16 units on, a text is parsed and drawn in steps. */
export const STEPPED_FROM = 50_000;
/** One step of drawing runs this long at most (beyond its last piece of work) before the page goes on. */
const SLICE_MS = 8;
/**
 * The HTML characters one step puts into the page at most: the layout the next frame does for them
 * is not timed here, so it is bounded by their amount.
 */
const SLICE_CHARS = 48_000;

interface MarkdownProps {
  text: string;
  onLinkError?: (error: string) => void;
  /**
   * The text is still streaming. Its settled blocks are then rendered and put in the element
   * once, and only the open tail after them is replaced with each chunk; when it settles the
   * element is given the full render, unless it already holds exactly that.
   */
  live?: boolean;
}

export const Markdown = memo(function Markdown(props: MarkdownProps) {
  return props.text.length >= STEPPED_FROM ? <SteppedMarkdown {...props} /> : <MarkdownText {...props} />;
});

/** A click in a drawn text: the copy button of a code block, or a link taken over. */
function markdownClick(e: MouseEvent<HTMLDivElement>, onLinkError?: (error: string) => void) {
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
}

/** A top-level block as it stands in the element: its nodes, and the nodes of each piece drawn into it. */
interface ShownBlock {
  block: DrawnBlock;
  nodes: Node[];
  target: Element | null;
  pieces: Node[][];
}

/** The state of a stepped text: what is shown, the step running and the text it draws, the text after it. */
interface Stepping {
  shown: ShownBlock[];
  steps: Generator<number, void> | null;
  drawing: string | null;
  next: string | null;
  timer: ReturnType<typeof setTimeout> | null;
  /** The frame that tells the list the text grew, when one is asked for. */
  grewFrame: number;
}

/**
 * Draws `text` into `el` over what `shown` holds: parses it, then puts in each top-level block that
 * differs from the one shown at its place, and each piece of a large block after those it shares
 * with the one shown (a code block or a table that grew keeps what it drew). Yields after each piece
 * of work with the HTML characters it put in.
 */
function* drawSteps(el: HTMLElement, text: string, shown: ShownBlock[]): Generator<number, void> {
  const r = steppedRenderer();
  if (!r) {
    el.innerHTML = sanitizedHtml(text);
    shown.length = 0;
    return;
  }
  const parsed = yield* zero(r.parseInSteps(text));
  const blocks = yield* zero(r.blocksOf(parsed));
  const removeNodes = (nodes: Node[]) => {
    for (const n of nodes) (n as ChildNode).remove();
  };
  // Where block i goes: before the first node of a block shown after it.
  const anchor = (i: number): Node | null => {
    for (let j = i; j < shown.length; j++) if (shown[j].nodes.length > 0 && shown[j].nodes[0].parentNode === el) return shown[j].nodes[0];
    return null;
  };
  // A drawing left off half way (its view unmounted and mounted again) may have left a block out of
  // the element: what is shown is then drawn afresh.
  if (shown.some((s) => s.nodes.some((n) => n.parentNode !== el))) {
    el.replaceChildren();
    shown.length = 0;
  }
  for (let i = 0; i < blocks.length; i++) {
    const b = blocks[i];
    let s = shown[i];
    // A new block in pieces is filled before it goes in: rows added to a table in the page lay the
    // whole table out again each time, and lines of code that pass through the view on their way
    // in (a list kept at its bottom) are each laid out. The parts of a long paragraph go in one by
    // one, each laid out as it comes.
    let detached = false;
    if (!s || s.block.open !== b.open || s.block.close !== b.close || s.block.into !== b.into) {
      const nodes = r.sanitizedNodes(b, null);
      if (s) removeNodes(s.nodes);
      s = { block: b, nodes, target: b.into ? r.pieceTarget(b, nodes) : null, pieces: [] };
      shown[i] = s;
      detached = b.pieces.length > 0 && b.into !== "p";
      if (!detached) for (const n of nodes) el.insertBefore(n, anchor(i + 1));
      yield b.open.length + b.close.length;
    }
    let same = 0;
    while (same < s.pieces.length && same < b.pieces.length && s.block.pieces[same] === b.pieces[same]) same++;
    for (const p of s.pieces.splice(same)) removeNodes(p);
    s.block = b;
    for (let k = same; k < b.pieces.length && s.target; k++) {
      const nodes = r.sanitizedNodes(b, k);
      s.target.append(...nodes);
      s.pieces.push(nodes);
      yield detached ? 0 : b.pieces[k].length;
    }
    if (detached) {
      for (const n of s.nodes) el.insertBefore(n, anchor(i + 1));
      yield b.open.length + b.pieces.reduce((n, p) => n + p.length, 0);
    }
  }
  for (const s of shown.splice(blocks.length)) removeNodes(s.nodes);
}

// A generator's steps, each counted as no HTML put in.
function* zero<T>(steps: Generator<void, T>): Generator<number, T> {
  for (;;) {
    const r = steps.next();
    if (r.done) return r.value;
    yield 0;
  }
}

/**
 * A huge text (a whole file pasted back, a long table, a dump on one line): parsing it and laying it
 * out at once held the page for seconds, its commands and input with it. It is parsed and drawn in
 * steps of a few milliseconds with the page going on in between, and its large blocks are drawn in
 * pieces that are each laid out on their own: a code block in parts of lines, a table and the
 * footnotes in groups of rows, a long paragraph in parts of its text. What it shows in the end is
 * the same text as the whole render. A text that changes while it is drawn is drawn again once
 * that is done, from what it shows then; its element carries `data-drawing` until it shows the
 * latest text. Its element's children are not React's.
 */
function SteppedMarkdown({ text, onLinkError }: MarkdownProps) {
  if (!markdownRendererLoaded()) use(loadMarkdownRenderer());
  const own = useRef<HTMLDivElement>(null);
  const st = useRef<Stepping>({ shown: [], steps: null, drawing: null, next: null, timer: null, grewFrame: 0 });
  useLayoutEffect(() => {
    const el = own.current;
    if (!el) return;
    const s = st.current;
    // The list is told once a frame, before its layout, that the text grew: it may read the
    // list's height then, which needs that layout.
    const grew = () => {
      if (s.grewFrame) return;
      s.grewFrame = requestAnimationFrame(() => {
        s.grewFrame = 0;
        el.dispatchEvent(new Event(MARKDOWN_GREW, { bubbles: true }));
      });
    };
    const run = () => {
      s.timer = null;
      const began = performance.now();
      let chars = 0;
      for (;;) {
        if (!s.steps) {
          if (s.next === null) {
            el.removeAttribute("data-drawing");
            if (chars > 0) grew();
            return;
          }
          s.drawing = s.next;
          s.next = null;
          s.steps = drawSteps(el, s.drawing, s.shown);
        }
        const r = s.steps.next();
        if (r.done) {
          s.steps = null;
          continue;
        }
        chars += r.value;
        if (performance.now() - began >= SLICE_MS || chars >= SLICE_CHARS) break;
      }
      if (chars > 0) grew();
      s.timer = setTimeout(run, 0);
    };
    // Shown or being drawn already, the text needs no other drawing after that.
    s.next = s.drawing === text ? null : text;
    if (s.next !== null) {
      el.setAttribute("data-drawing", "");
      if (!s.timer && !s.steps) s.timer = setTimeout(run, 0);
    }
  }, [text]);
  useLayoutEffect(
    () => () => {
      const s = st.current;
      if (s.timer) clearTimeout(s.timer);
      if (s.grewFrame) cancelAnimationFrame(s.grewFrame);
      s.timer = null;
      s.grewFrame = 0;
      s.steps = null;
      s.drawing = null;
    },
    [],
  );
  return <div className="markdown" ref={own} data-drawing="" onClick={(e) => markdownClick(e, onLinkError)} />;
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
  const onClick = (e: MouseEvent<HTMLDivElement>) => markdownClick(e, onLinkError);
  if (streamed.current) return <div className="markdown" ref={own} onClick={onClick} />;
  return <div className="markdown" onClick={onClick} dangerouslySetInnerHTML={{ __html: html }} />;
};
