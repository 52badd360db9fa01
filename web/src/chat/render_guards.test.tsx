// A message or a tool card that cannot be drawn stands alone: it shows its text in place, and the
// rest of the chat, the composer included, is drawn as before.
import { act, render } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, describe, expect, it, vi } from "vitest";
import { STORAGE_KEYS } from "../page_state/storage";
import { RENDER_ERROR_ATTRIBUTE } from "../shared/RenderGuard";
import { installStreamBridge, okEnvelope, until } from "../test/stream_bridge";
import ChatView from "./ChatView";
import { ChatController } from "./controller";
import { SessionsStore } from "./sessions_store";
import type { ChatMessage, ToolCallRecord } from "./types";

// A text the Markdown view fails on, standing for any fault in drawing one message.
vi.mock("./Markdown", async (original) => {
  const actual = await original<typeof import("./Markdown")>();
  const { createElement } = await import("react");
  return {
    ...actual,
    Markdown: (props: { text: string }) => {
      if (props.text.includes("无法绘制")) throw new Error("绘制失败");
      return createElement(actual.Markdown, props);
    },
  };
});

class Seeded extends ChatController {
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

const answer = (id: string, content: string, card?: ToolCallRecord): ChatMessage => ({
  id,
  role: "assistant",
  content,
  timestamp: 1_700_000_000_000,
  status: "done",
  segments: [
    ...(card ? [{ segmentId: `tool-${id}`, type: "tool-call" as const, toolCall: card }] : []),
    { segmentId: `text-${id}`, type: "text" as const, content },
  ],
});

describe("render guards in the chat view", () => {
  afterEach(() => vi.restoreAllMocks());

  it("a failing message and a failing card show their text; the other messages and the composer stay", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    localStorage.setItem(STORAGE_KEYS.firstEntryApprovalSetup, "1");
    localStorage.setItem(STORAGE_KEYS.firstEntryWarningAck, "1");
    installStreamBridge((cmd) => (cmd === "get_active_config" ? okEnvelope({ general: { is_configured: true } }) : okEnvelope()));
    const c = new Seeded();
    const view = render(
      <MemoryRouter initialEntries={["/"]}>
        <ChatView visible controller={c} />
      </MemoryRouter>,
    );
    await act(async () => {
      await until(() => expect(c.getSnapshot().model.checked).toBe(true));
    });
    // A stored result whose output is not text: the card's drawing throws.
    const badCard: ToolCallRecord = {
      requestId: "r1",
      callId: "c1",
      name: "run_command",
      arguments: '{"command":"ls"}',
      status: "done",
      requiresApproval: false,
      collapsed: false,
      result: { success: true, output: { not: "text" } as unknown as string, error: null },
    };
    await act(async () => c.seed([answer("a1", "好的。"), answer("a2", "这段无法绘制"), answer("a3", "命令跑完了", badCard)]));
    await until(() => expect(view.container.querySelectorAll(`[${RENDER_ERROR_ATTRIBUTE}]`)).toHaveLength(2));

    const failedMessage = view.container.querySelector(`.message[data-message-id="a2"] [${RENDER_ERROR_ATTRIBUTE}]`)!;
    expect(failedMessage.textContent).toContain("这条消息显示出错：绘制失败");
    expect(failedMessage.querySelector(".render-guard-raw")?.textContent).toBe("这段无法绘制");

    const third = view.container.querySelector('.message[data-message-id="a3"]')!;
    const failedCard = third.querySelector(`[${RENDER_ERROR_ATTRIBUTE}]`)!;
    expect(failedCard.textContent).toContain("工具卡片显示出错");
    expect(failedCard.querySelector(".render-guard-raw")?.textContent).toContain('{"command":"ls"}');
    // The card alone failed: its message's text and tools are drawn.
    expect(third.querySelector(".markdown")?.textContent).toContain("命令跑完了");
    expect(third.querySelector(".message-tools")).not.toBeNull();

    expect(view.container.querySelector('.message[data-message-id="a1"] .markdown')?.textContent).toContain("好的。");
    expect(view.container.querySelector(".composer textarea")).not.toBeNull();
  });
});
