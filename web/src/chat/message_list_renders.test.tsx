// How much of the chat view a stream event draws again. A turn whose model runs code sends a
// tool call and a tool result per run; each must redraw the answer it touches, not every earlier
// message of the chat nor the composer, or every event costs more the longer the chat grows. The
// list's own scroll events, one after each growth of a stuck list, draw it again only when it is
// windowed.
import { act, fireEvent, render } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { describe, expect, it, vi } from "vitest";
import { STORAGE_KEYS } from "../page_state/storage";
import { deferred, installStreamBridge, okEnvelope, type Deferred, until } from "../test/stream_bridge";
import ChatView from "./ChatView";
import { ChatController } from "./controller";
import { SessionsStore } from "./sessions_store";
import type { ChatMessage } from "./types";

// Every assistant bubble lays out its segments once per drawing, so the calls count the drawings.
const drawn = vi.hoisted(() => ({ count: 0, bySegment: new Map<string, number>() }));
vi.mock("./segments", async (original) => {
  const actual = await original<typeof import("./segments")>();
  return {
    ...actual,
    renderBlocks: (...args: Parameters<typeof actual.renderBlocks>) => {
      drawn.count++;
      const first = args[0][0]?.segmentId;
      if (first) drawn.bySegment.set(first, (drawn.bySegment.get(first) ?? 0) + 1);
      return actual.renderBlocks(...args);
    },
  };
});

// The composer draws its attachment icon once per drawing; the list reads the persona's texts once
// per drawing (and so does the composer).
const composerDrawn = vi.hoisted(() => ({ count: 0 }));
vi.mock("lucide-react", async (original) => {
  const actual = await original<typeof import("lucide-react")>();
  const { createElement } = await import("react");
  return {
    ...actual,
    Paperclip: (props: Record<string, unknown>) => {
      composerDrawn.count++;
      return createElement(actual.Paperclip, props);
    },
  };
});
const textsRead = vi.hoisted(() => ({ count: 0 }));
vi.mock("./persona", async (original) => {
  const actual = await original<typeof import("./persona")>();
  return {
    ...actual,
    personaTexts: (...args: Parameters<typeof actual.personaTexts>) => {
      textsRead.count++;
      return actual.personaTexts(...args);
    },
  };
});

/** A controller with an earlier chat already in view. */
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

function earlierChat(pairs: number): ChatMessage[] {
  const out: ChatMessage[] = [];
  for (let i = 0; i < pairs; i++) {
    out.push({ id: `u${i}`, role: "user", content: `问题 ${i}`, timestamp: 1_700_000_000_000 + i, status: "done" });
    const answer = `回答 **${i}**`;
    out.push({
      id: `a${i}`,
      role: "assistant",
      content: answer,
      timestamp: 1_700_000_000_000 + i,
      status: "done",
      segments: [{ segmentId: `t${i}`, type: "text", content: answer }],
    });
  }
  return out;
}

/** A session stored on disk with `pairs` earlier turns and a failed last one, as the back end lists it. */
function storedChat(pairs: number) {
  const out: Record<string, unknown>[] = [];
  for (let i = 0; i < pairs; i++) {
    const at = new Date(1_700_000_000_000 + i * 1000).toISOString();
    out.push({ role: "user", content: `问题 ${i}`, timestamp: at });
    out.push({ role: "assistant", content: `回答 **${i}**`, timestamp: at, segments: [{ segmentId: `t${i}`, type: "text", content: `回答 **${i}**` }] });
  }
  const at = new Date(1_700_000_000_000 + pairs * 1000).toISOString();
  out.push({ role: "user", content: "再试", timestamp: at });
  out.push({ role: "assistant", content: "抱歉，调用模型时出现错误：HTTP 500", timestamp: at, failed: true, segments: [{ segmentId: "fail", type: "text", content: "抱歉，调用模型时出现错误：HTTP 500" }] });
  return out;
}

async function turnOverChat(pairs: number, opts: { stored?: boolean; beforeSend?: () => void } = {}) {
  localStorage.setItem(STORAGE_KEYS.firstEntryApprovalSetup, "1");
  localStorage.setItem(STORAGE_KEYS.firstEntryWarningAck, "1");
  const turns: Deferred<unknown>[] = [];
  const env = installStreamBridge((cmd) => {
    if (cmd === "get_active_config") return okEnvelope({ general: { is_configured: true } });
    if (cmd === "get_session_detail") return okEnvelope({ info: {}, messages: storedChat(pairs) });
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
  await act(async () => {
    await until(() => expect(c.getSnapshot().model.checked).toBe(true));
  });
  if (opts.stored) await act(async () => c.showSession("stored-session"));
  else act(() => c.seed(earlierChat(pairs)));
  opts.beforeSend?.();
  const area = document.querySelector<HTMLTextAreaElement>(".composer textarea")!;
  fireEvent.change(area, { target: { value: "跑代码" } });
  await act(async () => fireEvent.keyDown(area, { key: "Enter", keyCode: 13 }));
  await until(() => expect(turns).toHaveLength(1));
  const request_id = (env.invoked("chat_assistant_stream")[0].req as Record<string, unknown>).request_id as string;
  return { ...env, request_id, endTurn: (reply: string) => turns[0].resolve(okEnvelope({ reply, model: "m1" })) };
}

function codeRun(env: Awaited<ReturnType<typeof turnOverChat>>, call_id: string) {
  act(() => env.emit("chat-stream-tool-call", { request_id: env.request_id, call_id, name: "execute_code", arguments: '{"code":"print(1)"}', requires_approval: false }));
  act(() => env.emit("chat-stream-tool-result", { request_id: env.request_id, call_id, name: "execute_code", success: true, output: "1\n", error: null }));
}

describe("message list drawing during a turn", () => {
  it.each([10, 40])("a code run's events redraw only the answer they touch, over a chat of %i earlier turns", async (pairs) => {
    const env = await turnOverChat(pairs);
    const runs = 5;
    drawn.count = 0;
    for (let i = 0; i < runs; i++) {
      const call_id = `py${i}`;
      act(() => env.emit("chat-stream-tool-call", { request_id: env.request_id, call_id, name: "execute_code", arguments: '{"code":"print(1)"}', requires_approval: false }));
      act(() => env.emit("chat-stream-tool-result", { request_id: env.request_id, call_id, name: "execute_code", success: true, output: "1\n", error: null }));
    }
    // One drawing of the live answer per event, whatever the chat's length.
    expect(drawn.count).toBe(2 * runs);
    expect(document.querySelector(".tool-group-head")?.textContent).toContain(`调用工具 ${runs} 次`);
    // The earlier answers are still drawn as they were.
    expect(document.querySelector(`[data-message-id="a${pairs - 1}"] .markdown`)?.innerHTML).toContain(`<strong>${pairs - 1}</strong>`);
  });

  it("a code run's events leave the composer as drawn, and the turn's end draws it again", async () => {
    const env = await turnOverChat(10);
    const send = () => document.querySelector(".composer .btn-primary")?.textContent;
    expect(send()).toContain("加入发送队列");
    composerDrawn.count = 0;
    for (let i = 0; i < 5; i++) codeRun(env, `py${i}`);
    expect(composerDrawn.count).toBe(0);
    await act(async () => env.endTurn("完成"));
    expect(composerDrawn.count).toBeGreaterThan(0);
    expect(send()).toContain("发送");
    expect(send()).not.toContain("队列");
  });

  // A turn's start and end change only the turn-wide busy state for the earlier bubbles: their fork
  // buttons go and come back and a failed answer's retry is held, and nothing else of them is
  // drawn again, however long the chat.
  it.each([10, 40])("a turn's start and end draw no earlier answer again, over a stored chat of %i earlier turns", async (pairs) => {
    const earlier = () => [...drawn.bySegment].filter(([id]) => /^t\d+$|^fail$/.test(id)).reduce((n, [, k]) => n + k, 0);
    const buttons = (text: string) => [...document.querySelectorAll<HTMLButtonElement>(".message-tools button")].filter((b) => b.textContent === text);
    let before = { forks: 0, drawn: 0 };
    const env = await turnOverChat(pairs, {
      stored: true,
      beforeSend: () => {
        before = { forks: buttons("从此处分叉").length, drawn: earlier() };
        expect(buttons("重试本条")[0].disabled).toBe(false);
      },
    });
    // Every earlier answer and question offers a fork while the session rests.
    expect(before.forks).toBe(2 * pairs + 1);
    expect(earlier()).toBe(before.drawn);
    // While the turn runs no bubble offers a fork or a retry, to the pointer, the keyboard or a
    // screen reader alike: the buttons are not in the page.
    expect(buttons("从此处分叉")).toHaveLength(0);
    expect(buttons("重试本条")[0].disabled).toBe(true);
    await act(async () => env.endTurn("完成"));
    await until(() => expect(document.querySelector(".composer .btn-primary")?.textContent).toContain("发送"));
    expect(earlier()).toBe(before.drawn);
    // The new question and its answer offer a fork as well once the turn is over.
    await until(() => expect(buttons("从此处分叉")).toHaveLength(before.forks + 2));
    expect(buttons("重试本条")[0].disabled).toBe(false);
    // The earlier answers are still drawn as they were.
    const strong = [...document.querySelectorAll(".message.is-assistant .markdown strong")].map((e) => e.textContent);
    expect(strong).toContain(String(pairs - 1));
  });

  it.each([
    ["too short to be windowed, at its bottom, draws nothing again", 10, 0, false],
    ["too short to be windowed, stuck but short of its bottom, is drawn again to take it there", 10, 1000, true],
    ["windowed draws the window again", 80, 0, true],
  ])("a scroll event of a list %s", async (_, pairs, scrollHeight, redrawn) => {
    await turnOverChat(pairs);
    const list = document.querySelector<HTMLElement>(".message-list")!;
    Object.defineProperty(list, "scrollHeight", { configurable: true, get: () => scrollHeight });
    textsRead.count = 0;
    list.scrollTop = 50;
    act(() => fireEvent.scroll(list));
    expect(textsRead.count > 0).toBe(redrawn);
  });
});
