// Records of the chat view. They are replaced, never mutated, so that a bubble, a tool card or a group
// re-renders only when its own record changed.

export type MessageRole = "user" | "assistant";
export type MessageStatus = "queued" | "sending" | "done" | "error";

export type ToolCallStatus = "pending" | "executing" | "done" | "rejected";
export type RejectedReason = "timeout" | "cancelled" | "user_rejected";

export interface ToolResult {
  success: boolean;
  output: string;
  error: string | null;
}

export interface ToolCallRecord {
  requestId: string;
  callId: string;
  name: string;
  arguments: string;
  status: ToolCallStatus;
  requiresApproval: boolean;
  /** Why the call waits, when that is more than the approval mode (from the back end). */
  approvalReason?: string;
  rejectedReason?: RejectedReason;
  rejectedTimeoutSecs?: number;
  result?: ToolResult;
  collapsed: boolean;
  /** A call_pet call's own tool calls as stored with the answer (the live card reads the panels). */
  petTools?: PetSubTool[];
}

export type Segment =
  | { segmentId: string; type: "text"; content: string }
  | { segmentId: string; type: "tool-call"; toolCall: ToolCallRecord };

export interface HistoryEntry {
  role: string;
  content: string;
}

/** What a retry sends again; `refetchHistory` asks for the history to be obtained anew. */
export interface RetryPayload {
  content: string;
  attachments: string[];
  history: HistoryEntry[] | null;
  sessionId: string;
  rawContent: string;
  refetchHistory: boolean;
}

export interface ChatMessage {
  id: string;
  role: MessageRole;
  content: string;
  rawContent?: string;
  historyContent?: string;
  timestamp: number;
  status: MessageStatus;
  segments?: Segment[];
  modelName?: string;
  inputCharCount?: number;
  outputCharCount?: number;
  usagePromptTokens?: number;
  usageCompletionTokens?: number;
  generationDurationSec?: number;
  errorDetail?: string;
  retryPayload?: SendJob;
  /** Which binding answered (a live turn only): "Pro 角色", "General 角色" or the character's own. */
  modelRole?: string;
  /** A character's own prompt for a proactive message (a heartbeat), not something the user sent. */
  proactive?: boolean;
}

export interface PetSubTool {
  toolCallId: string;
  toolName: string;
  toolArguments: string;
  status: "executing" | "done";
  success?: boolean;
  output?: string;
  error?: string | null;
  /** Whether the call waited for the user's approval, and the answer it got. */
  requiresApproval?: boolean;
  approval?: PetSubToolApproval;
}

export type PetSubToolApproval = "approved" | "user_rejected" | "timeout" | "cancelled";

export interface SendJob {
  id: string;
  sessionId: string;
  userMessageId: string;
  userDisplayContent: string;
  userRawContent: string;
  content: string;
  attachments: string[];
  queuedAt: number;
  retryPayload?: RetryPayload;
}

export type RequestStage = "waiting" | "streaming" | "tool" | "stopping";

export interface RunningRequest {
  requestId: string;
  assistantMsgId: string;
  requestStage: RequestStage;
  isStopping: boolean;
}

export interface Clarification {
  requestId: string;
  callId: string;
  /** The question as the engine formatted it for the model (type sign, context, numbered options). */
  question: string;
  /** The bare question; absent from an older engine, when the card falls back to `question`. */
  questionText?: string;
  clarificationType: string;
  context: string;
  options: string[];
  /** The answer sent, shown until the card closes. */
  answered?: string;
}

export interface PetClarification {
  requestId: string;
  callId: string;
  petId: string;
  petName: string;
  question: string;
  answered?: string;
}

export interface TodoItem {
  id: string;
  content: string;
  status: string;
}

export interface LivePanels {
  clarification: Clarification | null;
  petClarifications: Record<string, PetClarification>;
  petTools: Record<string, PetSubTool[]>;
  todos: TodoItem[];
}

export const emptyPanels = (): LivePanels => ({ clarification: null, petClarifications: {}, petTools: {}, todos: [] });
