// Stored sessions as the view shows them: converting stored messages (with their tool-call
// segments) into bubbles, and the history that a turn sends to the model.
import { uuidV4 } from "../shared/uuid";
import { messageId } from "./ids";
import { codePointCount } from "./markdown";
import { placeholderArguments, segmentsText, appendText } from "./segments";
import { TEXTS } from "./sessions_store";
import type { ChatMessage, HistoryEntry, PetSubTool, PetSubToolApproval, RejectedReason, Segment, SendJob, ToolCallRecord, ToolCallStatus } from "./types";

export const INTERRUPTED_TOOL_TEXT = "工具执行被中断（应用关闭或进程异常终止）";
export const SUMMARY_PREFIX = "以下是之前对话的摘要：";

export interface StoredMessage {
  role?: unknown;
  content?: unknown;
  timestamp?: unknown;
  model?: unknown;
  model_name?: unknown;
  model_id?: unknown;
  usage_prompt_tokens?: unknown;
  usage_completion_tokens?: unknown;
  segments?: unknown;
  /** Set on the stored reply of a turn that failed (model error, no model, cut-off run). */
  failed?: unknown;
  /** Where an incoming message came from: "heartbeat" for a character's proactive prompt. */
  source?: unknown;
}

const isFailedReply = (m: StoredMessage): boolean => m.role === "assistant" && m.failed === true;

export interface ContextCompressionInfo {
  summary?: string;
  compressed_up_to_message_index?: number;
  compressed_at?: string;
  total_compressed_prompt_tokens?: number | null;
  total_compressed_completion_tokens?: number | null;
}

export interface SessionDetail {
  info?: {
    context_compression?: ContextCompressionInfo | null;
    parent_session_id?: string | null;
    unlisted_sender?: boolean | null;
    source_platform?: string | null;
  } | null;
  messages?: StoredMessage[];
  messages_truncated?: boolean;
  omitted_message_count?: number;
}

export function messageText(content: unknown): string {
  if (typeof content === "string") return content;
  if (content === undefined || content === null) return "";
  try {
    return JSON.stringify(content);
  } catch {
    return String(content);
  }
}

function timeOf(v: unknown): number {
  if (typeof v === "number" && Number.isFinite(v)) return v;
  if (typeof v === "string") {
    const t = Date.parse(v);
    if (Number.isFinite(t)) return t;
  }
  return Date.now();
}

const count = (v: unknown): number | undefined =>
  typeof v === "number" && Number.isFinite(v) && v >= 0 ? Math.floor(v) : undefined;

const STATUSES: readonly ToolCallStatus[] = ["done", "rejected", "executing", "pending"];
const REASONS: readonly RejectedReason[] = ["timeout", "cancelled", "user_rejected"];

const APPROVALS: readonly PetSubToolApproval[] = ["approved", "user_rejected", "timeout", "cancelled"];

/** A pet's stored sub-tool calls; one still running when the turn ended counts as interrupted. */
export function restorePetTools(raw: unknown): PetSubTool[] {
  if (!Array.isArray(raw)) return [];
  const out: PetSubTool[] = [];
  for (const item of raw) {
    if (!item || typeof item !== "object") continue;
    const t = item as Record<string, unknown>;
    if (typeof t.toolName !== "string" || !t.toolName) continue;
    const args = t.toolArguments;
    const tool: PetSubTool = {
      toolCallId: typeof t.toolCallId === "string" && t.toolCallId ? t.toolCallId : `pet-tool-${out.length + 1}`,
      toolName: t.toolName,
      toolArguments: typeof args === "string" ? args : JSON.stringify(args ?? {}),
      status: "done",
      requiresApproval: t.requiresApproval === true,
    };
    if (APPROVALS.includes(t.approval as PetSubToolApproval)) tool.approval = t.approval as PetSubToolApproval;
    if (t.status === "done" && typeof t.success === "boolean") {
      tool.success = t.success;
      tool.output = typeof t.output === "string" ? t.output : "";
      tool.error = typeof t.error === "string" ? t.error : null;
    } else {
      tool.success = false;
      tool.output = "";
      tool.error = INTERRUPTED_TOOL_TEXT;
    }
    out.push(tool);
  }
  return out;
}

function restoreToolCall(raw: unknown): ToolCallRecord | null {
  if (!raw || typeof raw !== "object") return null;
  const t = raw as Record<string, unknown>;
  if (typeof t.requestId !== "string" || !t.requestId || typeof t.callId !== "string" || !t.callId) return null;
  const status = STATUSES.includes(t.status as ToolCallStatus) ? (t.status as ToolCallStatus) : "pending";
  const record: ToolCallRecord = {
    requestId: t.requestId,
    callId: t.callId,
    name: typeof t.name === "string" && t.name ? t.name : "tool_call",
    arguments: typeof t.arguments === "string" ? t.arguments : placeholderArguments(t.callId),
    status,
    requiresApproval: t.requiresApproval === true,
    collapsed: typeof t.collapsed === "boolean" ? t.collapsed : status === "done",
  };
  if (REASONS.includes(t.rejectedReason as RejectedReason)) record.rejectedReason = t.rejectedReason as RejectedReason;
  if (typeof t.rejectedTimeoutSecs === "number" && t.rejectedTimeoutSecs > 0) record.rejectedTimeoutSecs = Math.round(t.rejectedTimeoutSecs);
  const r = t.result as Record<string, unknown> | undefined;
  if (r && typeof r === "object" && typeof r.success === "boolean" && typeof r.output === "string") {
    record.result = { success: r.success, output: r.output, error: typeof r.error === "string" ? r.error : null };
  }
  const petTools = restorePetTools(t.petTools);
  if (petTools.length > 0) record.petTools = petTools;
  // A call neither finished nor rejected without a result belonged to a turn that never ended.
  if (record.status !== "done" && record.status !== "rejected" && !record.result) {
    record.status = "done";
    record.collapsed = true;
    record.result = { success: false, output: "", error: INTERRUPTED_TOOL_TEXT };
  }
  return record;
}

export function restoreSegments(raw: unknown): Segment[] {
  if (!Array.isArray(raw)) return [];
  const out: Segment[] = [];
  for (const s of raw) {
    if (!s || typeof s !== "object") continue;
    const seg = s as Record<string, unknown>;
    if (typeof seg.segmentId !== "string" || !seg.segmentId) continue;
    if (seg.type === "text") {
      out.push({ segmentId: seg.segmentId, type: "text", content: typeof seg.content === "string" ? seg.content : "" });
    } else if (seg.type === "tool-call") {
      const tc = restoreToolCall(seg.toolCall);
      if (tc) out.push({ segmentId: seg.segmentId, type: "tool-call", toolCall: tc });
    }
  }
  return out;
}

const ATTACHMENTS_MARK = "\n\n附件：\n";

/** A stored user text split back into what was typed and the attached paths ("• <path>" lines). */
export function splitStoredAttachments(text: string): { content: string; attachments: string[] } {
  const at = text.lastIndexOf(ATTACHMENTS_MARK);
  if (at < 0) return { content: text, attachments: [] };
  const lines = text.slice(at + ATTACHMENTS_MARK.length).split("\n");
  if (lines.length === 0 || !lines.every((l) => l.startsWith("• ") && l.length > 2)) return { content: text, attachments: [] };
  return { content: text.slice(0, at), attachments: lines.map((l) => l.slice(2)) };
}

/** Where stored messages come from: the session, and for a complete detail the detail itself. */
export interface StoredContext {
  sessionId: string;
  /** The complete detail the messages belong to; a retry then sends exactly the history before it. */
  detail?: SessionDetail;
}

/**
 * Stored messages as bubbles; roles other than user and assistant are skipped. A failed turn's
 * reply becomes the error card the live failure shows, with its retry when the user message before
 * it is known and the session is given.
 */
export function convertStoredMessages(stored: readonly StoredMessage[] | undefined, context?: StoredContext): ChatMessage[] {
  const out: ChatMessage[] = [];
  let lastUserChars: number | undefined;
  let lastUser: { message: ChatMessage; index: number } | null = null;
  const list = stored ?? [];
  list.forEach((m, index) => {
    const text = messageText(m.content);
    const timestamp = timeOf(m.timestamp);
    if (m.role === "user") {
      lastUserChars = codePointCount(text);
      const message: ChatMessage = { id: messageId("user"), role: "user", content: text, rawContent: text, historyContent: text, timestamp, status: "done" };
      if (m.source === "heartbeat") message.proactive = true;
      lastUser = { message, index };
      out.push(message);
    } else if (m.role === "assistant") {
      let segments = restoreSegments(m.segments);
      const segText = segmentsText(segments);
      if (!segText) segments = text ? appendText(segments, text) : segments;
      else if (text.startsWith(segText) && text.length > segText.length) segments = appendText(segments, text.slice(segText.length));
      const model = [m.model, m.model_name, m.model_id].find((v) => typeof v === "string" && v);
      if (isFailedReply(m)) {
        // The stored text is the cause. The card shows the stored segments only when the turn got
        // as far as tool calls; a text-only reply is the error itself.
        // A cut stream's reply is its text with the note after it: the text is shown, the note is the card.
        const cut = text.endsWith(TEXTS.streamCut) && text.length > TEXTS.streamCut.length;
        const kept = cut ? text.slice(0, -TEXTS.streamCut.length).trimEnd() : "";
        const shown = segments.some((x) => x.type === "tool-call") ? segments : cut ? appendText([], kept) : [];
        out.push({
          id: messageId("assistant"),
          role: "assistant",
          content: cut ? TEXTS.streamCut : TEXTS.sendFailedNoReply,
          timestamp,
          status: "error",
          segments: shown,
          modelName: model as string | undefined,
          errorDetail: text,
          retryPayload: context && lastUser ? storedRetryJob(lastUser.message, lastUser.index, context) : undefined,
        });
      } else {
        out.push({
          id: messageId("assistant"),
          role: "assistant",
          content: text,
          timestamp,
          status: "done",
          segments,
          modelName: model as string | undefined,
          usagePromptTokens: count(m.usage_prompt_tokens),
          usageCompletionTokens: count(m.usage_completion_tokens),
          inputCharCount: lastUserChars,
          outputCharCount: codePointCount(text),
        });
      }
      lastUserChars = undefined;
      lastUser = null;
    }
  });
  return out;
}

/** The job that sends a stored user message again; the history is what preceded it. */
function storedRetryJob(user: ChatMessage, index: number, context: StoredContext): SendJob {
  const raw = user.rawContent ?? user.content;
  const { content, attachments } = splitStoredAttachments(raw);
  const history = context.detail ? historyFromDetail(context.detail, index) : null;
  return {
    id: uuidV4(),
    sessionId: context.sessionId,
    userMessageId: user.id,
    userDisplayContent: user.content,
    userRawContent: content,
    content,
    attachments,
    queuedAt: 0,
    retryPayload: { content, attachments, history, sessionId: context.sessionId, rawContent: content, refetchHistory: history === null },
  };
}

/**
 * The history of a complete detail: the summary of a compressed part first, then the rest, without
 * failed turns' replies. With `end`, only the messages before that index count.
 */
export function historyFromDetail(detail: SessionDetail, end?: number): HistoryEntry[] {
  const out: HistoryEntry[] = [];
  const c = detail.info?.context_compression;
  const upTo = c && typeof c.compressed_up_to_message_index === "number" ? c.compressed_up_to_message_index : 0;
  const messages = detail.messages ?? [];
  let from = 0;
  if (upTo > 0) {
    out.push({ role: "user", content: `${SUMMARY_PREFIX}\n\n${c?.summary ?? ""}` });
    from = upTo;
  }
  for (const m of messages.slice(from, end === undefined ? undefined : Math.max(from, end))) {
    if (isFailedReply(m)) continue;
    if (m.role === "user" || m.role === "assistant") out.push({ role: m.role, content: messageText(m.content) });
  }
  return out;
}

/** The back end keeps at most this many history messages of a turn, the newest (non-blank) ones. */
export const TURN_HISTORY_KEPT = 40;
/** How many of the newest stored messages a turn of a partly loaded session asks for. */
export const TURN_HISTORY_WINDOW = 160;

/**
 * The history of a turn from a detail that holds only the newest stored messages: what the back end
 * would keep of the whole history, which is the newest messages once there are enough of them.
 * Null when the window holds too few usable ones (then the whole log is needed). A summary, when the
 * window reaches back to it, would be dropped by the back end anyway, so it is left out.
 */
export function turnHistoryFromWindow(detail: SessionDetail): HistoryEntry[] | null {
  const omitted = typeof detail.omitted_message_count === "number" ? detail.omitted_message_count : 0;
  if (!detail.messages_truncated || omitted <= 0) return historyFromDetail(detail);
  const c = detail.info?.context_compression;
  const upTo = c && typeof c.compressed_up_to_message_index === "number" ? c.compressed_up_to_message_index : 0;
  const out: HistoryEntry[] = [];
  for (const m of (detail.messages ?? []).slice(Math.max(0, upTo - omitted))) {
    if (isFailedReply(m)) continue;
    if (m.role === "user" || m.role === "assistant") out.push({ role: m.role, content: messageText(m.content) });
  }
  const usable = out.filter((e) => e.content.trim() !== "").length;
  return usable >= TURN_HISTORY_KEPT ? out : null;
}

/** The history of the view: every finished message but the welcome message, with its history text. */
export function historyFromView(messages: readonly ChatMessage[]): HistoryEntry[] {
  return messages
    .filter((m) => m.id !== "welcome" && m.status === "done")
    .map((m) => ({ role: m.role, content: m.role === "user" ? (m.historyContent ?? m.content) : m.content }));
}

// ---- the local schedule command ----

const SCHEDULE_PREFIXES = ["/cron", "/schedule", "创建定时任务", "新增定时任务", "添加定时任务", "新建定时任务"];

export function isScheduleCommand(text: string): boolean {
  const t = text.trim();
  return SCHEDULE_PREFIXES.some((p) => t.startsWith(p));
}

export function scheduleCreatedText(task: { title?: unknown; cron?: unknown; prompt?: unknown } | null): string {
  const title = typeof task?.title === "string" && task.title.trim() ? task.title : "未命名";
  const cron = typeof task?.cron === "string" ? task.cron : "";
  const prompt = typeof task?.prompt === "string" ? task.prompt : "";
  return [
    "定时任务已创建。",
    "",
    `- 名称：${title}`,
    `- Cron：\`${cron}\``,
    "- 模式：chat",
    `- 消息：${prompt}`,
    "",
    "可在 设置 -> 定时任务 中继续编辑、启停或删除。",
  ].join("\n");
}

export function scheduleFailedText(error: string): string {
  return [`定时任务创建失败：${error}`, "", "可用格式示例：", "`/cron 0 9 * * 1 | 每周一 9 点输出项目周报`"].join("\n");
}

export const SCHEDULE_DESKTOP_ONLY = "创建定时任务需要在维萨洛工作台桌面端中使用";

// ---- attachments in the bubble and the history ----

export function baseName(path: string): string {
  const parts = path.replace(/\\/g, "/").split("/").filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

/** `skipped` names, per path, why the back end will leave that file out; the bubble says so. */
export function bubbleText(content: string, attachments: readonly string[], skipped: Readonly<Record<string, string>> = {}): string {
  if (attachments.length === 0) return content;
  const line = (p: string) => (skipped[p] ? `- ${baseName(p)}（已跳过：${skipped[p]}）` : `- ${baseName(p)}`);
  return `${content}\n\n**附件：**\n${attachments.map(line).join("\n")}`;
}

export function historyText(content: string, attachments: readonly string[]): string {
  if (attachments.length === 0) return content;
  return `${content}\n\n附件：\n${attachments.map((p) => `• ${p}`).join("\n")}`;
}
