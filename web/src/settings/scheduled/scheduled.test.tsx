import { fireEvent, screen, within } from "@testing-library/react";
import type { ScheduledTaskListItem } from "../../bridge/command_types";
import { afterEach, describe, expect, it, vi } from "vitest";
import { manualClock, okEnv, renderSettings, sent, tick } from "../../test/settings_rig";
import { scheduledTaskRow } from "../../test/fixtures";
import { cronOf, describeCron, DEFAULT_CRON_STATE, stateOf } from "./cron";
import { localTime, runResultText, taskBody } from "./forms";

const task = (extra: Partial<ScheduledTaskListItem> = {}) =>
  scheduledTaskRow({
    id: "t1",
    title: "站会",
    cron: "0 9 * * 1-5",
    prompt: "总结昨天",
    mode: "chat",
    enabled: true,
    updated_at: "2026-01-01T00:00:00Z",
    last_run_status: null,
    ...extra,
  });

describe("cron editor model", () => {
  it.each([
    ["30 8 * * 1-5", { kind: "workdays", hour: 8, minute: 30 }, "每个工作日 08:30"],
    ["0 9 * * 7", { kind: "weekly", weekday: 0, hour: 9 }, "每周日 09:00"],
    ["0 9 * * 3", { kind: "weekly", weekday: 3 }, "每周三 09:00"],
    ["5 7 * * *", { kind: "daily", hour: 7, minute: 5 }, "每天 07:05"],
    ["15 */3 * * *", { kind: "hourly", interval: 3, minute: 15 }, "每 3 小时的第 15 分钟"],
    ["0 * * * *", { kind: "hourly", interval: 1 }, "每小时的第 00 分钟"],
    ["0 0 9 31 * *", { kind: "monthly", day: 31, hour: 9, minute: 0 }, "每月 31 日 09:00"],
    ["0 0 1 1 *", { kind: "custom" }, null],
    ["1 0 9 * * *", { kind: "custom" }, null],
    ["60 9 * * *", { kind: "custom" }, null],
    ["0 9 * *", { kind: "custom" }, "自定义 Cron 表达式"],
    ["", { kind: "custom", custom: "" }, "请输入 Cron 表达式"],
  ])("%j opens as %j", (expr, state, description) => {
    expect(stateOf(expr)).toMatchObject(state);
    if (description) expect(describeCron(expr)).toBe(description);
  });

  it("a custom expression is described in Chinese by the cron library", () => {
    const text = describeCron("0 0 1 1 *");
    expect(text).toMatch(/[\u4e00-\u9fff]/);
    expect(text).toContain("00:00");
    expect(text).not.toBe("自定义 Cron 表达式");
  });

  it.each([
    [{ kind: "monthly", day: 31, hour: 9, minute: 0 }, "0 9 31 * *"],
    [{ kind: "monthly", day: 40, hour: 30, minute: -3 }, "0 23 31 * *"],
    [{ kind: "weekly", weekday: 6, hour: 7.9, minute: 5 }, "5 7 * * 6"],
    [{ kind: "hourly", interval: 1, minute: 15 }, "15 * * * *"],
    [{ kind: "hourly", interval: 4, minute: 0 }, "0 */4 * * *"],
  ] as const)("%j produces %s", (state, expr) => {
    expect(cronOf({ ...DEFAULT_CRON_STATE, ...state })).toBe(expr);
  });

  it("bodies and card texts", () => {
    expect(taskBody({ title: "  ", cron: " 0 9 * * * ", prompt: " p ", enabled: false })).toEqual({ cron: "0 9 * * *", prompt: "p", mode: "chat", enabled: false });
    expect(runResultText({ success: true, session_id: "abcdefghijklmnop" }).text).toBe("已执行一次，结果已写入会话 abcdefghijkl");
    expect(runResultText({ success: true }).text).toBe("已执行一次");
    expect(runResultText({ success: false, error: null }).text).toBe("执行失败");
    expect(localTime(null)).toBe("--");
    expect(localTime("不是时间")).toBe("不是时间");
  });
});

describe("scheduled tasks tab", () => {
  afterEach(() => vi.useRealTimers());

  it("creating with a blank prompt shows the form error and sends nothing", async () => {
    const { bridge } = renderSettings("/settings?tab=scheduled-tasks", { list_scheduled_tasks_cmd: okEnv([]) });
    const form = await screen.findByTestId("new-scheduled-task");
    fireEvent.change(within(form).getByLabelText("任务消息"), { target: { value: "   " } });
    fireEvent.click(within(form).getByRole("button", { name: "新增任务" }));
    expect(await within(form).findByText("Cron 与任务消息不能为空")).toBeTruthy();
    expect(sent(bridge, "create_scheduled_task_cmd")).toHaveLength(0);
  });

  it("a monthly choice on the new form is sent as its expression", async () => {
    const { bridge } = renderSettings("/settings?tab=scheduled-tasks", { list_scheduled_tasks_cmd: okEnv([]), create_scheduled_task_cmd: okEnv(task()) });
    const form = await screen.findByTestId("new-scheduled-task");
    fireEvent.change(within(form).getByLabelText("计划类型"), { target: { value: "monthly" } });
    fireEvent.change(within(form).getByLabelText("日期"), { target: { value: "31" } });
    expect(within(form).getByTestId("new-task-describe").textContent).toContain("每月 31 日 09:00");
    fireEvent.change(within(form).getByLabelText("任务消息"), { target: { value: " 月报 " } });
    fireEvent.click(within(form).getByRole("button", { name: "新增任务" }));
    await screen.findByText("定时任务已创建");
    expect(sent(bridge, "create_scheduled_task_cmd")[0].args).toEqual({ req: { cron: "0 9 31 * *", prompt: "月报", mode: "chat", enabled: true } });
  });

  it("a running task shows its button busy and the list reloads every 3 s until it is not", async () => {
    let status = "success";
    const { bridge } = renderSettings("/settings?tab=scheduled-tasks", {
      list_scheduled_tasks_cmd: () => okEnv([task({ last_run_status: status, running_since: "2026-01-01T00:00:00Z" })]),
      update_scheduled_task_cmd: okEnv(task()),
    });
    const card = await screen.findByTestId("scheduled-task");
    manualClock();
    // The next load (after a save) reports the task running.
    status = "running";
    fireEvent.click(within(card).getByRole("button", { name: "保存" }));
    await tick(0);
    await tick(0);
    expect(within(card).getByRole("button", { name: "执行中..." }).hasAttribute("disabled")).toBe(true);
    const count = () => sent(bridge, "list_scheduled_tasks_cmd").length;
    const before = count();
    await tick(2990);
    expect(count()).toBe(before);
    await tick(10);
    expect(count()).toBe(before + 1);
    status = "success";
    await tick(3000);
    expect(count()).toBe(before + 2);
    expect(within(card).getByTestId("run-status").textContent).toBe("最近执行成功");
    await tick(9000);
    expect(count()).toBe(before + 2);
  });

  it("each card shows the back end's next run, or why there is none, and follows the switch", async () => {
    let enabled = true;
    const next = "2026-03-02T08:00:00+00:00";
    renderSettings("/settings?tab=scheduled-tasks", {
      list_scheduled_tasks_cmd: () =>
        okEnv([
          task({ id: "a", updated_at: "2026-01-03T00:00:00Z", enabled, next_run_at: enabled ? next : null }),
          task({ id: "b", updated_at: "2026-01-02T00:00:00Z", enabled: false, next_run_at: null }),
          task({ id: "c", updated_at: "2026-01-01T00:00:00Z", cron: "0 0 0 31 2 *", next_run_at: null }),
        ]),
      update_scheduled_task_cmd: (a: unknown) => {
        enabled = (a as { req: { enabled: boolean } }).req.enabled;
        return okEnv(null);
      },
    });
    await screen.findAllByTestId("scheduled-task");
    const lines = () => screen.getAllByTestId("next-run").map((n) => n.textContent);
    expect(lines()).toEqual([`下次执行：${localTime(next)}`, "下次执行：已停用，不会自动执行", "下次执行：无（表达式不会触发）"]);
    expect(localTime(next)).not.toBe(next);
    fireEvent.click(screen.getByRole("switch", { name: "task-a-启用" }));
    await vi.waitFor(() => expect(lines()[0]).toBe("下次执行：已停用，不会自动执行"));
  });

  it("a card saves its own edited form; run now shows the session", async () => {
    const { bridge } = renderSettings("/settings?tab=scheduled-tasks", {
      list_scheduled_tasks_cmd: okEnv([task()]),
      update_scheduled_task_cmd: okEnv(task()),
      run_scheduled_task_now_cmd: okEnv({ task_id: "t1", success: true, session_id: "sess-1234567890abc", error: null }),
    });
    const card = await screen.findByTestId("scheduled-task");
    expect(within(card).getByLabelText("计划类型")).toHaveProperty("value", "workdays");
    fireEvent.change(within(card).getByLabelText("任务消息"), { target: { value: "新的消息" } });
    fireEvent.click(within(card).getByRole("button", { name: "保存" }));
    await screen.findByText("定时任务已更新");
    expect(sent(bridge, "update_scheduled_task_cmd")[0].args).toEqual({
      req: { id: "t1", title: "站会", cron: "0 9 * * 1-5", prompt: "新的消息", mode: "chat", enabled: true },
    });
    fireEvent.click(within(card).getByRole("button", { name: "立即执行一次" }));
    expect(await within(card).findByText("已执行一次，结果已写入会话 sess-1234567")).toBeTruthy();
    expect(sent(bridge, "run_scheduled_task_now_cmd")[0].args).toEqual({ taskId: "t1" });
  });

  it.each([
    // stored state, the update's answer, what is sent, the notice, the badge and switch after
    [true, okEnv(null), false, "定时任务已停用", "已停用", "false"],
    [false, okEnv(null), true, "定时任务已启用", "启用中", "true"],
    [true, { ok: false, data: null, error: "写入 scheduled_tasks.toml 失败" }, false, "写入 scheduled_tasks.toml 失败", "启用中", "true"],
  ] as const)("the switch of a task stored enabled=%s stores its state at once (answer %j)", async (stored, answer, enabled, notice, badge, after) => {
    let now = stored;
    const { bridge } = renderSettings("/settings?tab=scheduled-tasks", {
      list_scheduled_tasks_cmd: () => okEnv([task({ enabled: now })]),
      update_scheduled_task_cmd: (a: unknown) => {
        if (answer.ok) now = (a as { req: { enabled: boolean } }).req.enabled;
        return answer;
      },
    });
    const card = await screen.findByTestId("scheduled-task");
    // An unsaved edit of the message stays in the form and is not sent with the switch.
    fireEvent.change(within(card).getByLabelText("任务消息"), { target: { value: "还没保存的消息" } });
    fireEvent.click(within(card).getByRole("switch", { name: "task-t1-启用" }));
    expect(await screen.findByText(notice)).toBeTruthy();
    expect(sent(bridge, "update_scheduled_task_cmd").map((c) => c.args)).toEqual([
      { req: { id: "t1", title: "站会", cron: "0 9 * * 1-5", prompt: "总结昨天", mode: "chat", enabled } },
    ]);
    await vi.waitFor(() => expect(within(card).getByText(badge)).toBeTruthy());
    expect(within(card).getByRole("switch", { name: "task-t1-启用" }).getAttribute("aria-checked")).toBe(after);
    expect((within(card).getByLabelText("任务消息") as HTMLTextAreaElement).value).toBe("还没保存的消息");
  });
});
