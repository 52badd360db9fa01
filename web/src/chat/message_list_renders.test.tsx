// How much of the message list a stream event draws again. A turn whose model runs code sends a
// tool call and a tool result per run; each must redraw the answer it touches, not every earlier
// message of the chat, or every event costs more the longer the chat grows.
import { act, fireEvent, render } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { describe, expect, it, vi } from "vitest";
import { STORAGE_KEYS } from "../page_state/storage";
import { deferred, installStreamBridge, okEnvelope, type Deferred, until } from "../test/stream_bridge";
import ChatView from "./ChatView";
import { ChatController } from "./controller";
import type { ChatMessage } from "./types";

// Every assistant bubble lays out its segments once per drawing, so the calls count the drawings.
const drawn = vi.hoisted(() => ({ count: 0 }));
vi.mock("./segments", async (original) => {
  const actual = await original<typeof import("./segments")>();
  return {
    ...actual,
    renderBlocks: (...args: Parameters<typeof actual.renderBlocks>) => {
      drawn.count++;
      return actual.renderBlocks(...args);
    },
  };
});

/** A controller with an earlier chat already in view. */
class ChatWithHistory extends ChatController {
  seed(messages: ChatMessage[]): void {
    this.putEntry(this.viewKey(), (e) => ({ ...e, messages: [...e.messages, ...messages] }));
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

async function turnOverChat(pairs: number) {
  localStorage.setItem(STORAGE_KEYS.firstEntryApprovalSetup, "1");
  localStorage.setItem(STORAGE_KEYS.firstEntryWarningAck, "1");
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
  await act(async () => {
    await until(() => expect(c.getSnapshot().model.checked).toBe(true));
  });
  act(() => c.seed(earlierChat(pairs)));
  const area = document.querySelector<HTMLTextAreaElement>(".composer textarea")!;
  fireEvent.change(area, { target: { value: "跑代码" } });
  await act(async () => fireEvent.keyDown(area, { key: "Enter", keyCode: 13 }));
  await until(() => expect(turns).toHaveLength(1));
  const request_id = (env.invoked("chat_assistant_stream")[0].req as Record<string, unknown>).request_id as string;
  return { ...env, request_id };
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
});
