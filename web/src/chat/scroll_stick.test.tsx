// The message list while an answer streams: a scroll made by the user ends the sticking to the
// bottom (also within the stick distance), growth of the content does not bring the list back, and
// returning to the bottom or 滚动到底部 starts it again.
import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { STORAGE_KEYS } from "../page_state/storage";
import { deferred, installStreamBridge, okEnvelope, until, type Deferred } from "../test/stream_bridge";
import ChatView from "./ChatView";
import { ChatController } from "./controller";

const CLIENT = 600;
let contentHeight = 2000;
const proto = HTMLElement.prototype as unknown as Record<string, unknown>;
const saved = ["scrollHeight", "clientHeight", "scrollTo"].map((k) => [k, Object.getOwnPropertyDescriptor(proto, k)] as const);
const isList = (el: HTMLElement) => el.classList.contains("message-list");

beforeEach(() => {
  // jsdom has no layout: the list's content height is whatever the test says it grew to, and a
  // scroll is clamped as a browser would clamp it.
  contentHeight = 2000;
  Object.defineProperty(proto, "scrollHeight", { configurable: true, get(this: HTMLElement) { return isList(this) ? contentHeight : 0; } });
  Object.defineProperty(proto, "clientHeight", { configurable: true, get(this: HTMLElement) { return isList(this) ? CLIENT : 0; } });
  Object.defineProperty(proto, "scrollTo", {
    configurable: true,
    writable: true,
    value(this: HTMLElement, o: { top: number }) {
      this.scrollTop = Math.min(o.top, contentHeight - CLIENT);
    },
  });
  localStorage.setItem(STORAGE_KEYS.firstEntryApprovalSetup, "1");
  localStorage.setItem(STORAGE_KEYS.firstEntryWarningAck, "1");
});

afterEach(() => {
  for (const [k, d] of saved) {
    if (d) Object.defineProperty(proto, k, d);
    else delete proto[k];
  }
  localStorage.clear();
});

async function streaming() {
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
  const c = new ChatController();
  render(
    <MemoryRouter initialEntries={["/"]}>
      <ChatView visible controller={c} />
    </MemoryRouter>,
  );
  await act(async () => until(() => expect(c.getSnapshot().model.checked).toBe(true)));
  const composer = document.querySelector<HTMLTextAreaElement>(".composer textarea")!;
  fireEvent.change(composer, { target: { value: "写一篇长文" } });
  await act(async () => fireEvent.keyDown(composer, { key: "Enter", keyCode: 13 }));
  await until(() => expect(turns).toHaveLength(1));
  const request_id = (env.invoked("chat_assistant_stream")[0].req as Record<string, unknown>).request_id;
  const list = document.querySelector<HTMLElement>(".message-list")!;
  const chunk = async (text: string, grows = 300) => {
    contentHeight += grows;
    await act(async () => {
      env.emit("chat-stream-chunk", { request_id, chunk: text });
      await new Promise((r) => setTimeout(r, 60));
    });
  };
  const scrollTo = async (top: number) => {
    list.scrollTop = top;
    await act(async () => fireEvent.scroll(list));
  };
  return { list, chunk, scrollTo };
}

const bottom = () => contentHeight - CLIENT;

describe("sticking to the bottom while an answer streams", () => {
  it("a stuck list follows the growth; one notch up within 140 px unsticks it until 滚动到底部", async () => {
    const s = await streaming();
    await s.chunk("第一段");
    expect(s.list.scrollTop).toBe(bottom());
    await s.scrollTo(bottom());

    await s.scrollTo(bottom() - 100);
    expect(screen.getByText("滚动到底部")).toBeTruthy();
    const reading = s.list.scrollTop;
    await s.chunk("第二段");
    await s.chunk("第三段");
    expect(s.list.scrollTop).toBe(reading);
    expect(screen.getByText("滚动到底部")).toBeTruthy();

    await act(async () => fireEvent.click(screen.getByText("滚动到底部")));
    expect(s.list.scrollTop).toBe(bottom());
    await s.scrollTo(bottom());
    await s.chunk("第四段");
    expect(s.list.scrollTop).toBe(bottom());
    expect(screen.queryByText("滚动到底部")).toBeNull();
  });

  it("a wheel turned upwards unsticks at once; scrolling back down to the bottom sticks again", async () => {
    const s = await streaming();
    await s.chunk("第一段");
    await s.scrollTo(bottom());
    await act(async () => fireEvent.wheel(s.list, { deltaY: -40 }));
    const reading = s.list.scrollTop;
    await s.chunk("第二段");
    expect(s.list.scrollTop).toBe(reading);
    expect(screen.getByText("滚动到底部")).toBeTruthy();

    await s.scrollTo(bottom());
    await s.chunk("第三段");
    expect(s.list.scrollTop).toBe(bottom());
    expect(screen.queryByText("滚动到底部")).toBeNull();
  });

  // A dragged scroll bar (or a touch) moves the list at once and reports the scroll a frame later;
  // a drawing in between must read the list where the user took it, not where it last stood.
  it.each([
    ["while the bar is still held", false],
    ["just after the bar was let go", true],
  ])("a drag up the bar whose scroll event comes after the next drawing keeps the user's place (%s)", async (_, released) => {
    const s = await streaming();
    await s.chunk("第一段");
    await s.scrollTo(bottom());
    fireEvent.pointerDown(s.list);
    s.list.scrollTop = bottom() - 500;
    if (released) fireEvent.pointerUp(window);
    const reading = s.list.scrollTop;
    await s.chunk("第二段");
    expect(s.list.scrollTop).toBe(reading);
    expect(screen.getByText("滚动到底部")).toBeTruthy();
    // The answer grew again before the drag's scroll event came.
    contentHeight += 300;
    await act(async () => fireEvent.scroll(s.list));
    fireEvent.pointerUp(window);
    await s.chunk("第三段");
    expect(s.list.scrollTop).toBe(reading);

    // Dragged back down to the bottom, it follows the answer again.
    fireEvent.pointerDown(s.list);
    await s.scrollTo(bottom());
    fireEvent.pointerUp(window);
    await s.chunk("第四段");
    expect(s.list.scrollTop).toBe(bottom());
    expect(screen.queryByText("滚动到底部")).toBeNull();
  });

  it("a click in the list that shortens it (a card folded) keeps a stuck list following", async () => {
    const s = await streaming();
    await s.chunk("第一段");
    await s.scrollTo(bottom());
    fireEvent.pointerDown(s.list);
    // The content got shorter under the pointer: the browser moved the view up with it, to the bottom.
    contentHeight -= 200;
    s.list.scrollTop = bottom();
    fireEvent.pointerUp(window);
    // The fold's own drawing, then the answer grows on.
    await s.chunk(" ", 0);
    await s.chunk("第二段");
    expect(s.list.scrollTop).toBe(bottom());
    expect(screen.queryByText("滚动到底部")).toBeNull();
  });

  it("a list the user left, scrolled down a notch while the answer grew, stays where the user took it", async () => {
    const s = await streaming();
    await s.chunk("第一段");
    await s.scrollTo(bottom());
    await act(async () => fireEvent.wheel(s.list, { deltaY: -40 }));
    await s.scrollTo(bottom() - 1000);
    contentHeight += 300;
    await act(async () => fireEvent.wheel(s.list, { deltaY: 40 }));
    await s.scrollTo(s.list.scrollTop + 100);
    const reading = s.list.scrollTop;
    await s.chunk("第二段");
    expect(s.list.scrollTop).toBe(reading);
    expect(screen.getByText("滚动到底部")).toBeTruthy();
  });

  it("a key that scrolls the focused list upwards unsticks it like the wheel", async () => {
    const s = await streaming();
    await s.chunk("第一段");
    await s.scrollTo(bottom());
    await act(async () => fireEvent.keyDown(s.list, { key: "PageUp" }));
    s.list.scrollTop = bottom() - 600;
    const reading = s.list.scrollTop;
    await s.chunk("第二段");
    expect(s.list.scrollTop).toBe(reading);
    expect(screen.getByText("滚动到底部")).toBeTruthy();
  });

  it("a scroll event that arrives after the content outgrew the stuck list keeps it following", async () => {
    const s = await streaming();
    await s.chunk("第一段");
    await s.scrollTo(bottom());
    // The answer grew by more than the stick distance before the list's last scroll was reported.
    contentHeight += 400;
    await act(async () => fireEvent.scroll(s.list));
    await s.chunk("第二段");
    expect(s.list.scrollTop).toBe(bottom());
    expect(screen.queryByText("滚动到底部")).toBeNull();
  });
});
