// The debug trace tab's one road to the back end (the per-session trace reads live in the shell's commands).
import { invoke, type ApiResponse } from "../../bridge/ipc";

export interface TraceStats {
  session_count: number;
  total_traces: number;
  total_size_bytes: number;
}

export interface TraceSession {
  session_id: string;
  trace_count: number;
  latest_modified_at: string;
}

export const listDebugTraceSessions = (): Promise<ApiResponse<TraceSession[]>> => invoke<TraceSession[]>("list_debug_trace_sessions_cmd", {});
export const getDebugTraceStats = (): Promise<ApiResponse<TraceStats>> => invoke<TraceStats>("get_debug_trace_stats_cmd", {});
export const cleanupDebugTraces = (): Promise<ApiResponse<unknown>> => invoke("cleanup_debug_traces_cmd", {});
