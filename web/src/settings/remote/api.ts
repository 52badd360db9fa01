// The remote relay tab's one road to the back end: one command set per platform.
import { invoke } from "../../bridge/ipc";
import type { OnboardRequest } from "../../bridge/command_types";
import type { Platform } from "./relay";

const C = {
  feishu: {
    config: "get_feishu_websocket_config",
    state: "get_feishu_remote_relay_status",
    logs: "list_feishu_remote_logs",
    onboard: "onboard_feishu_websocket_cmd",
    start: "start_feishu_remote_relay_cmd",
    stop: "stop_feishu_remote_relay_cmd",
    cleanup: "cleanup_feishu_remote_logs",
  },
  dingtalk: {
    config: "get_dingtalk_stream_config",
    state: "get_dingtalk_remote_relay_status",
    logs: "list_dingtalk_remote_logs",
    onboard: "onboard_dingtalk_stream_cmd",
    start: "start_dingtalk_remote_relay_cmd",
    stop: "stop_dingtalk_remote_relay_cmd",
    cleanup: "cleanup_dingtalk_remote_logs",
  },
} as const;

export const getConfig = (p: Platform) => invoke(C[p].config);
export const getState = (p: Platform) => invoke(C[p].state);
export const listLogs = (p: Platform, cursor: number, limit: number, platform?: Platform) =>
  invoke(C[p].logs, { req: { limit, cursor, ...(platform ? { platform } : {}) } });
/** The body the onboarding form builds; the back end reads it as an OnboardRequest. */
export const onboard = (p: Platform, req: Record<string, unknown>) => invoke(C[p].onboard, { req: req as OnboardRequest });
export const start = (p: Platform) => invoke(C[p].start, { req: { mode: "agent" } });
export const stop = (p: Platform) => invoke(C[p].stop);
export const cleanupLogs = (p: Platform, keepDays?: number) =>
  invoke(C[p].cleanup, { req: keepDays === undefined ? {} : { keep_days: keepDays } });
