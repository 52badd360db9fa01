// Markdown of model answers as safe HTML, and their plain text. The renderer (parser and sanitiser,
// markdown_render.ts) is a chunk of its own, loaded on first need: the built-in welcome texts are
// drawn from their kept HTML, so a start whose first view shows only them draws it before that
// code is parsed. A view that has another text to draw waits for the renderer first (the Markdown
// view suspends on loadMarkdownRenderer()).
import { WELCOME_HTML } from "./welcome_html";

import type { StreamingHtml } from "./markdown_render";

export type { StreamingHtml };
type Full = typeof import("./markdown_render");
type Stepped = Pick<Full, "parseInSteps" | "blocksOf" | "sanitizedNodes" | "pieceTarget">;
export type { DrawnBlock, Parsed } from "./markdown_render";
type Renderer = Pick<Full, "sanitizedHtml" | "renderStreaming"> & { stepped?: Stepped };

let renderer: Renderer | null = null;
let loading: Promise<void> | null = null;

const escapeHtml = (text: string) =>
  text.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]!);

// Should the renderer's chunk ever fail to load, texts are still shown, as escaped plain text, rather
// than the view failing with them.
const plainRenderer: Renderer = {
  sanitizedHtml: (source) => (source ? `<p>${escapeHtml(source).replace(/\r?\n/g, "<br>\n")}</p>\n` : ""),
  renderStreaming: (source) => {
    const text = source ?? "";
    return { source: text, settledSource: "", settledHtml: "", appended: "", tailHtml: plainRenderer.sanitizedHtml(text), reset: true };
  },
};

/**
 * Starts loading the renderer (once); resolves when every text can be rendered. Never rejects.
 * Once it has resolved, the promise says so itself (its `status`, as React's `use` reads it), so a
 * render that asks for it afterwards goes on at once instead of suspending for a turn.
 */
export function loadMarkdownRenderer(): Promise<void> {
  if (loading) return loading;
  const load: Promise<void> & { status?: string; value?: undefined } = import("./markdown_render")
    .then(
      (m): Renderer => ({ ...m, stepped: m }),
      (reason: unknown) => {
        console.error("Markdown 渲染模块加载失败", reason);
        return plainRenderer;
      },
    )
    .then((r) => {
      renderer = r;
      load.status = "fulfilled";
      load.value = undefined;
    });
  loading = load;
  return load;
}

/** True once the renderer is in (the chunk, or the plain stand-in when it could not load). */
export function markdownRendererLoaded(): boolean {
  return renderer !== null;
}

function loaded(): Renderer {
  if (!renderer) throw new Error("Markdown 渲染模块尚未加载");
  return renderer;
}

// The HTML of settled texts, by their text: a bubble that the windowed list mounts again, or a
// session opened again, does not parse and sanitise its Markdown again. The most recently used
// texts are kept, up to a count and a total length of texts and HTML.
const HTML_CACHE_SIZE = 1000;
const HTML_CACHE_MAX_CHARS = 8_000_000;
const htmlCache = new Map<string, string>();
let htmlCacheChars = 0;

/** True when renderMarkdown(text) draws the text without the renderer: a built-in or a kept text. */
export function drawnWithoutRenderer(text: string): boolean {
  return WELCOME_HTML.has(text ?? "") || htmlCache.has(text ?? "");
}

/** The safe HTML of one Markdown text, rendered anew: parsed, then sanitised. Needs the renderer. */
export function sanitizedHtml(source: string): string {
  return loaded().sanitizedHtml(source);
}

/**
 * The parts of the renderer that parse and draw a huge text in steps; null when only the plain
 * stand-in is in (the text is then drawn whole as escaped plain text). Needs the renderer.
 */
export function steppedRenderer(): Stepped | null {
  return loaded().stepped ?? null;
}

/**
 * The next drawing of a streaming text after `previous` (see markdown_render.ts). Needs the
 * renderer.
 */
export function renderStreaming(source: string, previous: StreamingHtml | null): StreamingHtml {
  return loaded().renderStreaming(source, previous);
}

/**
 * Safe HTML for one Markdown text. A settled text (`keep`, the default) is kept for the next call
 * with the same text; a text still streaming is rendered each time and not kept, as it changes
 * with every chunk. Needs the renderer unless drawnWithoutRenderer(source).
 */
export function renderMarkdown(source: string, keep = true): string {
  const text = source ?? "";
  const builtIn = WELCOME_HTML.get(text);
  if (builtIn !== undefined) return builtIn;
  const cached = htmlCache.get(text);
  if (cached !== undefined) {
    htmlCache.delete(text);
    htmlCache.set(text, cached);
    return cached;
  }
  const html = loaded().sanitizedHtml(text);
  const size = text.length + html.length;
  if (keep && size <= HTML_CACHE_MAX_CHARS / 8) {
    htmlCache.set(text, html);
    htmlCacheChars += size;
    while (htmlCache.size > HTML_CACHE_SIZE || htmlCacheChars > HTML_CACHE_MAX_CHARS) {
      const [oldest, oldHtml] = htmlCache.entries().next().value as [string, string];
      htmlCache.delete(oldest);
      htmlCacheChars -= oldest.length + oldHtml.length;
    }
  }
  return html;
}

// ---- plain text ----

const PLAIN_CACHE_SIZE = 120;
const PLAIN_CACHE_MAX_LENGTH = 32768;
const plainCache = new Map<string, string>();

function stripMarks(text: string): string {
  return text
    .replace(/\r\n?/g, "\n")
    .replace(/^\s*(```|~~~).*$/gm, "")
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/^\s{0,3}#{1,6}\s+/gm, "")
    .replace(/^\s{0,3}>\s?/gm, "")
    // Bullets go; the numbers of ordered items stay, as they carry the order (and a numbered
    // heading's number is not taken for a list's).
    // A task item keeps its state as the check mark the view shows.
    .replace(/^\s*[-*+]\s+\[([ xX])\]\s+/gm, (_m, x: string) => (x === " " ? "☐ " : "☑ "))
    .replace(/^(\s*\d+[.)]\s+)\[([ xX])\]\s+/gm, (_m, n: string, x: string) => n + (x === " " ? "☐ " : "☑ "))
    .replace(/^\s*[-*+]\s+/gm, "")
    .replace(/^\s*([-*_]\s*){3,}$/gm, "")
    .replace(/(\*\*|__)(.+?)\1/g, "$2")
    .replace(/(^|[^*\w])[*_]([^*_\n]+)[*_](?=[^*\w]|$)/g, "$1$2")
    .replace(/~~(.+?)~~/g, "$1")
    .replace(/`([^`]*)`/g, "$1")
    .replace(/^\s*\|/gm, "")
    .replace(/\|\s*$/gm, "")
    .replace(/^\s*:?-{3,}:?(\s*\|\s*:?-{3,}:?)*\s*$/gm, "")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}

/** The text with its Markdown marks removed; the last 120 texts up to 32,768 characters are cached. */
export function toPlainText(text: string): string {
  if (!text) return "";
  const cached = plainCache.get(text);
  if (cached !== undefined) {
    plainCache.delete(text);
    plainCache.set(text, cached);
    return cached;
  }
  const plain = stripMarks(text);
  if (text.length <= PLAIN_CACHE_MAX_LENGTH) {
    plainCache.set(text, plain);
    if (plainCache.size > PLAIN_CACHE_SIZE) plainCache.delete(plainCache.keys().next().value as string);
  }
  return plain;
}

const SURROGATE_PAIR = /[\uD800-\uDBFF][\uDC00-\uDFFF]/g;

/**
 * Characters counted as Unicode code points: a surrogate pair is one, a lone surrogate one as well.
 * The pairs are found by the regular-expression engine: iterating a string by code points costs
 * about 0.4 µs a character in the window's engine, a second for an answer of two million.
 */
export function codePointCount(text: string): number {
  let pairs = 0;
  SURROGATE_PAIR.lastIndex = 0;
  while (SURROGATE_PAIR.exec(text) !== null) pairs++;
  return text.length - pairs;
}
