// The scheduled-tasks tab's one road to the back end.
import { invoke, type AnswerOf } from "../../bridge/ipc";
import type { TaskBody } from "./forms";

export type RunResult = AnswerOf<"run_scheduled_task_now_cmd">;

export const listScheduledTasks = () => invoke("list_scheduled_tasks_cmd");
export const createScheduledTask = (req: TaskBody) => invoke("create_scheduled_task_cmd", { req });
export const updateScheduledTask = (req: TaskBody & { id: string }) => invoke("update_scheduled_task_cmd", { req });
export const deleteScheduledTask = (taskId: string) => invoke("delete_scheduled_task_cmd", { taskId });
export const runScheduledTaskNow = (taskId: string) => invoke("run_scheduled_task_now_cmd", { taskId });
