// A long chat keeps the drawn Markdown of its messages: the windowed list unmounts the bubbles it
// scrolls past and mounts them again on the way back, and those bubbles take the HTML they had
// instead of parsing and sanitising their text again. A streaming answer's passing texts are not
// kept, so they never push the settled ones out.
import { act, fireEvent, render } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { STORAGE_KEYS } from "../page_state/storage";
import { deferred, installStreamBridge, okEnvelope, until, type Deferred } from "../test/stream_bridge";
import ChatView from "./ChatView";
import { ChatController } from "./controller";
import { SessionsStore } from "./sessions_store";
import type { ChatMessage } from "./types";

// Every text that is rendered anew goes through the parser's render once.
const parsed = vi.hoisted(() => ({ texts: [] as string[] }));
vi.mock("markdown-it", async (original) => {
  const actual = (await original<{ default: { prototype: { render: (src: string, env?: unknown) => string } } }>()).default;
  const render = actual.prototype.render;
  actual.prototype.render = function (this: unknown, src: string, env?: unknown) {
    parsed.texts.push(src);
    return render.call(this, src, env);
  };
  return { default: actual };
});

class ChatWithHistory extends ChatController {
  private readonly sessions: SessionsStore;
  constructor() {
    const store = new SessionsStore();
    super({ store });
    this.sessions = store;
  }
  seed(messages: ChatMessage[]): void {
    this.sessions.putEntry(this.viewKey(), (e) => ({ ...e, messages: [...e.messages, ...messages] }));
  }
}

// An answer of this chat: a heading, a table and code, different for every message.
function richChat(pairs: number): ChatMessage[] {
  const out: ChatMessage[] = [];
  for (let i = 0; i < pairs; i++) {
    out.push({ id: `u${i}`, role: "user", content: `问题 ${i}`, timestamp: 1_700_000_000_000 + i, status: "done" });
    const answer = `### 回答 ${i}\n\n| 列 | 值 |\n| --- | --- |\n| a | ${i} |\n\n\`\`\`js\nconsole.log(${i});\n\`\`\``;
    out.push({ id: `a${i}`, role: "assistant", content: answer, timestamp: 1_700_000_000_000 + i, status: "done", segments: [{ segmentId: `t${i}`, type: "text", content: answer }] });
  }
  return out;
}

const CLIENT = 600;
const CONTENT = 200 * 176;
const proto = HTMLElement.prototype as unknown as Record<string, unknown>;
const saved = ["scrollHeight", "clientHeight"].map((k) => [k, Object.getOwnPropertyDescriptor(proto, k)] as const);
const isList = (el: HTMLElement) => el.classList.contains("message-list");
beforeEach(() => {
  Object.defineProperty(proto, "scrollHeight", { configurable: true, get(this: HTMLElement) { return isList(this) ? CONTENT : 0; } });
  Object.defineProperty(proto, "clientHeight", { configurable: true, get(this: HTMLElement) { return isList(this) ? CLIENT : 0; } });
  localStorage.setItem(STORAGE_KEYS.firstEntryApprovalSetup, "1");
  localStorage.setItem(STORAGE_KEYS.firstEntryWarningAck, "1");
  parsed.texts = [];
});
afterEach(() => {
  for (const [k, d] of saved) {
    if (d) Object.defineProperty(proto, k, d);
    else delete proto[k];
  }
  localStorage.clear();
});

async function chatOf(pairs: number) {
  const turns: Deferred<unknown>[] = [];
  const env = installStreamBridge((cmd) => {
    if (cmd === "get_active_config") return okEnvelope({ general: { is_configured: true } });
    if (cmd === "chat_assistant_stream") {
      const d = deferred();
      turns.push(d);
      return d.promise;
    }
    return okEnvelope();
  });
  const c = new ChatWithHistory();
  render(
    <MemoryRouter initialEntries={["/"]}>
      <ChatView visible controller={c} />
    </MemoryRouter>,
  );
  await act(async () => until(() => expect(c.getSnapshot().model.checked).toBe(true)));
  act(() => c.seed(richChat(pairs)));
  const list = document.querySelector<HTMLElement>(".message-list")!;
  const scrollTo = async (top: number) => {
    list.scrollTop = top;
    await act(async () => fireEvent.scroll(list));
  };
  return { env, turns, list, scrollTo };
}

const shownAnswers = () => [...document.querySelectorAll<HTMLElement>(".message.is-assistant")].map((m) => m.dataset.messageId);

describe("the drawn Markdown of a long chat", () => {
  it("bubbles mounted again by scrolling back take their kept HTML", async () => {
    const s = await chatOf(100);
    const atBottom = shownAnswers();
    expect(atBottom).toContain("a99");
    await s.scrollTo(0);
    expect(shownAnswers()).toContain("a0");
    expect(shownAnswers()).not.toContain("a99");
    const before = parsed.texts.length;
    await s.scrollTo(CONTENT - CLIENT);
    expect(shownAnswers()).toContain("a99");
    expect(atBottom).toEqual(expect.arrayContaining(shownAnswers()));
    expect(parsed.texts.slice(before)).toEqual([]);
    // And the same again on the way up: the top's bubbles are not rendered twice either.
    await s.scrollTo(0);
    expect(parsed.texts.slice(before)).toEqual([]);
    expect(document.querySelector('[data-message-id="a0"] .markdown table')).toBeTruthy();
  });

  it("a streaming answer's passing texts are not kept; the same text settled is", async () => {
    const s = await chatOf(1);
    const composer = document.querySelector<HTMLTextAreaElement>(".composer textarea")!;
    fireEvent.change(composer, { target: { value: "写点东西" } });
    await act(async () => fireEvent.keyDown(composer, { key: "Enter", keyCode: 13 }));
    await until(() => expect(s.turns).toHaveLength(1));
    const request_id = (s.env.invoked("chat_assistant_stream")[0].req as Record<string, unknown>).request_id;
    for (const piece of ["流式", "第二段", "第三段"]) {
      await act(async () => {
        s.env.emit("chat-stream-chunk", { request_id, chunk: piece });
        await new Promise((r) => setTimeout(r, 60));
      });
    }
    const passing = parsed.texts.filter((t) => t.startsWith("流式"));
    expect(passing.at(-1)).toBe("流式第二段第三段");
    // Nothing of the stream was kept: the same texts render anew.
    const { renderMarkdown } = await import("./markdown");
    const before = parsed.texts.length;
    for (const t of passing) renderMarkdown(t);
    expect(parsed.texts.length - before).toBe(passing.length);
    // Settled texts are: rendering them again parses nothing.
    const again = parsed.texts.length;
    for (const t of passing) renderMarkdown(t);
    expect(parsed.texts.length).toBe(again);
  });
});
