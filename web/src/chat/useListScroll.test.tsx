// The list's scroll hook on its own, with the page's clock held still: the moment after the user lets
// go of a dragged scroll bar, whose scroll event comes a frame later, on both sides of its end.
import { act, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChatMessage } from "./types";
import { SCROLL_SETTLE_MS, useListScroll } from "./useListScroll";

const CLIENT = 600;
let contentHeight = 2000;
const proto = HTMLElement.prototype as unknown as Record<string, unknown>;
const saved = ["scrollHeight", "clientHeight"].map((k) => [k, Object.getOwnPropertyDescriptor(proto, k)] as const);
const isList = (el: HTMLElement) => el.classList.contains("message-list");
let now = 1000;

beforeEach(() => {
  contentHeight = 2000;
  now = 1000;
  vi.spyOn(performance, "now").mockImplementation(() => now);
  Object.defineProperty(proto, "scrollHeight", { configurable: true, get(this: HTMLElement) { return isList(this) ? contentHeight : 0; } });
  Object.defineProperty(proto, "clientHeight", { configurable: true, get(this: HTMLElement) { return isList(this) ? CLIENT : 0; } });
});

afterEach(() => {
  vi.restoreAllMocks();
  for (const [k, d] of saved) {
    if (d) Object.defineProperty(proto, k, d);
    else delete proto[k];
  }
});

const message = (id: string, content: string): ChatMessage => ({ id, role: "assistant", content, timestamp: 0, status: "sending", segments: [] });

function List({ messages }: { messages: ChatMessage[] }) {
  const s = useListScroll({
    entry: { id: "s1", messages, partial: false },
    visible: true,
    running: true,
    sentToken: 0,
    loadingOlder: false,
    loadOlder: async () => 0,
  });
  return (
    <div className="message-list" ref={s.listRef} onScroll={s.onScroll} onPointerDown={s.onPointerDown}>
      {s.shown.map((m) => (
        <div key={m.id} className="message" data-message-id={m.id}>
          {m.content}
        </div>
      ))}
      {s.showBottom && <button type="button" onClick={s.toBottom}>滚动到底部</button>}
    </div>
  );
}

/** A list stuck at its bottom with an answer streaming into it; `grow` draws the next piece. */
function streamingList() {
  let text = "第一段";
  const view = render(<List messages={[message("a1", text)]} />);
  const list = view.container.querySelector<HTMLElement>(".message-list")!;
  const grow = () => {
    contentHeight += 300;
    text += "又一段";
    view.rerender(<List messages={[message("a1", text)]} />);
  };
  grow();
  list.scrollTop = contentHeight - CLIENT;
  fireEvent.scroll(list);
  return { list, grow, bottomButton: () => view.queryByText("滚动到底部") };
}

describe("the list just after a dragged scroll bar is let go", () => {
  it.each([
    ["a drawing within the settle time keeps the user's place and ends the sticking", SCROLL_SETTLE_MS - 1, true],
    ["a drawing after it, with no scroll event, is the list's own: it sticks to the bottom", SCROLL_SETTLE_MS, false],
  ])("%s", (_, after, kept) => {
    const s = streamingList();
    fireEvent.pointerDown(s.list);
    const reading = contentHeight - CLIENT - 500;
    s.list.scrollTop = reading;
    fireEvent.pointerUp(window);
    now += after;
    act(() => s.grow());
    if (kept) {
      expect(s.list.scrollTop).toBe(reading);
      expect(s.bottomButton()).toBeTruthy();
    } else {
      expect(s.list.scrollTop).toBe(contentHeight);
      expect(s.bottomButton()).toBeNull();
    }
  });

  it("a pointer still held keeps the place however long the drag's scroll event takes", () => {
    const s = streamingList();
    fireEvent.pointerDown(s.list);
    const reading = contentHeight - CLIENT - 500;
    s.list.scrollTop = reading;
    now += 10 * SCROLL_SETTLE_MS;
    act(() => s.grow());
    act(() => s.grow());
    expect(s.list.scrollTop).toBe(reading);
    expect(s.bottomButton()).toBeTruthy();
    act(() => fireEvent.click(s.bottomButton()!));
    expect(s.list.scrollTop).toBe(contentHeight);
  });
});
