// The ordered parts of an assistant message and the rules by which tool-call events change them.
// Every function returns the input unchanged (the same array and records) when nothing changes.
import type { RejectedReason, Segment, ToolCallRecord, ToolCallStatus, ToolResult } from "./types";

export const GENERIC_TOOL_NAME = "tool_call";

export function placeholderArguments(callId: string): string {
  return JSON.stringify({ call_id: callId });
}

/** Empty, "{}", or an object whose only key is `call_id` holding this call's id. */
export function isPlaceholderArguments(args: string | undefined | null, callId: string): boolean {
  const t = (args ?? "").trim();
  if (t === "" || t === "{}") return true;
  try {
    const v = JSON.parse(t);
    if (!v || typeof v !== "object" || Array.isArray(v)) return false;
    const keys = Object.keys(v);
    return keys.length === 1 && keys[0] === "call_id" && v.call_id === callId;
  } catch {
    return false;
  }
}

export function toolSegmentId(requestId: string, callId: string): string {
  return `tool-call-${requestId}-${callId}`;
}

export function segmentsText(segments: readonly Segment[] | undefined): string {
  if (!segments) return "";
  let out = "";
  for (const s of segments) if (s.type === "text") out += s.content;
  return out;
}

/** Text joins the last segment when that is text; otherwise a new text segment starts. */
export function appendText(segments: readonly Segment[], text: string): Segment[] {
  if (!text) return segments as Segment[];
  const last = segments[segments.length - 1];
  if (last && last.type === "text") {
    return [...segments.slice(0, -1), { ...last, content: last.content + text }];
  }
  return [...segments, { segmentId: `text-${segments.length}-${Date.now().toString(36)}`, type: "text", content: text }];
}

export interface ToolCallPatch {
  name?: string | null;
  arguments?: string | null;
  requiresApproval?: boolean;
  approvalReason?: string;
  status?: ToolCallStatus;
  result?: ToolResult;
  collapsed?: boolean;
  rejectedReason?: RejectedReason;
  rejectedTimeoutSecs?: number;
}

const isFinal = (s: ToolCallStatus) => s === "done" || s === "rejected";
const usableName = (n: string | null | undefined): n is string => !!n && n !== GENERIC_TOOL_NAME;

function applyPatch(record: ToolCallRecord, patch: ToolCallPatch): ToolCallRecord {
  const next: ToolCallRecord = { ...record };
  let changed = false;
  if ((!record.name || record.name === GENERIC_TOOL_NAME) && usableName(patch.name)) {
    next.name = patch.name;
    changed = true;
  }
  if (
    patch.arguments != null &&
    isPlaceholderArguments(record.arguments, record.callId) &&
    !isPlaceholderArguments(patch.arguments, record.callId)
  ) {
    next.arguments = patch.arguments;
    changed = true;
  }
  if (patch.requiresApproval !== undefined && patch.requiresApproval !== record.requiresApproval) {
    next.requiresApproval = patch.requiresApproval;
    changed = true;
  }
  if (patch.approvalReason !== undefined && patch.approvalReason !== record.approvalReason) {
    next.approvalReason = patch.approvalReason;
    changed = true;
  }
  if (patch.status !== undefined && !isFinal(record.status)) {
    const reasonChanged =
      patch.rejectedReason !== record.rejectedReason || patch.rejectedTimeoutSecs !== record.rejectedTimeoutSecs;
    if (patch.status !== record.status || reasonChanged || patch.result !== undefined) {
      next.status = patch.status;
      delete next.rejectedReason;
      delete next.rejectedTimeoutSecs;
      if (patch.rejectedReason) next.rejectedReason = patch.rejectedReason;
      if (patch.rejectedTimeoutSecs !== undefined) next.rejectedTimeoutSecs = patch.rejectedTimeoutSecs;
      if (patch.result !== undefined) next.result = patch.result;
      if (patch.collapsed !== undefined) next.collapsed = patch.collapsed;
      changed = true;
    }
  }
  return changed ? next : record;
}

/**
 * Applies one event to the record of (requestId, callId); the first event for a call adds its record
 * at the end of the segments.
 */
export function upsertToolCall(
  segments: readonly Segment[],
  requestId: string,
  callId: string,
  patch: ToolCallPatch,
): Segment[] {
  const segmentId = toolSegmentId(requestId, callId);
  const index = segments.findIndex((s) => s.segmentId === segmentId);
  if (index < 0) {
    const record: ToolCallRecord = {
      requestId,
      callId,
      name: usableName(patch.name) ? patch.name : GENERIC_TOOL_NAME,
      arguments: patch.arguments && !isPlaceholderArguments(patch.arguments, callId) ? patch.arguments : placeholderArguments(callId),
      status: patch.status ?? "pending",
      requiresApproval: patch.requiresApproval ?? false,
      collapsed: patch.collapsed ?? false,
    };
    if (patch.approvalReason) record.approvalReason = patch.approvalReason;
    if (patch.rejectedReason) record.rejectedReason = patch.rejectedReason;
    if (patch.rejectedTimeoutSecs !== undefined) record.rejectedTimeoutSecs = patch.rejectedTimeoutSecs;
    if (patch.result) record.result = patch.result;
    return [...segments, { segmentId, type: "tool-call", toolCall: record }];
  }
  const seg = segments[index];
  if (seg.type !== "tool-call") return segments as Segment[];
  const updated = applyPatch(seg.toolCall, patch);
  if (updated === seg.toolCall) return segments as Segment[];
  const out = [...segments];
  out[index] = { ...seg, toolCall: updated };
  return out;
}

/** Flips the fold of one card (the user's toggle); no status rule applies. */
export function toggleToolCollapsed(segments: readonly Segment[], segmentId: string): Segment[] {
  return segments.map((s) =>
    s.segmentId === segmentId && s.type === "tool-call" ? { ...s, toolCall: { ...s.toolCall, collapsed: !s.toolCall.collapsed } } : s,
  );
}

/** Every pending or executing call becomes rejected with reason "cancelled". */
export function cancelOpenToolCalls(segments: readonly Segment[]): Segment[] {
  let changed = false;
  const out = segments.map((s) => {
    if (s.type !== "tool-call" || isFinal(s.toolCall.status)) return s;
    changed = true;
    const { rejectedTimeoutSecs: _t, ...rest } = s.toolCall;
    return { ...s, toolCall: { ...rest, status: "rejected" as const, rejectedReason: "cancelled" as const } };
  });
  return changed ? out : (segments as Segment[]);
}

export function findToolCall(segments: readonly Segment[] | undefined, requestId: string, callId: string): ToolCallRecord | null {
  const seg = segments?.find((s) => s.segmentId === toolSegmentId(requestId, callId));
  return seg && seg.type === "tool-call" ? seg.toolCall : null;
}

export type RenderBlock =
  | { kind: "text"; segment: Extract<Segment, { type: "text" }> }
  | { kind: "tool"; segment: Extract<Segment, { type: "tool-call" }> }
  | { kind: "group"; id: string; segments: Extract<Segment, { type: "tool-call" }>[] };

/** Text segments alone; two or more consecutive tool calls form a group. */
export function renderBlocks(segments: readonly Segment[]): RenderBlock[] {
  const out: RenderBlock[] = [];
  let run: Extract<Segment, { type: "tool-call" }>[] = [];
  const flush = () => {
    if (run.length === 1) out.push({ kind: "tool", segment: run[0] });
    else if (run.length > 1) out.push({ kind: "group", id: run[0].segmentId, segments: run });
    run = [];
  };
  for (const s of segments) {
    if (s.type === "tool-call") run.push(s);
    else {
      flush();
      out.push({ kind: "text", segment: s });
    }
  }
  flush();
  return out;
}

/** "待审批 a · 执行中 b · 已完成 c · 已拒绝 d" without the zero parts; "准备执行" when all are zero. */
export function groupSummary(records: readonly ToolCallRecord[]): string {
  const count = (s: ToolCallStatus) => records.filter((r) => r.status === s).length;
  const parts: string[] = [];
  const add = (label: string, n: number) => n > 0 && parts.push(`${label} ${n}`);
  add("待审批", count("pending"));
  add("执行中", count("executing"));
  add("已完成", count("done"));
  add("已拒绝", count("rejected"));
  return parts.length ? parts.join(" · ") : "准备执行";
}
