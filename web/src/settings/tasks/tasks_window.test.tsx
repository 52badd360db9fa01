// The task list at scale: a laid-out settings panel (jsdom has no layout, so the panel's height, its
// scroll position and the list's place in it are given here) draws only the rows around what is in
// view, and the order, the search, the counts and the buttons of a row stay those of the whole list.
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import type { SessionListItem } from "../../bridge/command_types";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { okEnv, renderSettings, sent } from "../../test/settings_rig";
import { sessionDetail } from "../../test/fixtures";
import { ESTIMATED_TASK_ROW_PX, TASK_WINDOW_OVERSCAN } from "./TasksSection";
import { listedSession, pagedSessions } from "./task_fixtures";

const PANEL_PX = 640;
const LIST_TOP_PX = 300;
const PER_VIEW = Math.ceil(PANEL_PX / ESTIMATED_TASK_ROW_PX);

const session = (i: number, extra: Partial<SessionListItem> = {}) => listedSession(i, extra, 5);

// The settings panel scrolls and is PANEL_PX tall; the list starts LIST_TOP_PX into it.
let panelScroll = 0;
const rect = (top: number, height: number) => ({ top, bottom: top + height, left: 0, right: 800, width: 800, height, x: 0, y: top, toJSON: () => ({}) }) as DOMRect;
beforeEach(() => {
  panelScroll = 0;
  const realStyle = window.getComputedStyle;
  vi.spyOn(window, "getComputedStyle").mockImplementation((el, pseudo) => {
    const style = realStyle(el, pseudo);
    return (el as Element).classList?.contains("settings-panel") ? ({ ...style, overflowY: "auto" } as CSSStyleDeclaration) : style;
  });
  const realRect = Element.prototype.getBoundingClientRect;
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
    if (this.classList.contains("settings-panel")) return rect(0, PANEL_PX);
    if (this.classList.contains("task-list")) return rect(LIST_TOP_PX - panelScroll, 0);
    return realRect.call(this);
  });
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
    return this.classList.contains("settings-panel") ? PANEL_PX : 0;
  });
});
afterEach(() => vi.restoreAllMocks());

const drawnIds = () => [...document.querySelectorAll(".task-row")].map((r) => r.getAttribute("data-session-id"));
const spacerPx = () => [...document.querySelectorAll<HTMLElement>(".task-spacer")].reduce((sum, s) => sum + parseFloat(s.style.height), 0);
function scrollPanel(px: number) {
  panelScroll = px;
  act(() => {
    document.querySelector(".settings-panel")!.dispatchEvent(new Event("scroll"));
  });
}

describe("the task list with many sessions", () => {
  it.each([100, 10000])("with %i sessions draws the rows in view and stands in for the rest", async (n) => {
    const all = Array.from({ length: n }, (_, i) => session(i, i === n - 7 ? { pinned: true } : {}));
    renderSettings("/settings?tab=tasks", { list_sessions: pagedSessions(all) });
    await waitFor(() => expect(screen.getByText("总任务").closest(".stat-cell")!.textContent).toContain(String(n)));
    // At the top: the pinned session first, then the others in stored order.
    const top = drawnIds();
    expect(top.length).toBe(PER_VIEW + TASK_WINDOW_OVERSCAN);
    expect(top.slice(0, 3)).toEqual([all[n - 7].id, all[0].id, all[1].id]);
    expect(top.length * ESTIMATED_TASK_ROW_PX + spacerPx()).toBe(n * ESTIMATED_TASK_ROW_PX);

    // Scrolled to the middle and to the end: the rows there, never more than a window of them.
    const middle = Math.floor(n / 2);
    scrollPanel(LIST_TOP_PX + middle * ESTIMATED_TASK_ROW_PX);
    const mid = drawnIds();
    expect(mid.length).toBe(PER_VIEW + 2 * TASK_WINDOW_OVERSCAN);
    expect(mid[TASK_WINDOW_OVERSCAN]).toBe(all[middle - 1].id);
    expect(mid.length * ESTIMATED_TASK_ROW_PX + spacerPx()).toBe(n * ESTIMATED_TASK_ROW_PX);
    scrollPanel(LIST_TOP_PX + n * ESTIMATED_TASK_ROW_PX - PANEL_PX);
    expect(drawnIds().at(-1)).toBe(all[n - 1].id);
  });

  it("a search, a filter and a row's own buttons work on the windowed list", async () => {
    const all = Array.from({ length: 5000 }, (_, i) => session(i, i % 1000 === 999 ? { source: "feishu_remote", source_chat_id: `oc_${i}` } : {}));
    const { bridge } = renderSettings("/settings?tab=tasks", {
      list_sessions: pagedSessions(all),
      get_session_detail: okEnv(sessionDetail({ id: all[4321].id }, [{ role: "user", content: "第 4321 条" }])),
    });
    await waitFor(() => expect(screen.getByRole("button", { name: "仅远程 (5)" })).toBeTruthy());

    scrollPanel(LIST_TOP_PX + 4321 * ESTIMATED_TASK_ROW_PX);
    const row = document.querySelector<HTMLElement>(`.task-row[data-session-id="${all[4321].id}"]`)!;
    expect(row).toBeTruthy();
    fireEvent.click(within(row).getByRole("button", { name: "查看任务档案" }));
    expect(await screen.findByText("第 4321 条")).toBeTruthy();
    expect(sent(bridge, "get_session_detail")[0].args).toEqual({ sessionId: all[4321].id, messageLimit: 200 });

    // A search keeps the matches in order; few enough matches are all drawn.
    scrollPanel(0);
    fireEvent.change(screen.getByLabelText("搜索任务"), { target: { value: "OC_" } });
    expect(drawnIds()).toEqual([999, 1999, 2999, 3999, 4999].map((i) => all[i].id));
    expect(document.querySelector(".task-spacer")).toBeNull();
    fireEvent.change(screen.getByLabelText("搜索任务"), { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: "仅本地 (4995)" }));
    expect(drawnIds()[0]).toBe(all[0].id);
    expect(drawnIds()).toHaveLength(PER_VIEW + TASK_WINDOW_OVERSCAN);
    expect(drawnIds()).not.toContain(all[999].id);
  });

  it("a row pinned and unpinned far down the list changes in place and moves to the top and back", async () => {
    const all = Array.from({ length: 1000 }, (_, i) => session(i));
    const { bridge } = renderSettings("/settings?tab=tasks", { list_sessions: pagedSessions(all), set_session_pinned_cmd: okEnv(null) });
    await waitFor(() => expect(screen.getByText("总任务").closest(".stat-cell")!.textContent).toContain("1000"));
    const rowOf = (i: number) => document.querySelector<HTMLElement>(`.task-row[data-session-id="${all[i].id}"]`);
    scrollPanel(LIST_TOP_PX + 500 * ESTIMATED_TASK_ROW_PX);
    fireEvent.click(within(rowOf(500)!).getByRole("button", { name: "置顶任务" }));
    expect(await screen.findByText("已置顶「会话 500」")).toBeTruthy();
    expect(sent(bridge, "set_session_pinned_cmd").map((c) => c.args)).toEqual([{ sessionId: all[500].id, pinned: true }]);
    expect(screen.getByText("已置顶").closest(".stat-cell")!.textContent).toContain("1");
    scrollPanel(0);
    expect(drawnIds().slice(0, 2)).toEqual([all[500].id, all[0].id]);
    expect(within(rowOf(500)!).getByText("已置顶", { selector: ".badge" })).toBeTruthy();
    fireEvent.click(within(rowOf(500)!).getByRole("button", { name: "取消置顶任务" }));
    expect(await screen.findByText("已取消置顶「会话 500」")).toBeTruthy();
    expect(drawnIds()[0]).toBe(all[0].id);
    expect(rowOf(500)).toBeNull();
  });

  it("draws the first page before the rest is read, and reads the rest in large pages a few at a time", async () => {
    const n = 10000;
    const all = Array.from({ length: n }, (_, i) => session(i, i === n - 7 ? { pinned: true } : {}));
    const page = pagedSessions(all);
    // The first page answers at once; the others wait until the test lets them go.
    const held: (() => void)[] = [];
    let inFlight = 0;
    let mostInFlight = 0;
    const { bridge } = renderSettings("/settings?tab=tasks", {
      list_sessions: (a: Record<string, unknown> | undefined) => {
        if (Number(a?.cursor ?? 0) === 0) return page(a);
        inFlight++;
        mostInFlight = Math.max(mostInFlight, inFlight);
        return new Promise((resolve) =>
          held.push(() => {
            inFlight--;
            resolve(page(a));
          }),
        );
      },
    });
    await waitFor(() => expect(document.querySelectorAll(".task-row").length).toBeGreaterThan(0));
    expect(drawnIds()[0]).toBe(all[0].id);
    expect(screen.getByRole("button", { name: "刷新任务列表" }).hasAttribute("disabled")).toBe(true);
    while (!screen.getByText("总任务").closest(".stat-cell")!.textContent!.includes(String(n))) {
      await waitFor(() => expect(held.length).toBeGreaterThan(0));
      await act(async () => held.shift()!());
    }
    // The whole list replaces the first page: the pinned session of the last page comes first.
    expect(drawnIds().slice(0, 2)).toEqual([all[n - 7].id, all[0].id]);
    expect(screen.getByRole("button", { name: "刷新任务列表" }).hasAttribute("disabled")).toBe(false);
    const calls = sent(bridge, "list_sessions").map((c) => [c.args!.cursor, c.args!.limit]);
    expect(calls.slice(0, 5)).toEqual([[0, 100], [100, 500], [600, 500], [1100, 500], [1600, 500]]);
    // 19.8 full pages of 500 after the first 100, and the pages asked for past the short one.
    expect(calls.filter(([, limit]) => limit === 500).length).toBeLessThanOrEqual(20 + 2);
    expect(mostInFlight).toBe(3);
  });

  it("a later page that fails takes the first page back and shows the error with a retry", async () => {
    const all = Array.from({ length: 1000 }, (_, i) => session(i));
    const page = pagedSessions(all);
    let fail = true;
    renderSettings("/settings?tab=tasks", {
      list_sessions: (a: Record<string, unknown> | undefined) =>
        Number(a?.cursor ?? 0) === 600 && fail ? { ok: false, data: null, error: "读取会话失败" } : page(a),
    });
    expect(await screen.findByText("读取会话失败")).toBeTruthy();
    expect(document.querySelectorAll(".task-row")).toHaveLength(0);
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await waitFor(() => expect(screen.getByText("总任务").closest(".stat-cell")!.textContent).toContain("1000"));
  });
  // Last of the file: the height it measures stays with the page for the tabs opened after it.
  it("opened again, the tab draws its rows at the height measured before, without a second drawing", async () => {
    // Rows are drawn ROW_PX tall, one after another from the list's top.
    const ROW_PX = 80;
    const realRect = Element.prototype.getBoundingClientRect;
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      if (this.classList.contains("settings-panel")) return rect(0, PANEL_PX);
      if (this.classList.contains("task-list")) return rect(LIST_TOP_PX - panelScroll, 0);
      if (this.classList.contains("task-row")) {
        let top = LIST_TOP_PX - panelScroll;
        for (let e = this.previousElementSibling; e; e = e.previousElementSibling) top += e.classList.contains("task-spacer") ? parseFloat((e as HTMLElement).style.height) : ROW_PX;
        return rect(top, ROW_PX);
      }
      return realRect.call(this);
    });
    const n = 100;
    const all = Array.from({ length: n }, (_, i) => session(i));
    renderSettings("/settings?tab=tasks", { list_sessions: pagedSessions(all) });
    await waitFor(() => expect(screen.getByText("总任务").closest(".stat-cell")!.textContent).toContain(String(n)));
    await waitFor(() => expect(drawnIds().length * ROW_PX + spacerPx()).toBe(n * ROW_PX));
    const perView = Math.ceil(PANEL_PX / ROW_PX);
    expect(drawnIds()).toHaveLength(perView + TASK_WINDOW_OVERSCAN);

    fireEvent.click(document.querySelector('.settings-nav [data-tab-id="roles"]')!);
    await waitFor(() => expect(document.querySelector(".tasks-section")).toBeNull());
    // From here on, every row taken out of the list: a window drawn at the estimate and then
    // corrected would take the rows past the corrected window out again.
    let removed = 0;
    const watch = new MutationObserver((records) => {
      for (const r of records) removed += [...r.removedNodes].filter((x) => (x as Element).classList?.contains("task-row")).length;
    });
    watch.observe(document.body, { childList: true, subtree: true });
    fireEvent.click(document.querySelector('.settings-nav [data-tab-id="tasks"]')!);
    await waitFor(() => expect(screen.getByText("总任务").closest(".stat-cell")!.textContent).toContain(String(n)));
    await waitFor(() => expect(drawnIds()).toHaveLength(perView + TASK_WINDOW_OVERSCAN));
    await act(async () => {});
    watch.disconnect();
    expect(removed).toBe(0);
    expect(drawnIds().length * ROW_PX + spacerPx()).toBe(n * ROW_PX);
  });
});
