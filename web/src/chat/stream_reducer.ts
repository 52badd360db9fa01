// The "chat-stream-" events of one turn applied to its session entry: a pure function of the entry,
// the turn and the event, so that what each event does to the answer bubble, its tool calls and the
// live panels can be checked without a window, a bridge or timers. Text chunks are gathered by the
// turn runner and handed over in batches through `appendAnswerText`.
import type { EventTypes } from "../bridge/command_types";
import { codePointCount } from "./markdown";
import { appendText, segmentsText, upsertToolCall, type ToolCallPatch } from "./segments";
import { num, str, TEXTS, updateMessage, updateSegments, type SessionEntry } from "./sessions_store";
import type { LivePanels, PetSubTool, RequestStage, SendJob, TodoItem } from "./types";

export const STREAM_EVENTS = [
  "chat-stream-chunk",
  "chat-stream-done",
  "chat-stream-error",
  "chat-stream-tool-call",
  "chat-stream-tool-pending",
  "chat-stream-tool-result",
  "chat-stream-tool-rejected",
  "chat-stream-todos-update",
  "chat-stream-clarification",
  "chat-stream-pet-clarification",
  "chat-stream-pet-tool-call",
  "chat-stream-pet-tool-result",
] as const;

export type StreamEventName = (typeof STREAM_EVENTS)[number];

/** What the reducer needs to know of the running turn. */
export interface StreamTurn {
  requestId: string;
  assistantMsgId: string;
  startedAt: number;
}

/**
 * Each event's payload: the back end's declared record (generated). A payload crosses the bridge,
 * so its values are still checked as read.
 */
export type StreamPayloads = { [N in StreamEventName]: EventTypes[N] };

/** One event with its payload, told apart by its name. */
export type StreamEvent = { [N in StreamEventName]: { name: N; p: StreamPayloads[N] } }[StreamEventName];

/** The call id of the events about one tool call ("" for the others). */
export const callIdOf = (p: object): string => str((p as { call_id?: unknown }).call_id);

/** The stage shown while the turn runs; a stopping turn keeps its stage. */
function setStage(e: SessionEntry, turn: StreamTurn, stage: RequestStage): SessionEntry {
  const running = e.running;
  if (!running || running.requestId !== turn.requestId || running.isStopping || running.requestStage === stage) return e;
  return { ...e, running: { ...running, requestStage: stage } };
}

/** The live panels belong to the turn that runs; a late event of an earlier turn changes nothing. */
function setPanels(e: SessionEntry, turn: StreamTurn, update: (p: LivePanels) => LivePanels): SessionEntry {
  if (e.running?.requestId !== turn.requestId) return e;
  const panels = update(e.panels);
  return panels === e.panels ? e : { ...e, panels };
}

function patchTool(e: SessionEntry, turn: StreamTurn, callId: string, patch: ToolCallPatch): SessionEntry {
  return updateSegments(e, turn.assistantMsgId, (s) => upsertToolCall(s, turn.requestId, callId, patch));
}

/** Gathered text chunks, added to the answer's content and its last text segment. */
export function appendAnswerText(e: SessionEntry, turn: StreamTurn, text: string): SessionEntry {
  if (!text) return e;
  return updateMessage(e, turn.assistantMsgId, (m) => ({ ...m, content: m.content + text, segments: appendText(m.segments ?? [], text) }));
}

/**
 * The answer failed: the fixed line with the cause as its detail. `retry` is the job to queue again;
 * without one, a retry payload the answer already has is kept.
 */
export function failAnswer(e: SessionEntry, turn: StreamTurn, detail: string, now: number, retry?: SendJob): SessionEntry {
  return updateMessage(e, turn.assistantMsgId, (m) => ({
    ...m,
    status: "error",
    // A cut stream keeps the text it brought; the card says it may be partial, not that none came.
    content: detail.includes(TEXTS.streamCut) && segmentsText(m.segments) ? TEXTS.streamCut : TEXTS.sendFailedNoReply,
    errorDetail: detail,
    generationDurationSec: (now - turn.startedAt) / 1000,
    retryPayload: retry ?? m.retryPayload,
  }));
}

const errorOf = (v: unknown): string | null => (typeof v === "string" ? v : null);

/** Applies one event of `turn` (already known to be of this turn) to the session entry. */
export function reduceStreamEvent<N extends StreamEventName>(
  e: SessionEntry,
  turn: StreamTurn,
  name: N,
  payload: StreamPayloads[N],
  now: number,
): SessionEntry {
  const callId = callIdOf(payload);
  const ev = { name, p: payload } as StreamEvent;
  switch (ev.name) {
    case "chat-stream-chunk":
      // The text itself comes through `appendAnswerText`.
      return setStage(e, turn, "streaming");
    case "chat-stream-done":
      return updateMessage(e, turn.assistantMsgId, (m) => ({
        ...m,
        status: m.status === "error" ? m.status : "done",
        generationDurationSec: (now - turn.startedAt) / 1000,
        outputCharCount: codePointCount(m.content),
      }));
    case "chat-stream-error":
      return failAnswer(e, turn, str(ev.p.error) || TEXTS.unknownError, now);
    case "chat-stream-tool-call": {
      const requires = ev.p.requires_approval === true;
      return patchTool(setStage(e, turn, "tool"), turn, callId, {
        name: str(ev.p.name),
        arguments: typeof ev.p.arguments === "string" ? ev.p.arguments : ev.p.arguments ? JSON.stringify(ev.p.arguments) : null,
        requiresApproval: requires,
        ...(typeof ev.p.approval_reason === "string" ? { approvalReason: ev.p.approval_reason } : {}),
        status: requires ? "pending" : "executing",
        collapsed: false,
      });
    }
    case "chat-stream-tool-pending":
      return patchTool(setStage(e, turn, "tool"), turn, callId, { status: "pending", requiresApproval: true });
    case "chat-stream-tool-result":
      return patchTool(setStage(e, turn, "tool"), turn, callId, {
        name: str(ev.p.name),
        status: "done",
        collapsed: true,
        result: { success: ev.p.success === true, output: str(ev.p.output), error: errorOf(ev.p.error) },
      });
    case "chat-stream-tool-rejected": {
      const reason = ev.p.reason === "timeout" ? "timeout" : ev.p.reason === "cancelled" ? "cancelled" : "user_rejected";
      const secs = num(ev.p.timeout_secs);
      return patchTool(setStage(e, turn, "tool"), turn, callId, {
        status: "rejected",
        rejectedReason: reason,
        rejectedTimeoutSecs: reason === "timeout" && secs !== undefined && secs > 0 ? Math.round(secs) : undefined,
      });
    }
    case "chat-stream-todos-update": {
      const todos: TodoItem[] = Array.isArray(ev.p.todos)
        ? ev.p.todos
            .filter((t) => !!t && typeof t === "object")
            .map((t) => ({ id: str(t.id), content: str(t.content), status: str(t.status) }))
        : [];
      return setPanels(e, turn, (panels) => ({ ...panels, todos }));
    }
    case "chat-stream-clarification":
      return setPanels(setStage(e, turn, "tool"), turn, (panels) => ({
        ...panels,
        clarification: {
          requestId: turn.requestId,
          callId,
          question: str(ev.p.question),
          questionText: typeof ev.p.question_text === "string" ? ev.p.question_text : undefined,
          clarificationType: str(ev.p.clarification_type),
          context: str(ev.p.context),
          options: Array.isArray(ev.p.options) ? ev.p.options.map((o) => (typeof o === "string" ? o : JSON.stringify(o))) : [],
        },
      }));
    case "chat-stream-pet-clarification":
      return setPanels(e, turn, (panels) => ({
        ...panels,
        petClarifications: {
          ...panels.petClarifications,
          [callId]: { requestId: turn.requestId, callId, petId: str(ev.p.pet_id), petName: str(ev.p.pet_name), question: str(ev.p.question) },
        },
      }));
    case "chat-stream-pet-tool-call": {
      const tool: PetSubTool = {
        toolCallId: str(ev.p.tool_call_id),
        toolName: str(ev.p.tool_name),
        toolArguments: typeof ev.p.tool_arguments === "string" ? ev.p.tool_arguments : JSON.stringify(ev.p.tool_arguments ?? {}),
        status: "executing",
      };
      return setPanels(e, turn, (panels) => ({
        ...panels,
        petTools: { ...panels.petTools, [callId]: [...(panels.petTools[callId] ?? []), tool] },
      }));
    }
    case "chat-stream-pet-tool-result": {
      const toolCallId = str(ev.p.tool_call_id);
      return setPanels(e, turn, (panels) => {
        const list = panels.petTools[callId];
        if (!list || !list.some((t) => t.toolCallId === toolCallId)) return panels;
        const next = list.map((t) =>
          t.toolCallId === toolCallId
            ? { ...t, status: "done" as const, success: ev.p.success === true, output: str(ev.p.output), error: errorOf(ev.p.error) }
            : t,
        );
        return { ...panels, petTools: { ...panels.petTools, [callId]: next } };
      });
    }
  }
  return e;
}
