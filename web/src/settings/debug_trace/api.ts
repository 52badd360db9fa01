// The debug trace tab's one road to the back end (the per-session trace reads live in the shell's commands).
import { invoke } from "../../bridge/ipc";
import type { DebugTraceStats, TraceSessionItem } from "../../bridge/command_types";

export type TraceStats = DebugTraceStats;
export type TraceSession = TraceSessionItem;

export const listDebugTraceSessions = () => invoke("list_debug_trace_sessions_cmd", {});
export const getDebugTraceStats = () => invoke("get_debug_trace_stats_cmd", {});
export const cleanupDebugTraces = () => invoke("cleanup_debug_traces_cmd", {});
