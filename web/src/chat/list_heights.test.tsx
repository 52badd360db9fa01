// The windowed message list with bubbles of their real, different heights. jsdom has no layout, so
// a small one stands in: the list's children are stacked top to bottom (a spacer as tall as its
// style says, a bubble as tall as its message is drawn here), the list is CLIENT px tall and its
// scroll position is clamped as a browser clamps it. Answers are drawn far taller than the list's
// estimate, questions far shorter: what the user reads must not move when the list corrects its
// estimates, a session opens at its bottom drawing only what fills the view, and older history
// loaded above keeps the reading position.
import { act, fireEvent, render } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { STORAGE_KEYS } from "../page_state/storage";
import { installStreamBridge, okEnvelope, until } from "../test/stream_bridge";
import ChatView from "./ChatView";
import { ChatController } from "./controller";
import { SCROLL_SETTLE_MS, WINDOW_OVERSCAN_PX } from "./useListScroll";

const CLIENT = 600;
const HINT_PX = 30;
// A bubble's drawn height: an answer 700–1100 px by its number, a question 60 px, the welcome 120.
function drawnPx(el: Element): number {
  const text = el.textContent ?? "";
  if (el.classList.contains("is-user")) return 60;
  const n = /回答 (\d+)/.exec(text);
  return n ? 700 + ((Number(n[1]) * 37) % 400) : 120;
}

let scrollTops = new WeakMap<Element, number>();
function layout(list: Element) {
  const boxes = new Map<Element, { top: number; height: number }>();
  let y = 0;
  for (const child of list.children) {
    const h = child.classList.contains("history-hint")
      ? HINT_PX
      : child.classList.contains("message")
        ? drawnPx(child)
        : child.classList.contains("scroll-bottom")
          ? 0
          : parseFloat((child as HTMLElement).style.height) || 0;
    boxes.set(child, { top: y, height: h });
    y += h;
  }
  return { boxes, height: y };
}
const isList = (el: Element) => el.classList.contains("message-list");
const listOf = (el: Element) => el.closest(".message-list");
const proto = HTMLElement.prototype as unknown as Record<string, unknown>;
const saved = ["scrollHeight", "clientHeight", "clientWidth", "scrollTop", "scrollTo"].map((k) => [k, Object.getOwnPropertyDescriptor(proto, k)] as const);
const savedRect = Element.prototype.getBoundingClientRect;

const rect = (top: number, height: number) => ({ top, bottom: top + height, left: 0, right: 800, width: 800, height, x: 0, y: top, toJSON: () => ({}) }) as DOMRect;
beforeEach(() => {
  scrollTops = new WeakMap();
  shortAnswers = false;
  const maxTop = (el: Element) => Math.max(0, layout(el).height - CLIENT);
  Object.defineProperty(proto, "scrollHeight", { configurable: true, get(this: HTMLElement) { return isList(this) ? Math.max(CLIENT, layout(this).height) : 0; } });
  Object.defineProperty(proto, "clientHeight", { configurable: true, get(this: HTMLElement) { return isList(this) ? CLIENT : 0; } });
  Object.defineProperty(proto, "clientWidth", { configurable: true, get(this: HTMLElement) { return isList(this) ? 800 : 0; } });
  Object.defineProperty(proto, "scrollTop", {
    configurable: true,
    get(this: HTMLElement) { return isList(this) ? Math.min(scrollTops.get(this) ?? 0, maxTop(this)) : 0; },
    set(this: HTMLElement, v: number) { if (isList(this)) scrollTops.set(this, Math.max(0, Math.min(v, maxTop(this)))); },
  });
  Object.defineProperty(proto, "scrollTo", { configurable: true, writable: true, value(this: HTMLElement, o: { top: number }) { this.scrollTop = o.top; } });
  Element.prototype.getBoundingClientRect = function (this: Element) {
    if (isList(this)) return rect(0, CLIENT);
    const list = this.parentElement && isList(this.parentElement) ? this.parentElement : null;
    if (!list) {
      const outer = listOf(this);
      return outer ? rect(-100000, 0) : rect(0, 0);
    }
    const box = layout(list).boxes.get(this)!;
    return rect(box.top - list.scrollTop, box.height);
  };
  localStorage.setItem(STORAGE_KEYS.firstEntryApprovalSetup, "1");
  localStorage.setItem(STORAGE_KEYS.firstEntryWarningAck, "1");
});
afterEach(() => {
  vi.useRealTimers();
  for (const [k, d] of saved) {
    if (d) Object.defineProperty(proto, k, d);
    else delete proto[k];
  }
  Element.prototype.getBoundingClientRect = savedRect;
  localStorage.clear();
});

/** Stored pairs `from`..`from + pairs - 1` of a long session: a question and a tall answer each (or a short one). */
let shortAnswers = false;
const storedPairs = (from: number, pairs: number) =>
  Array.from({ length: pairs }, (_, k) => [
    { role: "user", content: `问题 ${from + k}`, timestamp: "2024-05-01T10:00:00Z" },
    { role: "assistant", content: shortAnswers ? `好的 ${from + k}` : `### 回答 ${from + k}\n\n正文`, timestamp: "2024-05-01T10:00:01Z" },
  ]).flat();

const frame = () => act(async () => new Promise<void>((r) => requestAnimationFrame(() => r())));

async function openLong(totalPairs: number, loadedPairs: number) {
  const env = installStreamBridge((cmd, args) => {
    if (cmd === "get_active_config") return okEnvelope({ general: { is_configured: true } });
    if (cmd === "get_session_detail") {
      return okEnvelope({ info: {}, messages: storedPairs(totalPairs - loadedPairs, loadedPairs), messages_truncated: loadedPairs < totalPairs, omitted_message_count: 2 * (totalPairs - loadedPairs) });
    }
    if (cmd === "get_session_messages_page") {
      const offset = Number(args?.offset ?? 0);
      const limit = Number(args?.limit ?? 0);
      return okEnvelope({ messages: storedPairs(offset / 2, limit / 2), has_more: offset > 0 });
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
  await act(async () => c.showSession("long"));
  const list = document.querySelector<HTMLElement>(".message-list")!;
  const scrollTo = async (top: number) => {
    list.scrollTop = top;
    await act(async () => fireEvent.scroll(list));
  };
  return { env, c, list, scrollTo };
}

const bubbles = (list: Element) => [...list.querySelectorAll<HTMLElement>(":scope > .message")];
/** The bubbles in view (the welcome aside) with their tops in the view. */
const inView = (list: Element) =>
  bubbles(list)
    .filter((b) => b.dataset.messageId !== "welcome")
    .map((b) => ({ id: b.textContent!.slice(0, 12), top: b.getBoundingClientRect().top, bottom: b.getBoundingClientRect().bottom }))
    .filter((b) => b.bottom > 0 && b.top < CLIENT);

describe("the message list at its bubbles' drawn heights", () => {
  it("opens at the newest message, drawing only what fills the view and the overscan above it", async () => {
    const s = await openLong(300, 100);
    await frame();
    expect(s.list.scrollTop).toBe(s.list.scrollHeight - CLIENT);
    expect(inView(s.list).at(-1)!.id).toContain("回答 299");
    // The drawn bubbles reach the view's height and the overscan above it by their own heights,
    // not the two dozen messages of the estimate: without the first of them they fall short.
    const drawn = bubbles(s.list).map(drawnPx);
    expect(drawn.slice(1).reduce((a, b) => a + b, 0)).toBeLessThan(CLIENT + WINDOW_OVERSCAN_PX);
    expect(drawn.reduce((a, b) => a + b, 0)).toBeGreaterThanOrEqual(CLIENT + WINDOW_OVERSCAN_PX);
  });

  it("scrolling up a notch at a time moves what is in view by exactly the notch, as bubbles above take their heights", async () => {
    const s = await openLong(300, 100);
    await frame();
    await s.scrollTo(s.list.scrollTop - 100);
    for (let step = 0; step < 40; step++) {
      const before = inView(s.list);
      const top = s.list.scrollTop;
      // The list may scroll itself by what the corrected heights above added; on screen the
      // content moves by the notch.
      const moved = Math.min(150, top);
      await s.scrollTo(top - 150);
      const after = new Map(inView(s.list).map((b) => [b.id, b.top]));
      const kept = before.filter((b) => after.has(b.id));
      expect(kept.length, `step ${step}`).toBeGreaterThan(0);
      for (const b of kept) expect(after.get(b.id)! - b.top, `step ${step}, ${b.id}`).toBeCloseTo(moved, 0);
      // Never a gap: the view is covered by bubbles, not by a spacer.
      const shown = inView(s.list);
      expect(shown[0].top, `step ${step}`).toBeLessThanOrEqual(HINT_PX);
      expect(shown.at(-1)!.bottom, `step ${step}`).toBeGreaterThanOrEqual(CLIENT);
    }
  });

  it("while the user scrolls the list never sets its scroll position; once still, the held corrections move nothing in view", async () => {
    // A write of the scroll position ends the engine's animated wheel scroll: the corrections of
    // bubbles measured above the view wait in the top spacer until the scrolling is still. The
    // bubbles are ones no other case drew, so their heights are not known yet.
    const s = await openLong(700, 100);
    await frame();
    // The list's clock stands still between the notches, however slow this machine is.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    await s.scrollTo(s.list.scrollTop - 100);
    let top = s.list.scrollTop;
    for (let step = 0; step < 20 && top >= 150; step++) {
      await s.scrollTo(top - 150);
      expect(s.list.scrollTop, `step ${step}`).toBe(top - 150);
      top -= 150;
    }
    const before = inView(s.list);
    act(() => vi.advanceTimersByTime(SCROLL_SETTLE_MS + 50));
    vi.useRealTimers();
    expect(s.list.scrollTop, "the held corrections are given back to the scroll position").not.toBe(top);
    const after = new Map(inView(s.list).map((b) => [b.id, b.top]));
    for (const b of before) expect(after.get(b.id), b.id).toBeCloseTo(b.top, 0);
  });

  it("the list's own smooth scroll to the bottom, reported on its way down from far above, keeps it stuck", async () => {
    const s = await openLong(300, 100);
    await frame();
    // The content outgrew the stuck list by far more than the stick distance without a drawing
    // (as a settled answer's final render does); the next drawing scrolls down smoothly.
    const smooth: number[] = [];
    s.list.scrollTo = ((o: ScrollToOptions) => {
      if (o.behavior === "smooth") smooth.push(o.top ?? 0);
      else s.list.scrollTop = o.top ?? 0;
    }) as typeof s.list.scrollTo;
    s.list.scrollTop -= 3000;
    act(() => s.c.notify("提示"));
    expect(smooth.length).toBeGreaterThan(0);
    const from = s.list.scrollTop;
    const to = s.list.scrollHeight - CLIENT;
    // Unstuck on the way, the list would correct its place by the bubble in view, and that write
    // ends the engine's smooth scroll short of the bottom.
    for (let k = 1; k <= 6; k++) {
      await s.scrollTo(from + ((to - from) * k) / 6);
      expect(document.querySelector(".scroll-bottom"), `step ${k}`).toBeNull();
    }
    act(() => s.c.notify("再提示"));
    expect(s.list.scrollTop).toBe(s.list.scrollHeight - CLIENT);
    // A wheel turned upwards on the way still ends the sticking.
    s.list.scrollTop -= 3000;
    act(() => s.c.notify("第三次"));
    await act(async () => fireEvent.wheel(s.list, { deltaY: -40 }));
    await s.scrollTo(s.list.scrollTop + 500);
    expect(document.querySelector(".scroll-bottom")).not.toBeNull();
  });

  it("older history loaded above keeps the bubble in view where it was", async () => {
    const s = await openLong(300, 75);
    await frame();
    // Near the loaded part's top, then up by notches until an older page loads; twice.
    let loads = 0;
    for (let guard = 0; guard < 60 && loads < 2; guard++) {
      if (s.list.scrollTop > 2000) await s.scrollTo(1500);
      const before = inView(s.list)[0];
      const pages = s.env.invoked("get_session_messages_page").length;
      const moved = Math.min(400, s.list.scrollTop);
      await s.scrollTo(s.list.scrollTop - 400);
      await act(async () => until(() => expect(s.c.getSnapshot().loadingOlder).toBe(false)));
      if (s.env.invoked("get_session_messages_page").length > pages) {
        loads++;
        const same = inView(s.list).find((b) => b.id === before.id);
        expect(same, "the bubble in view before the load is still in view").toBeTruthy();
        expect(same!.top).toBeCloseTo(before.top + moved, 0);
      }
    }
    expect(loads).toBe(2);
  });

  it("a list that gets shorter above its view as bubbles are measured stays at its bottom", async () => {
    // Every bubble is drawn smaller than the estimate: the list shrinks above the view and the
    // browser moves the view up with it, sending a scroll event the user never made.
    shortAnswers = true;
    const s = await openLong(300, 100);
    await frame();
    await act(async () => fireEvent.scroll(s.list));
    expect(document.querySelector(".scroll-bottom")).toBeNull();
    act(() => s.c.notify("换个话题"));
    await act(async () => s.c.newTask());
    await act(async () => s.c.showSession("long"));
    await frame();
    await act(async () => fireEvent.scroll(s.list));
    expect(s.list.scrollTop).toBe(s.list.scrollHeight - CLIENT);
    expect(document.querySelector(".scroll-bottom")).toBeNull();
  });
});
