// Identifiers the chat view makes for its bubbles and turns.

function base36(n: number): string {
  let out = "";
  for (let i = 0; i < n; i++) out += Math.floor(Math.random() * 36).toString(36);
  return out;
}

/** "user-" or "assistant-", the time in milliseconds, "-" and six base-36 characters. */
export function messageId(role: "user" | "assistant", now = Date.now()): string {
  return `${role}-${now}-${base36(6)}`;
}

function hex8(): string {
  const bytes = new Uint8Array(4);
  const c = globalThis.crypto;
  if (c && typeof c.getRandomValues === "function") c.getRandomValues(bytes);
  else for (let i = 0; i < 4; i++) bytes[i] = Math.floor(Math.random() * 256);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/** "chat-", the time in milliseconds, "-" and eight lower-case hexadecimal digits. */
export function requestId(now = Date.now()): string {
  return `chat-${now}-${hex8()}`;
}

export const WELCOME_ID = "welcome";

/** The event a Markdown text that draws itself in steps sends up from its element each time it grew. */
export const MARKDOWN_GREW = "vexalo-markdown-grew";
