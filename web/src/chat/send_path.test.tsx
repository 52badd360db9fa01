// The road from the Enter key to the turn's command and to its first words on screen: a session
// whose history the page holds hands the command to the bridge within the key's own task, before
// the list is drawn again with the sent message; a session opened in part asks for its history
// first. The first chunk is drawn at once, later ones gathered.
import { act, fireEvent, render } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, describe, expect, it, vi } from "vitest";
import { STORAGE_KEYS } from "../page_state/storage";
import { deferred, installStreamBridge, okEnvelope, until } from "../test/stream_bridge";
import ChatView from "./ChatView";
import { ChatController } from "./controller";

async function viewReady() {
  localStorage.setItem(STORAGE_KEYS.firstEntryApprovalSetup, "1");
  localStorage.setItem(STORAGE_KEYS.firstEntryWarningAck, "1");
  const stream = deferred();
  const env = installStreamBridge((cmd) => {
    if (cmd === "get_active_config") return okEnvelope({ general: { is_configured: true } });
    if (cmd === "chat_assistant_stream") return stream.promise;
    return okEnvelope();
  });
  const c = new ChatController();
  render(
    <MemoryRouter initialEntries={["/"]}>
      <ChatView visible controller={c} />
    </MemoryRouter>,
  );
  await act(async () => {
    await until(() => expect(c.getSnapshot().model.checked).toBe(true));
  });
  const area = document.querySelector<HTMLTextAreaElement>(".composer textarea")!;
  fireEvent.change(area, { target: { value: "你好" } });
  return { ...env, c, area, endTurn: (reply: string) => stream.resolve(okEnvelope({ reply, model: "m1" })) };
}

const userBubbles = () => document.querySelectorAll(".message.is-user").length;
const answerText = () => [...document.querySelectorAll(".message.is-assistant")].at(-1)?.textContent ?? "";

afterEach(() => {
  vi.useRealTimers();
});

describe("the send path", () => {
  it("hands the turn's command to the bridge within the Enter key's task, and then draws the sent message", async () => {
    const env = await viewReady();
    const drawnBefore = userBubbles();
    // Outside act: nothing of React's scheduled work runs before the checks right after the key.
    fireEvent.keyDown(env.area, { key: "Enter", keyCode: 13 });
    expect(env.invoked("chat_assistant_stream")).toHaveLength(1);
    expect(env.invoked("chat_assistant_stream")[0].req).toMatchObject({ content: "你好", history: [] });
    await act(async () => {
      await until(() => expect(userBubbles()).toBe(drawnBefore + 1));
    });
  });

  it("draws the first chunk with no wait, and the finished answer with the whole text", async () => {
    const env = await viewReady();
    await act(async () => fireEvent.keyDown(env.area, { key: "Enter", keyCode: 13 }));
    const request_id = (env.invoked("chat_assistant_stream")[0].req as Record<string, unknown>).request_id as string;
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    act(() => env.emit("chat-stream-chunk", { request_id, chunk: "第一句。" }));
    expect(answerText()).toContain("第一句。");
    act(() => env.emit("chat-stream-chunk", { request_id, chunk: "第二句。" }));
    expect(answerText()).not.toContain("第二句。");
    await act(async () => env.endTurn("第一句。第二句。"));
    expect([...document.querySelectorAll(".message.is-assistant.is-done")].at(-1)?.textContent).toContain("第一句。第二句。");
  });
});
