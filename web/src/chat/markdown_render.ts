// The Markdown renderer: the parser (markdown-it with footnotes and task lists) and the sanitiser.
// Model output is outside input: raw HTML is off in the parser and the produced HTML still goes
// through DOMPurify before it reaches the DOM. Links never navigate the window; images load lazily.
// A chunk of its own, loaded through markdown.ts: a start whose first view shows only built-in
// texts draws it without parsing this code first.
import MarkdownIt from "markdown-it";
import footnote from "markdown-it-footnote";
import DOMPurify from "dompurify";

const newParser = () => new MarkdownIt({ html: false, linkify: true, breaks: true }).use(footnote);
type Parser = ReturnType<typeof newParser>;

// GFM task lists: "- [ ] " and "- [x] " items start with a check mark instead of the brackets.
type CoreState = Parameters<Parameters<Parser["core"]["ruler"]["push"]>[1]>[0];
function taskLists(state: CoreState): void {
  const tokens = state.tokens;
  for (let i = 2; i < tokens.length; i++) {
    const inline = tokens[i];
    if (inline.type !== "inline" || tokens[i - 1].type !== "paragraph_open" || tokens[i - 2].type !== "list_item_open") continue;
    const first = inline.children?.[0];
    const m = first && first.type === "text" ? /^\[([ xX])\][ \u00a0]/.exec(first.content) : null;
    if (!m || !first) continue;
    const done = m[1] !== " ";
    first.content = first.content.slice(m[0].length);
    const box = new state.Token("html_inline", "", 0);
    box.content = done
      ? '<span class="task-box is-done" role="img" aria-label="已完成">☑</span> '
      : '<span class="task-box" role="img" aria-label="未完成">☐</span> ';
    inline.children!.unshift(box);
    tokens[i - 2].attrJoin("class", "task-list-item");
  }
}

// Footnotes: the references and the back links are plain marks, not anchors — every answer of the
// chat would use the same ids, and a jump inside the page is not what a chat needs.
type FootnoteMeta = { id?: number; subId?: number } | null;
const footnoteId = (meta: unknown) => Number((meta as FootnoteMeta)?.id ?? 0) + 1;

// The parser is built on its first use, not when this module loads.
let parserInstance: Parser | null = null;
function parser(): Parser {
  if (parserInstance) return parserInstance;
  const md = newParser();

  md.renderer.rules.footnote_ref = (tokens, idx) => {
    const n = footnoteId(tokens[idx].meta);
    const subId = (tokens[idx].meta as FootnoteMeta)?.subId ?? 0;
    const sub = subId > 0 ? `:${subId}` : "";
    return `<sup class="footnote-ref">[${n}${sub}]</sup>`;
  };
  md.renderer.rules.footnote_anchor = () => "";
  md.renderer.rules.footnote_block_open = () => '<section class="footnotes" aria-label="脚注"><ol class="footnotes-list">\n';
  md.renderer.rules.footnote_open = (tokens, idx) => `<li class="footnote-item" value="${footnoteId(tokens[idx].meta)}">`;

  const escapeHtml = (text: string) => md.utils.escapeHtml(text);

  // Code blocks carry their language and a copy button; the button is handled by the Markdown view.
  md.renderer.rules.fence = (tokens, idx) => {
    const token = tokens[idx];
    const lang = token.info.trim().split(/\s+/)[0] ?? "";
    const langClass = lang ? ` class="language-${escapeHtml(lang)}"` : "";
    const label = lang ? `<span class="code-lang">${escapeHtml(lang)}</span>` : '<span class="code-lang">代码</span>';
    return (
      `<div class="code-block"><div class="code-head">${label}` +
      '<button type="button" class="code-copy" data-copy-code="">复制</button></div>' +
      `<pre><code${langClass}>${escapeHtml(token.content)}</code></pre></div>\n`
    );
  };

  md.core.ruler.after("inline", "task_lists", taskLists);

  const defaultImage = md.renderer.rules.image!;
  md.renderer.rules.image = (tokens, idx, options, env, self) => {
    tokens[idx].attrSet("loading", "lazy");
    return defaultImage(tokens, idx, options, env, self);
  };
  parserInstance = md;
  return md;
}

let hooked = false;
function purifier() {
  if (!hooked) {
    hooked = true;
    DOMPurify.addHook("afterSanitizeAttributes", (node) => {
      if (node.tagName === "A" && node.hasAttribute("href")) {
        node.setAttribute("target", "_blank");
        node.setAttribute("rel", "noopener noreferrer");
      }
    });
  }
  return DOMPurify;
}

/** The safe HTML of one Markdown text, rendered anew: parsed, then sanitised. */
export function sanitizedHtml(source: string): string {
  const html = parser().render(source);
  return purifier().sanitize(html, { ADD_ATTR: ["target", "loading", "value"], FORBID_TAGS: ["style", "form", "input"] });
}

// ---- a streaming text ----

/**
 * How a streaming text is drawn: its settled blocks, whose HTML is kept from chunk to chunk, and
 * the open tail after them, rendered again with every chunk. A block is settled once a later
 * top-level block has begun: nothing appended after that can change it.
 */
export interface StreamingHtml {
  /** The text drawn. */
  source: string;
  /** The part of it the settled blocks cover. */
  settledSource: string;
  settledHtml: string;
  /** The HTML of the settled blocks this update added, to append to what is drawn. */
  appended: string;
  tailHtml: string;
  /** The settled part was not taken from the state before: draw everything anew. */
  reset: boolean;
}

// Texts whose blocks depend on what comes later: link reference definitions and footnotes (their
// numbers and their list at the end) are resolved over the whole text, and a carriage return
// changes the parser's line offsets. These are drawn whole with every chunk.
const WHOLE_TEXT_MARKS = /\r|\[\^|^ {0,3}\[[^\]\n]+\]:/m;

/** The offset of the start of line `line` (0-based) in `text`. */
function lineOffset(text: string, line: number): number {
  let at = 0;
  for (let i = 0; i < line; i++) {
    const nl = text.indexOf("\n", at);
    if (nl < 0) return text.length;
    at = nl + 1;
  }
  return at;
}

/**
 * The next drawing of a streaming text after `previous` (null for the first): the settled part is
 * kept when the text grew at its end, and any blocks that settled since are rendered once.
 * Drawn one after the other, the settled HTML and the tail are the text's full render.
 */
export function renderStreaming(source: string, previous: StreamingHtml | null): StreamingHtml {
  const text = source ?? "";
  if (WHOLE_TEXT_MARKS.test(text)) {
    return { source: text, settledSource: "", settledHtml: "", appended: "", tailHtml: sanitizedHtml(text), reset: true };
  }
  // The settled blocks of a text stay so only while the text grows at its end.
  const kept = previous !== null && text.startsWith(previous.source);
  let settledSource = kept ? previous.settledSource : "";
  let settledHtml = kept ? previous.settledHtml : "";
  let tail = text.slice(settledSource.length);
  let appended = "";
  // The top-level blocks of the tail: all but the last are settled.
  const starts = parser()
    .parse(tail, {})
    .filter((t) => t.level === 0 && t.nesting >= 0 && t.map)
    .map((t) => t.map![0]);
  const last = starts.length > 1 ? starts[starts.length - 1] : 0;
  if (last > 0) {
    const cut = lineOffset(tail, last);
    appended = sanitizedHtml(tail.slice(0, cut));
    settledSource += tail.slice(0, cut);
    settledHtml += appended;
    tail = tail.slice(cut);
  }
  return { source: text, settledSource, settledHtml, appended, tailHtml: tail ? sanitizedHtml(tail) : "", reset: !kept };
}

