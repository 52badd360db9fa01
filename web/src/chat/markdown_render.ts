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

// The footnotes' list at the end of the text. The plugin's own rule copies the whole token list once
// per footnote (a text with 2,000 footnotes and 50,000 tokens took half a minute); this is the same
// rule appending in place.
type FootnoteList = { label?: string; count: number; tokens?: CoreState["tokens"]; content?: string }[];
function footnoteTail(state: CoreState): void {
  const env = state.env as { footnotes?: { list?: FootnoteList } };
  if (!env.footnotes) return;
  const refTokens: Record<string, CoreState["tokens"]> = {};
  let current: CoreState["tokens"] = [];
  let currentLabel = "";
  let insideRef = false;
  state.tokens = state.tokens.filter((tok) => {
    if (tok.type === "footnote_reference_open") {
      insideRef = true;
      current = [];
      currentLabel = (tok.meta as { label: string }).label;
      return false;
    }
    if (tok.type === "footnote_reference_close") {
      insideRef = false;
      // ':' first keeps a label clear of Object.prototype's members.
      refTokens[":" + currentLabel] = current;
      return false;
    }
    if (insideRef) current.push(tok);
    return !insideRef;
  });
  const list = env.footnotes.list;
  if (!list) return;
  const out = state.tokens;
  out.push(new state.Token("footnote_block_open", "", 1));
  for (let i = 0; i < list.length; i++) {
    const open = new state.Token("footnote_open", "", 1);
    open.meta = { id: i, label: list[i].label };
    out.push(open);
    let body: CoreState["tokens"] | undefined;
    if (list[i].tokens) {
      const po = new state.Token("paragraph_open", "p", 1);
      po.block = true;
      const inline = new state.Token("inline", "", 0);
      inline.children = list[i].tokens!;
      inline.content = list[i].content ?? "";
      const pc = new state.Token("paragraph_close", "p", -1);
      pc.block = true;
      body = [po, inline, pc];
    } else if (list[i].label) {
      body = refTokens[`:${list[i].label}`];
    }
    if (body) for (const t of body) out.push(t);
    const lastParagraph = out[out.length - 1].type === "paragraph_close" ? out.pop()! : null;
    const n = list[i].count > 0 ? list[i].count : 1;
    for (let j = 0; j < n; j++) {
      const anchor = new state.Token("footnote_anchor", "", 0);
      anchor.meta = { id: i, subId: j, label: list[i].label };
      out.push(anchor);
    }
    if (lastParagraph) out.push(lastParagraph);
    out.push(new state.Token("footnote_close", "", -1));
  }
  out.push(new state.Token("footnote_block_close", "", -1));
}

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

  md.core.ruler.at("footnote_tail", footnoteTail);
  md.core.ruler.after("inline", "task_lists", taskLists);

  const defaultImage = md.renderer.rules.image!;
  md.renderer.rules.image = (tokens, idx, options, env, self) => {
    tokens[idx].attrSet("loading", "lazy");
    return defaultImage(tokens, idx, options, env, self);
  };
  parserInstance = md;
  return md;
}

const SANITIZE = { ADD_ATTR: ["target", "loading", "value"], FORBID_TAGS: ["style", "form", "input"] };
// Links open outside the page, whichever sanitiser let them through.
const externalLinks = (node: Element) => {
  if (node.tagName === "A" && node.hasAttribute("href")) {
    node.setAttribute("target", "_blank");
    node.setAttribute("rel", "noopener noreferrer");
  }
};

let hooked = false;
function purifier() {
  if (!hooked) {
    hooked = true;
    DOMPurify.addHook("afterSanitizeAttributes", externalLinks);
  }
  return DOMPurify;
}

// The sanitiser of a huge text's pieces, an instance of its own with its settings set once: given
// with each call, the settings are read again every time, which cost more than a small piece.
let piecePurifier: ReturnType<typeof DOMPurify> | null = null;
function piecesPurifier() {
  if (!piecePurifier) {
    piecePurifier = DOMPurify(window);
    piecePurifier.setConfig({ ...SANITIZE, RETURN_DOM_FRAGMENT: true });
    piecePurifier.addHook("afterSanitizeAttributes", externalLinks);
  }
  return piecePurifier;
}

/** The safe HTML of one Markdown text, rendered anew: parsed, then sanitised. */
export function sanitizedHtml(source: string): string {
  const html = parser().render(source);
  return purifier().sanitize(html, SANITIZE);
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


// ---- a huge text, parsed and drawn in steps ----

type Token = ReturnType<Parser["parse"]>[number];
type Env = Record<string, unknown>;

/** A text parsed: its tokens and the environment its references and footnotes were resolved in. */
export interface Parsed {
  tokens: Token[];
  env: Env;
}

/**
 * Parses `source` as sanitizedHtml does, yielding between pieces of work: between top-level blocks
 * while the block structure is read, and between inline runs while their content is parsed. Each
 * piece is one block or one inline run, so no step is larger than the largest of them.
 */
export function* parseInSteps(source: string): Generator<void, Parsed> {
  const md = parser();
  const env: Env = {};
  const state = new md.core.State(source ?? "", md, env);
  const rules = (md.core.ruler as unknown as { __rules__: { name: string; enabled: boolean; fn: (s: CoreState) => void }[] }).__rules__;
  for (const rule of rules) {
    if (!rule.enabled) continue;
    if (rule.name === "block") {
      yield* blocksInSteps(state);
    } else if (rule.name === "inline") {
      for (const tok of state.tokens) {
        if (tok.type !== "inline") continue;
        md.inline.parse(tok.content, md, env, tok.children ?? (tok.children = []));
        yield;
      }
    } else {
      rule.fn(state);
      yield;
    }
  }
  return { tokens: state.tokens, env };
}

// The block parser's top-level loop (markdown-it's ParserBlock.tokenize), one block a step.
function* blocksInSteps(core: CoreState): Generator<void> {
  const md = core.md;
  if (!core.src) return;
  const state = new md.block.State(core.src, md, core.env, core.tokens);
  const rules = md.block.ruler.getRules("");
  const endLine = state.lineMax;
  let line = state.line;
  let hasEmptyLines = false;
  while (line < endLine) {
    state.line = line = state.skipEmptyLines(line);
    if (line >= endLine || state.sCount[line] < state.blkIndent) break;
    const prevLine = state.line;
    let ok = false;
    for (const rule of rules) {
      ok = rule(state, line, endLine, false);
      if (ok) {
        if (prevLine >= state.line) throw new Error("block rule didn't increment state.line");
        break;
      }
    }
    if (!ok) throw new Error("none of the block rules matched");
    state.tight = !hasEmptyLines;
    if (state.isEmpty(state.line - 1)) hasEmptyLines = true;
    line = state.line;
    if (line < endLine && state.isEmpty(line)) {
      hasEmptyLines = true;
      line++;
      state.line = line;
    }
    yield;
  }
}

/**
 * One top-level block's HTML, unsanitised. A large block is cut into pieces that are drawn one after
 * the other inside the block's own element: `open` + every piece + `close` is its whole HTML (a
 * piece of plain text counted as its text escaped in its wrapper), and
 * `into` names where the pieces go (the code of a code block, the body of a table, the list of the
 * footnotes, the text of a paragraph). A small block has no pieces.
 */
export interface DrawnBlock {
  open: string;
  pieces: string[];
  close: string;
  into: "code" | "tbody" | "ol" | "p" | null;
  /**
   * For each piece that is one wrapper holding plain text only (a code part, a part of a long run
   * of text), that text: the piece is then made as an element with that text, with nothing to parse
   * or sanitise. Null for a piece with markup.
   */
  texts?: (string | null)[];
  /** The class of those wrappers. */
  textClass?: string;
}

/** A code block is cut into parts of this many lines, each an element of its own. */
export const CODE_PART_LINES = 200;
/** Table rows and footnotes are drawn in groups of this many. */
export const ROW_GROUP = 50;
/** A table or a list of footnotes is cut into groups from this many tokens on (about 70 rows). */
const CUT_FROM_TOKENS = 1000;
/** A paragraph's text is cut into parts of about this many characters. */
export const TEXT_PART = 4096;

const attrs = (cls: string) => ` class="${cls}"`;

/** The HTML of tokens [from, to) as the renderer draws them within the whole list. */
function renderRange(md: Parser, tokens: Token[], from: number, to: number, env: Env): string {
  const rules = md.renderer.rules;
  let out = "";
  for (let i = from; i < to; i++) {
    const type = tokens[i].type;
    if (type === "inline") out += md.renderer.renderInline(tokens[i].children ?? [], md.options, env);
    else if (rules[type] !== undefined) out += rules[type]!(tokens, i, md.options, env, md.renderer);
    else out += md.renderer.renderToken(tokens, i, md.options);
  }
  return out;
}

// A long text run cut where a line may break, never inside a surrogate pair: after a space or a
// punctuation mark where there is one in the last half of a part, else after a CJK character; the
// parts are as the whole once escaped and joined.
const AFTER_PAUSE = /[\s，。！？；：、,.!?;:]/;
const AFTER_CJK = /[\u2e80-\u9fff\uff00-\uffef\u3000-\u303f]/;
function cutText(text: string, size: number): string[] {
  const parts: string[] = [];
  let at = 0;
  const back = (limit: number, mark: RegExp) => {
    let cut = at + size;
    while (cut > limit && !mark.test(text[cut - 1])) cut--;
    return cut > limit ? cut : 0;
  };
  while (text.length - at > size) {
    const floor = at + (size >> 1);
    let cut = back(floor, AFTER_PAUSE) || back(floor, AFTER_CJK) || at + size;
    const c = text.charCodeAt(cut - 1);
    if (c >= 0xd800 && c <= 0xdbff) cut--;
    parts.push(text.slice(at, cut));
    at = cut;
  }
  parts.push(text.slice(at));
  return parts;
}

/**
 * The top-level blocks of a parsed text, in order; their HTML joined is what the renderer draws for
 * the whole text (sanitizedHtml before sanitising), with the pieces of large blocks wrapped in an
 * element each (a code part, a text part) so that each is laid out on its own.
 */
export function* blocksOf({ tokens, env }: Parsed): Generator<void, DrawnBlock[]> {
  const md = parser();
  const out: DrawnBlock[] = [];
  const whole = (from: number, to: number) => out.push({ open: renderRange(md, tokens, from, to, env), pieces: [], close: "", into: null });
  let i = 0;
  while (i < tokens.length) {
    // A top-level block: from a token at level 0 to its closing token (or itself when it has none).
    let end = i + 1;
    if (tokens[i].nesting === 1) {
      let depth = 1;
      while (end < tokens.length && depth > 0) depth += tokens[end++].nesting;
    }
    // The "\n" the renderer writes after a block belongs to it.
    const t = tokens[i];
    if (t.type === "fence" && t.content.length > 0) {
      // Its parts of CODE_PART_LINES lines each, found without cutting the whole code into lines.
      const texts: string[] = [];
      for (let at = 0; at < t.content.length; ) {
        let stop = at;
        for (let n = 0; n < CODE_PART_LINES && stop < t.content.length; n++) {
          const nl = t.content.indexOf("\n", stop);
          stop = nl < 0 ? t.content.length : nl + 1;
        }
        texts.push(t.content.slice(at, stop));
        at = stop;
      }
      if (texts.length > 1) {
        // The block drawn round an empty code: the code's own place is where its end tag starts.
        const content = t.content;
        t.content = "";
        const html = renderRange(md, tokens, i, end, env);
        t.content = content;
        const at = html.indexOf("</code></pre>");
        // A piece of text is drawn from its text; its HTML here is that text, to tell pieces apart.
        out.push(cutBlock(html.slice(0, at), texts, html.slice(at), "code", texts, "code-part"));
        i = end;
        yield;
        continue;
      }
    } else if ((t.type === "table_open" || t.type === "footnote_block_open") && end - i > CUT_FROM_TOKENS) {
      const rowOpen = t.type === "table_open" ? "tr_open" : "footnote_open";
      const rowClose = t.type === "table_open" ? "tr_close" : "footnote_close";
      // The rows of the body (a table's head stays in `open`), in groups.
      let first = i + 1;
      if (t.type === "table_open") {
        while (first < end && tokens[first].type !== "tbody_open") first++;
        first++;
      }
      const pieces: string[] = [];
      let k = first;
      while (k < end && tokens[k].type === rowOpen) {
        let stop = k;
        for (let n = 0; n < ROW_GROUP && stop < end && tokens[stop].type === rowOpen; n++) {
          while (stop < end && tokens[stop].type !== rowClose) stop++;
          stop++;
        }
        pieces.push(renderRange(md, tokens, k, stop, env));
        k = stop;
        yield;
      }
      if (pieces.length > 1) {
        out.push(cutBlock(renderRange(md, tokens, i, first, env), pieces, renderRange(md, tokens, k, end, env), t.type === "table_open" ? "tbody" : "ol"));
        i = end;
        continue;
      }
    } else if (t.type === "paragraph_open" && end === i + 3 && tokens[i + 1].content.length > TEXT_PART * 2) {
      // A long paragraph: its inline HTML in parts, cut after a line break where there is one and
      // within a long run of text otherwise.
      const pieces: string[] = [];
      const texts: (string | null)[] = [];
      let part = "";
      // The part's text while it holds nothing but text.
      let raw: string | null = "";
      const flush = () => {
        if (part) {
          pieces.push(`<span${attrs("text-part")}>${part}</span>`);
          texts.push(raw);
        }
        part = "";
        raw = "";
      };
      const children = tokens[i + 1].children ?? [];
      for (let c = 0; c < children.length; c++) {
        const child = children[c];
        if (child.type === "text" && child.content.length > TEXT_PART) {
          const cuts = cutText(child.content, TEXT_PART);
          cuts.forEach((s, n) => {
            part += md.utils.escapeHtml(s);
            if (raw !== null) raw += s;
            if (n < cuts.length - 1) flush();
          });
        } else {
          part += md.renderer.renderInline(children.slice(c, c + 1), md.options, env);
          raw = null;
        }
        if ((child.type === "softbreak" || child.type === "hardbreak") && part.length > TEXT_PART) flush();
      }
      flush();
      out.push(cutBlock(renderRange(md, tokens, i, i + 1, env), pieces, renderRange(md, tokens, i + 2, end, env), "p", texts, "text-part"));
      i = end;
      yield;
      continue;
    }
    whole(i, end);
    i = end;
    yield;
  }
  return out;
}

// A block cut into pieces, with the white space between the target's tags and its content moved
// into the first and the last piece: the skeleton (open and close alone) then has an empty target,
// and each piece parsed in it brings exactly its own nodes.
function cutBlock(open: string, pieces: string[], close: string, into: DrawnBlock["into"], texts?: (string | null)[], textClass?: string): DrawnBlock {
  const lead = /\s*$/.exec(open)![0];
  const trail = /^\s*/.exec(close)![0];
  const last = pieces.length - 1;
  const moved = pieces.map((p, k) => (k === 0 ? lead : "") + p + (k === last ? trail : ""));
  // A piece that took white space in holds more than its wrapper.
  const kept = texts?.map((t, k) => ((k === 0 && lead) || (k === last && trail) ? null : t));
  return { open: open.slice(0, open.length - lead.length), pieces: moved, close: close.slice(trail.length), into, texts: kept, textClass };
}

/**
 * Sanitises one block, or one piece of it in the block's own context, and answers its nodes: for a
 * piece, the nodes that go into the block's `into` element.
 */
export function sanitizedNodes(block: DrawnBlock, piece: number | null): Node[] {
  const text = piece === null ? null : block.texts?.[piece];
  if (text !== null && text !== undefined) {
    const wrapper = document.createElement("span");
    wrapper.className = block.textClass ?? "";
    wrapper.textContent = text;
    return [wrapper];
  }
  const html = piece === null ? block.open + block.close : block.open + block.pieces[piece] + block.close;
  const frag = piecesPurifier().sanitize(html) as unknown as DocumentFragment;
  if (piece === null) return [...frag.childNodes];
  const into = block.into === "p" ? frag.querySelector("p") : frag.querySelector(block.into!);
  return into ? [...into.childNodes] : [];
}

/** The element of a drawn block that its pieces go into. */
export function pieceTarget(block: DrawnBlock, nodes: Node[]): Element | null {
  for (const n of nodes) {
    if (!(n instanceof Element)) continue;
    if (block.into === "p" && n.tagName === "P") return n;
    const found = n.matches(block.into!) ? n : n.querySelector(block.into!);
    if (found) return found;
  }
  return null;
}
