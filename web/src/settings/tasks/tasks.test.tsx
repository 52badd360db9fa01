import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import type { SessionListItem } from "../../bridge/command_types";
import { describe, expect, it } from "vitest";
import { setSessionRunning } from "../../shared/running_sessions";
import { okEnv, renderSettings, scriptBridge, sent, where, type Reply } from "../../test/settings_rig";
import { character, sessionDetail } from "../../test/fixtures";
import { listAllSessions, readFirstSessionPage } from "./sessions";
import { listedSession, pagedSessions } from "./task_fixtures";

const session = (i: number, extra: Partial<SessionListItem> = {}) => listedSession(i, extra);

const count = (label: string) => {
  const cell = screen.getByText(label).closest(".stat-cell")!;
  return cell.querySelector(".stat-cell-value")!.textContent;
};

describe("task management", () => {
  it("with 120 stored sessions every one is listed, paging with the cursor", async () => {
    const all = Array.from({ length: 120 }, (_, i) => session(i));
    const { bridge } = renderSettings("/settings?tab=tasks", { list_sessions: pagedSessions(all) });
    await waitFor(() => expect(count("总任务")).toBe("120"));
    const calls = sent(bridge, "list_sessions").map((c) => c.args);
    expect(calls.map((a) => [a!.cursor, a!.limit])).toEqual([
      [0, 100],
      [100, 500],
    ]);
    expect(document.querySelectorAll(".task-row")).toHaveLength(120);
  });

  it("a Feishu session without a label reads 远程·飞书, counts as remote and is found by its chat id", async () => {
    const all = [session(1), session(2, { source: "feishu_remote", source_chat_id: "oc_Chat42", title: "" })];
    renderSettings("/settings?tab=tasks", { list_sessions: pagedSessions(all) });
    await waitFor(() => expect(count("总任务")).toBe("2"));
    expect(count("远程任务")).toBe("1");
    expect(count("本地任务")).toBe("1");
    expect(screen.getByText("远程·飞书")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("搜索任务"), { target: { value: "CHAT42" } });
    const rows = document.querySelectorAll(".task-row");
    expect(rows).toHaveLength(1);
    expect(rows[0].textContent).toContain("任务 s-0002-abcde");
    expect(screen.getByRole("button", { name: "仅远程 (1)" })).toBeTruthy();
  });

  it("each filter's chips count the rows the other filter lets through, an unknown state in 全部 only", async () => {
    const all = [
      session(1),
      session(2, { state: "paused", source: "feishu_remote" }),
      session(3, { state: "active", source: "dingtalk_remote", pinned: true }),
      session(4, { state: "crashed" }),
      session(5, { state: "archived-by-hand" }),
      session(6, { source: "feishu_remote" }),
    ];
    renderSettings("/settings?tab=tasks", { list_sessions: pagedSessions(all) });
    await waitFor(() => expect(count("总任务")).toBe("6"));
    const chips = () => [...document.querySelectorAll(".chip")].map((c) => c.textContent);
    const stateChips = (n: number[]) => ["全部", "已完成", "进行中", "空闲", "已暂停", "异常"].map((l, i) => `${l} (${n[i]})`);
    const sourceChips = (n: number[]) => ["来源不限", "仅远程", "仅本地"].map((l, i) => `${l} (${n[i]})`);
    const stats = [...screen.getByTestId("task-counts").querySelectorAll(".stat-cell-value")].map((v) => v.textContent);
    expect(stats).toEqual(["6", "1", "3", "3"]);
    const cases: [string, number[], number[]][] = [
      ["来源不限 (6)", [6, 2, 0, 1, 1, 1], [6, 3, 3]],
      ["仅远程 (3)", [3, 1, 0, 1, 1, 0], [6, 3, 3]],
      ["已完成 (1)", [3, 1, 0, 1, 1, 0], [2, 1, 1]],
      ["仅本地 (1)", [3, 1, 0, 0, 0, 1], [2, 1, 1]],
    ];
    for (const [click, states, sources] of cases) {
      fireEvent.click(screen.getByRole("button", { name: click }));
      expect(chips(), click).toEqual([...stateChips(states), ...sourceChips(sources)]);
    }
    expect([...document.querySelectorAll(".task-row")].map((r) => r.getAttribute("data-session-id"))).toEqual([all[0].id]);
  });

  it("pinned rows come first; deleting a session whose detail is open closes the detail and announces it", async () => {
    const all = [session(1), session(2, { pinned: true })];
    const { bridge } = renderSettings("/settings?tab=tasks", {
      list_sessions: pagedSessions(all),
      get_session_detail: okEnv(sessionDetail({ id: all[0].id }, [{ role: "user", content: "" }])),
    });
    await waitFor(() => expect(document.querySelectorAll(".task-row")).toHaveLength(2));
    const rows = () => [...document.querySelectorAll(".task-row")] as HTMLElement[];
    expect(rows()[0].textContent).toContain("会话 2");
    fireEvent.click(within(rows()[1]).getByRole("button", { name: "查看任务档案" }));
    await screen.findByText("（空内容）");
    expect(sent(bridge, "get_session_detail")[0].args).toEqual({ sessionId: all[0].id, messageLimit: 200 });
    const lifecycle: unknown[] = [];
    const listener = (e: Event) => lifecycle.push((e as CustomEvent).detail);
    window.addEventListener("vexalo:session-lifecycle", listener);
    fireEvent.click(within(rows()[1]).getByRole("button", { name: "删除任务档案" }));
    expect(screen.getByText("确定把任务「会话 1」从档案里移除吗？这个动作不可恢复。")).toBeTruthy();
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "删除" }));
    await screen.findByText("任务档案已移除");
    expect(sent(bridge, "delete_session_cmd")[0].args).toEqual({ sessionId: all[0].id, cascade: false });
    expect(screen.queryByTestId("task-detail")).toBeNull();
    expect(rows()).toHaveLength(1);
    expect(lifecycle).toEqual([{ type: "deleted", sessionId: all[0].id }]);
    window.removeEventListener("vexalo:session-lifecycle", listener);
  });

  it("an active session reads 空闲 between turns and 进行中 while a turn of it runs; the filters follow", async () => {
    const all = [session(1, { state: "active" }), session(2, { state: "active" }), session(3)];
    renderSettings("/settings?tab=tasks", { list_sessions: pagedSessions(all) });
    await waitFor(() => expect(document.querySelectorAll(".task-row")).toHaveLength(3));
    const badge = (i: number) => document.querySelector(`.task-row[data-session-id="${all[i].id}"] .badge`)!.textContent;
    expect([badge(0), badge(1), badge(2)]).toEqual(["空闲", "空闲", "已完成"]);
    act(() => setSessionRunning(all[1].id, true));
    expect([badge(0), badge(1)]).toEqual(["空闲", "进行中"]);
    expect(screen.getByRole("button", { name: "进行中 (1)" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "空闲 (1)" }));
    expect([...document.querySelectorAll(".task-row")].map((r) => r.getAttribute("data-session-id"))).toEqual([all[0].id]);
    act(() => setSessionRunning(all[1].id, false));
  });

  it("a turn that ends reads the list again, so the row shows its new count at once", async () => {
    let stored = [session(1, { state: "active", message_count: 0 })];
    const { bridge } = renderSettings("/settings?tab=tasks", { list_sessions: (a: Record<string, unknown> | undefined) => pagedSessions(stored)(a) });
    await waitFor(() => expect(document.querySelectorAll(".task-row")).toHaveLength(1));
    act(() => setSessionRunning(stored[0].id, true));
    const reads = sent(bridge, "list_sessions").length;
    stored = [session(1, { state: "active", message_count: 2 })];
    act(() => setSessionRunning(stored[0].id, false));
    await waitFor(() => expect(document.querySelector(".task-row .task-meta")!.textContent).toContain("2 条消息"));
    expect(sent(bridge, "list_sessions").length).toBeGreaterThan(reads);
  });

  it("says 还没有任务记录 only once the list has loaded", async () => {
    let answer!: (v: Reply<"list_sessions">) => void;
    renderSettings("/settings?tab=tasks", { list_sessions: () => new Promise((r) => (answer = r)) });
    await waitFor(() => expect(screen.getByText("维萨洛正在翻找任务记录...")).toBeTruthy());
    expect(screen.queryByTestId("tasks-empty")).toBeNull();
    await act(async () => answer(okEnv([])));
    expect((await screen.findByTestId("tasks-empty")).textContent).toBe("还没有任务记录");
  });

  it("the detail's 聊天对象 row names the character, not its id", async () => {
    const all = [session(1, { character_id: "w1" })];
    renderSettings("/settings?tab=tasks", {
      list_sessions: pagedSessions(all),
      list_characters_cmd: okEnv([character({ id: "vexalo", name: "维萨洛" }), character({ id: "w1", name: "写手" })]),
      get_session_detail: okEnv(sessionDetail({ id: all[0].id, character_id: "w1" }, [])),
    });
    await waitFor(() => expect(document.querySelectorAll(".task-row")).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "查看任务档案" }));
    const detail = await screen.findByTestId("task-detail");
    await waitFor(() => expect(within(detail).getByText("聊天对象").nextElementSibling!.textContent!.trim()).toBe("写手"));
  });

  it("a search that matches nothing says so; an empty archive says it has no tasks", async () => {
    renderSettings("/settings?tab=tasks", { list_sessions: pagedSessions([session(1)]) });
    await waitFor(() => expect(document.querySelectorAll(".task-row")).toHaveLength(1));
    expect(screen.queryByTestId("tasks-empty")).toBeNull();
    fireEvent.change(screen.getByLabelText("搜索任务"), { target: { value: "没有这个" } });
    expect(screen.getByTestId("tasks-empty").textContent).toBe("没有与「没有这个」匹配的任务");
  });

  it("the detail names its fields in Chinese and shows times as local text", async () => {
    const all = [session(1)];
    renderSettings("/settings?tab=tasks", {
      list_sessions: pagedSessions(all),
      get_session_detail: okEnv(sessionDetail({ id: all[0].id, state: "completed", created_at: "2026-01-01T00:00:00.123456789Z" }, [{ role: "assistant", content: "好" }])),
    });
    await waitFor(() => expect(document.querySelectorAll(".task-row")).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "查看任务档案" }));
    const detail = await screen.findByTestId("task-detail");
    await within(detail).findByText("好");
    const rows = [...detail.querySelectorAll(".info-row dt")].map((d) => d.textContent);
    expect(rows).toEqual(["任务编号", "状态", "创建时间"]);
    expect(detail.textContent).not.toMatch(/created_at|\.123456789|assistant/);
    expect(detail.textContent).toContain("助手");
  });
});

describe("opening the tab", () => {
  it("opened again, the tab is drawn in the click's own update, ahead of the address, and its first page is asked for once", async () => {
    const all = Array.from({ length: 10 }, (_, i) => session(i));
    const { bridge } = renderSettings("/settings?tab=tasks", { list_sessions: pagedSessions(all) });
    await waitFor(() => expect(document.querySelectorAll(".task-row")).toHaveLength(10));
    fireEvent.click(document.querySelector('.settings-nav [data-tab-id="about"]')!);
    await waitFor(() => expect(document.querySelector(".tasks-section")).toBeNull());
    const reads = sent(bridge, "list_sessions").length;

    // A click as the window delivers it, outside act: React renders a click's own update in the
    // microtask after it, the router's address change later, as a transition.
    const env = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
    const actEnvironment = env.IS_REACT_ACT_ENVIRONMENT;
    env.IS_REACT_ACT_ENVIRONMENT = false;
    try {
      document.querySelector<HTMLElement>('.settings-nav [data-tab-id="tasks"]')!.click();
      await Promise.resolve();
      expect(document.querySelector(".settings-view")!.getAttribute("data-tab")).toBe("tasks");
      expect(document.querySelector(".tasks-section")).toBeTruthy();
      expect(document.querySelector('.settings-nav [aria-current="page"]')!.getAttribute("data-tab-id")).toBe("tasks");
      expect(where()).toBe("/settings?tab=about");
      expect(sent(bridge, "list_sessions").length).toBe(reads + 1);
      await waitFor(() => expect(where()).toBe("/settings?tab=tasks"));
      await waitFor(() => expect(count("总任务")).toBe("10"));
    } finally {
      env.IS_REACT_ACT_ENVIRONMENT = actEnvironment;
    }
    expect(document.querySelectorAll(".task-row")).toHaveLength(10);
    expect(sent(bridge, "list_sessions").length).toBe(reads + 1);
  });

  it("a first page asked for ahead is taken by the listing that follows it at once, and dropped after the next frame", async () => {
    let stored = [session(1)];
    const bridge = scriptBridge({ list_sessions: (a: Record<string, unknown> | undefined) => pagedSessions(stored)(a) });
    const ids = (r: Awaited<ReturnType<typeof listAllSessions>>) => r.data!.map((row) => row.id);

    readFirstSessionPage();
    stored = [session(2)];
    expect(ids(await listAllSessions())).toEqual([session(1).id]);
    expect(sent(bridge, "list_sessions")).toHaveLength(1);

    readFirstSessionPage();
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    stored = [session(3)];
    expect(ids(await listAllSessions())).toEqual([session(3).id]);
    expect(sent(bridge, "list_sessions")).toHaveLength(3);
  });
});
