import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { VexaloInfo } from "../../bridge/command_types";
import { PAGE_EVENTS } from "../../page_state/events";
import { okEnv, renderSettings, sent } from "../../test/settings_rig";

const info: VexaloInfo = {
  vexalo_dir: "/home/u/.vexalo/work",
  exists: true,
  settings_configured: false,
  sessions_count: 3,
  memory_count: 2,
  database: { schema_version: 4, db_size_bytes: 150000, app_events: 9, remote_chat_logs: 1, memory_entries: 2, pricing_rules: 0, usage_events: 0 },
  // No error log file yet: the back end answers its name empty.
  logging: { retention_days: 14, current_log_file: "/l/a.log", current_error_log_file: "", log_dir: "/l", error_log_dir: "/l", instance_id: "i1" },
};

const MAINTENANCE_IDS = ["clear_memory", "clear_sessions", "clear_model_configs", "reset_all"];
const action = (id: string) => document.querySelector(`[data-action="${id}"] button`) as HTMLButtonElement;

describe("data maintenance", () => {
  it("shows the information rows with the formatted database size", async () => {
    renderSettings("/settings?tab=storage", { get_vexalo_info: okEnv(info) });
    await screen.findByText("/home/u/.vexalo/work");
    const rows = [...document.querySelectorAll(".info-row")].map((r) => r.textContent);
    expect(rows).toEqual([
      "数据目录/home/u/.vexalo/work",
      "目录状态已创建",
      "设置已配置否",
      "任务数3",
      "结构化记忆数2",
      "数据库 schema4",
      "数据库大小146 KB",
      "应用事件数9",
      "远程对话日志数1",
      "日志保留天数14",
      "当前日志文件/l/a.log",
    ]);
  });

  it('reset: "立即重置" runs the reset, shows its notice, announces "cleared" and forgets the page storage', async () => {
    localStorage.setItem("vexalo.chat.first_entry_approval_setup.v1", "1");
    localStorage.setItem("vexalo.chat.first_entry_warning_ack.v2", "1");
    sessionStorage.setItem("vexalo.chat.first_entry_warning_session_ack.v1", "1");
    const lifecycle = vi.fn();
    window.addEventListener(PAGE_EVENTS.sessionLifecycle, lifecycle);
    const { bridge } = renderSettings("/settings?tab=storage", { get_vexalo_info: okEnv(info) });
    await screen.findByText("/home/u/.vexalo/work");
    fireEvent.click(action("reset_all"));
    const dialog = screen.getByRole("alertdialog");
    expect(within(dialog).getByText("确认重置全部配置")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "立即重置" }));
    await screen.findByText("已重置全部配置，应用即将自动重启");
    expect(sent(bridge, "reset_all_config_cmd")).toHaveLength(1);
    expect(lifecycle.mock.calls.map((c) => (c[0] as CustomEvent).detail)).toEqual([{ type: "cleared" }]);
    await waitFor(() => expect(sent(bridge, "get_vexalo_info")).toHaveLength(2));
    expect(localStorage.getItem("vexalo.chat.first_entry_approval_setup.v1")).toBeNull();
    expect(localStorage.getItem("vexalo.chat.first_entry_warning_ack.v2")).toBeNull();
    expect(sessionStorage.length).toBe(0);
    window.removeEventListener(PAGE_EVENTS.sessionLifecycle, lifecycle);
  });

  it("a failed reset keeps the page storage", async () => {
    localStorage.setItem("vexalo.chat.first_entry_approval_setup.v1", "1");
    renderSettings("/settings?tab=storage", {
      get_vexalo_info: okEnv(info),
      reset_all_config_cmd: { ok: false, data: null, error: "重置失败: x" },
    });
    await screen.findByText("/home/u/.vexalo/work");
    fireEvent.click(action("reset_all"));
    fireEvent.click(screen.getByRole("button", { name: "立即重置" }));
    await screen.findByText("重置失败: x");
    expect(localStorage.getItem("vexalo.chat.first_entry_approval_setup.v1")).toBe("1");
    localStorage.clear();
  });

  it("a cancelled confirmation runs nothing; a failure shows the fallback and announces nothing", async () => {
    const lifecycle = vi.fn();
    window.addEventListener(PAGE_EVENTS.sessionLifecycle, lifecycle);
    const { bridge } = renderSettings("/settings?tab=storage", {
      get_vexalo_info: okEnv(info),
      clear_history_sessions_cmd: { ok: false, data: null, error: null },
    });
    await screen.findByText("/home/u/.vexalo/work");
    fireEvent.click(action("clear_sessions"));
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    expect(sent(bridge, "clear_history_sessions_cmd")).toHaveLength(0);
    fireEvent.click(action("clear_sessions"));
    fireEvent.click(screen.getByRole("button", { name: "确认清空" }));
    await screen.findByText("清空历史会话失败");
    expect(lifecycle).not.toHaveBeenCalled();
    window.removeEventListener(PAGE_EVENTS.sessionLifecycle, lifecycle);
  });

  it.each(MAINTENANCE_IDS)("%s: the confirmation starts on 取消 and Escape cancels it", async (id) => {
    const { bridge } = renderSettings("/settings?tab=storage", { get_vexalo_info: okEnv(info) });
    await screen.findByText("/home/u/.vexalo/work");
    fireEvent.click(action(id));
    const dialog = screen.getByRole("alertdialog");
    expect(document.activeElement).toBe(within(dialog).getByRole("button", { name: "取消" }));
    fireEvent.keyDown(window, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    const commands = ["clear_memory_data_cmd", "clear_history_sessions_cmd", "clear_model_configs_cmd", "reset_all_config_cmd"];
    expect(commands.flatMap((c) => sent(bridge, c))).toEqual([]);
  });
});
