// Pure pieces of the scheduled-tasks tab: the task form, its checks and bodies, and the card texts.
import { formatDateTime } from "../../shared/format";
import type { ScheduledTaskListItem } from "../../bridge/command_types";

/** A task as the list command gives it: the stored record and its next fire time. */
export type ScheduledTask = ScheduledTaskListItem;

export interface TaskForm {
  title: string;
  cron: string;
  prompt: string;
  enabled: boolean;
}

export interface TaskBody {
  title?: string;
  cron: string;
  prompt: string;
  mode: string;
  enabled: boolean;
}

export const formOfTask = (t: ScheduledTask): TaskForm => ({ title: t.title ?? "", cron: t.cron, prompt: t.prompt, enabled: t.enabled });

export function createProblem(f: TaskForm): string | null {
  return f.cron.trim() && f.prompt.trim() ? null : "Cron 与任务消息不能为空";
}

export function updateProblem(id: string, f: TaskForm): string | null {
  if (!id.trim()) return "任务 ID 不能为空";
  if (!f.cron.trim()) return "Cron 不能为空";
  if (!f.prompt.trim()) return "任务消息不能为空";
  return null;
}

export function taskBody(f: TaskForm): TaskBody {
  const title = f.title.trim();
  return { ...(title ? { title } : {}), cron: f.cron.trim(), prompt: f.prompt.trim(), mode: "chat", enabled: f.enabled };
}

export function runStatusText(status: string | null | undefined): string {
  switch (status) {
    case "running":
      return "执行中";
    case "success":
      return "最近执行成功";
    case "error":
      return "最近执行失败";
    default:
      return "尚未执行";
  }
}

/** A stored time as the page shows times; "--" when absent, the text itself when unreadable. */
export function localTime(text: string | null | undefined): string {
  if (!text) return "--";
  return formatDateTime(text, text);
}

/** The card's next-run line: the back end counts it by the scheduler's own rules. */
export function nextRunText(t: Pick<ScheduledTask, "enabled" | "next_run_at">): string {
  if (!t.enabled) return "已停用，不会自动执行";
  if (!t.next_run_at) return "无（表达式不会触发）";
  return localTime(t.next_run_at);
}

export const newestFirst = (tasks: readonly ScheduledTask[]) =>
  [...tasks].sort((a, b) => (b.updated_at ?? "").localeCompare(a.updated_at ?? ""));

export function runResultText(r: { success: boolean; session_id?: string | null; error?: string | null }): { ok: boolean; text: string } {
  if (r.success) return { ok: true, text: r.session_id ? `已执行一次，结果已写入会话 ${r.session_id.slice(0, 12)}` : "已执行一次" };
  return { ok: false, text: r.error || "执行失败" };
}
