// Markdown of model answers. Model output is outside input: raw HTML is off in the parser and the
// produced HTML still goes through DOMPurify before it reaches the DOM. Links never navigate the
// window; images load lazily.
import MarkdownIt from "markdown-it";
import DOMPurify from "dompurify";

const md = new MarkdownIt({ html: false, linkify: true, breaks: true });

const defaultImage = md.renderer.rules.image!;
md.renderer.rules.image = (tokens, idx, options, env, self) => {
  tokens[idx].attrSet("loading", "lazy");
  return defaultImage(tokens, idx, options, env, self);
};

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

/** Safe HTML for one Markdown text. */
export function renderMarkdown(source: string): string {
  const html = md.render(source ?? "");
  return purifier().sanitize(html, { ADD_ATTR: ["target", "loading"], FORBID_TAGS: ["style", "form", "input"] });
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
    .replace(/^\s*([-*+]|\d+[.)])\s+(\[[ xX]\]\s+)?/gm, "")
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

/** Characters counted as Unicode code points. */
export function codePointCount(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}
