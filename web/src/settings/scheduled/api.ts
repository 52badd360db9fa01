// The scheduled-tasks tab's one road to the back end.
import { invoke, type ApiResponse } from "../../bridge/ipc";
import type { ScheduledTask, TaskBody } from "./forms";

export interface RunResult {
  success: boolean;
  session_id?: string | null;
  error?: string | null;
}

export const listScheduledTasks = (): Promise<ApiResponse<ScheduledTask[]>> => invoke<ScheduledTask[]>("list_scheduled_tasks_cmd");
export const createScheduledTask = (req: TaskBody): Promise<ApiResponse<ScheduledTask>> => invoke<ScheduledTask>("create_scheduled_task_cmd", { req });
export const updateScheduledTask = (req: TaskBody & { id: string }): Promise<ApiResponse<ScheduledTask>> =>
  invoke<ScheduledTask>("update_scheduled_task_cmd", { req });
export const deleteScheduledTask = (taskId: string): Promise<ApiResponse<unknown>> => invoke("delete_scheduled_task_cmd", { taskId });
export const runScheduledTaskNow = (taskId: string): Promise<ApiResponse<RunResult>> => invoke<RunResult>("run_scheduled_task_now_cmd", { taskId });
