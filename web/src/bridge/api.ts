// Command functions whose inputs the page checks or shapes before anything is sent, and those that
// announce a change of the session list once the back end has accepted it. Every other command is
// called with `invoke` directly. Checks answer with an `ok` false envelope and send nothing.
import { createChannel, fail, invoke, isDesktop, type AnswerOf, type ApiResponse, type ArgsOf } from "./ipc";
import { emitSessionLifecycle } from "../page_state/events";
import { clearPageStorage } from "../page_state/storage";

export const REQUEST_ID_EMPTY = "requestId 不能为空";
export const CALL_ID_EMPTY = "callId 不能为空";
export const RESPONSE_EMPTY = "回复内容不能为空";
export const CLIPBOARD_TEXT_EMPTY = "文本不能为空";

export type ApprovalScope = "once" | "session" | "always" | string;

const trimmed = (v: unknown): string => (typeof v === "string" ? v.trim() : "");

function checkIds(requestId: string, callId: string): string | null {
  if (!trimmed(requestId)) return REQUEST_ID_EMPTY;
  if (!trimmed(callId)) return CALL_ID_EMPTY;
  return null;
}

// ---- chat turn ----

export function cancelChatAssistantStream(requestId: string): Promise<ApiResponse<null>> {
  const id = trimmed(requestId);
  if (!id) return Promise.resolve(fail(REQUEST_ID_EMPTY));
  return invoke("cancel_chat_assistant_stream", { requestId: id });
}

export function approveToolCall(requestId: string, callId: string, scope: ApprovalScope = "once"): Promise<ApiResponse<null>> {
  const problem = checkIds(requestId, callId);
  if (problem) return Promise.resolve(fail(problem));
  return invoke("approve_tool_call", {
    requestId: trimmed(requestId),
    callId: trimmed(callId),
    scope: trimmed(scope) || "once",
  });
}

export function rejectToolCall(requestId: string, callId: string): Promise<ApiResponse<null>> {
  const problem = checkIds(requestId, callId);
  if (problem) return Promise.resolve(fail(problem));
  return invoke("reject_tool_call", { requestId: trimmed(requestId), callId: trimmed(callId) });
}

function answerCommand(cmd: "respond_to_clarification" | "respond_to_pet_clarification", requestId: string, callId: string, response: string): Promise<ApiResponse<null>> {
  const problem = checkIds(requestId, callId) ?? (trimmed(response) ? null : RESPONSE_EMPTY);
  if (problem) return Promise.resolve(fail(problem));
  return invoke(cmd, { requestId: trimmed(requestId), callId: trimmed(callId), response: trimmed(response) });
}

export function respondToClarification(requestId: string, callId: string, response: string) {
  return answerCommand("respond_to_clarification", requestId, callId, response);
}

export function respondToPetClarification(requestId: string, callId: string, response: string) {
  return answerCommand("respond_to_pet_clarification", requestId, callId, response);
}

// ---- sessions ----

export interface ListSessionsOptions {
  limit?: number | null;
  cursor?: number | null;
  characterId?: string | null;
}

/**
 * The session reads below answer their declared records; a view that reads the parts the back end
 * does not declare (the stored messages, kept as the session log holds them) may name its refinement
 * of the answer as `T`, which must still be a form of the declared answer.
 */
function refined<T, A>(reply: Promise<ApiResponse<A>>): Promise<ApiResponse<T>> {
  return reply as unknown as Promise<ApiResponse<T>>;
}

export function listSessions<T = AnswerOf<"list_sessions">>(opts: ListSessionsOptions = {}): Promise<ApiResponse<T>> {
  const args: ArgsOf<"list_sessions"> = {};
  if (typeof opts.limit === "number" && Number.isFinite(opts.limit)) args.limit = opts.limit;
  if (typeof opts.cursor === "number" && Number.isFinite(opts.cursor)) args.cursor = opts.cursor;
  const characterId = trimmed(opts.characterId);
  if (characterId) args.characterId = characterId;
  return refined<T, AnswerOf<"list_sessions">>(invoke("list_sessions", args));
}

export function getSessionDetail<T = AnswerOf<"get_session_detail">>(sessionId: string, messageLimit?: number): Promise<ApiResponse<T>> {
  return refined(invoke("get_session_detail", { sessionId: trimmed(sessionId), messageLimit }));
}

export function getSessionMessagesPage<T = AnswerOf<"get_session_messages_page">>(sessionId: string, offset: number, limit: number): Promise<ApiResponse<T>> {
  return refined(invoke("get_session_messages_page", { sessionId: trimmed(sessionId), offset, limit }));
}

export function getSessionContextInfo(sessionId: string): Promise<ApiResponse<AnswerOf<"get_session_context_info">>> {
  return invoke("get_session_context_info", { sessionId: trimmed(sessionId) });
}

export function compressSessionContext<T = AnswerOf<"compress_session_context">>(sessionId: string, keepRecentPairs = 3): Promise<ApiResponse<T>> {
  return refined(
    invoke("compress_session_context", {
      req: { session_id: trimmed(sessionId), keep_recent_pairs: keepRecentPairs },
    }),
  );
}

export function forkSession<T = AnswerOf<"fork_session">>(sessionId: string, forkAtMessageIndex: number): Promise<ApiResponse<T>> {
  return refined(invoke("fork_session", { sessionId: trimmed(sessionId), forkAtMessageIndex }));
}

export function forceMemoryUpdate(sessionId: string, messageContent: string, messageRole: string) {
  return invoke("force_memory_update_cmd", { sessionId: trimmed(sessionId), messageContent, messageRole });
}

async function withLifecycle<T>(
  reply: Promise<ApiResponse<T>>,
  type: "deleted" | "archived" | "updated" | "cleared",
  sessionId?: string,
): Promise<ApiResponse<T>> {
  const r = await reply;
  if (r.ok) emitSessionLifecycle(type, sessionId);
  return r;
}

export function setSessionPinned(sessionId: string, pinned: boolean): Promise<ApiResponse<null>> {
  const id = trimmed(sessionId);
  return withLifecycle(invoke("set_session_pinned_cmd", { sessionId: id, pinned }), "updated", id);
}

export function renameSession(sessionId: string, title: string): Promise<ApiResponse<null>> {
  const id = trimmed(sessionId);
  return withLifecycle(invoke("rename_session_cmd", { sessionId: id, title }), "updated", id);
}

export function archiveSession(sessionId: string, cascade: boolean): Promise<ApiResponse<null>> {
  const id = trimmed(sessionId);
  return withLifecycle(invoke("archive_session_cmd", { sessionId: id, cascade }), "archived", id);
}

export function deleteSession(sessionId: string, cascade: boolean): Promise<ApiResponse<null>> {
  const id = trimmed(sessionId);
  return withLifecycle(invoke("delete_session_cmd", { sessionId: id, cascade }), "deleted", id);
}

export function clearHistorySessions(): Promise<ApiResponse<null>> {
  return withLifecycle(invoke("clear_history_sessions_cmd"), "cleared");
}

export async function resetAllConfig(): Promise<ApiResponse<null>> {
  const r = await withLifecycle(invoke("reset_all_config_cmd"), "cleared");
  // The guide's flags, the selections and the layout go with the rest, so the next start is a first
  // start (the back end also clears the page's storage before it restarts the program).
  if (r.ok) clearPageStorage();
  return r;
}

/** `sessionId` travels only when it is non-empty after trimming. */
function optionalSession(sessionId?: string | null): { sessionId?: string } {
  const id = trimmed(sessionId);
  return id ? { sessionId: id } : {};
}

export function getWorkingDirectory(sessionId?: string | null) {
  return invoke("get_working_directory", optionalSession(sessionId));
}

export function listAttachmentAllowedRoots<T = AnswerOf<"list_attachment_allowed_roots">>(sessionId?: string | null): Promise<ApiResponse<T>> {
  return refined(invoke("list_attachment_allowed_roots", optionalSession(sessionId)));
}

/** The entries of an authorised folder, each with `path` and, for a file, `size_bytes`. */
export function listDirectoryEntries(path: string) {
  return invoke("list_directory_entries", { path });
}

// ---- favorites, debug traces ----

export interface ListFavoritesOptions {
  characterId?: string | null;
  limit?: number;
  offset?: number;
}

export function listFavorites(opts: ListFavoritesOptions = {}) {
  const args: ArgsOf<"list_favorites_cmd"> = { limit: opts.limit ?? 200, offset: opts.offset ?? 0 };
  const characterId = trimmed(opts.characterId);
  if (characterId) args.characterId = characterId;
  return invoke("list_favorites_cmd", args);
}

export function listDebugTraces<T = AnswerOf<"list_debug_traces_cmd">>(sessionId: string): Promise<ApiResponse<T>> {
  return refined(invoke("list_debug_traces_cmd", { sessionId: trimmed(sessionId) }));
}

export function getDebugTraceDetail<T = AnswerOf<"get_debug_trace_detail_cmd">>(sessionId: string, requestId: string): Promise<ApiResponse<T>> {
  return refined(invoke("get_debug_trace_detail_cmd", { sessionId: trimmed(sessionId), requestId: trimmed(requestId) }));
}

// ---- speech stream ----

/** Starts a streamed synthesis; the channel's messages go to `onEvent`. */
export function synthesizeTtsStream(
  req: ArgsOf<"synthesize_tts_stream">["req"],
  onEvent: (msg: unknown) => void,
): Promise<ApiResponse<AnswerOf<"synthesize_tts_stream">>> {
  // Outside the desktop shell there is no channel and the preview answers without one.
  if (!isDesktop()) return invoke("synthesize_tts_stream", { req } as ArgsOf<"synthesize_tts_stream">);
  return invoke("synthesize_tts_stream", { req, onEvent: createChannel(onEvent) as { __channel: number } });
}

// ---- shell ----

export function writeClipboardTextCmd(text: string) {
  if (typeof text !== "string" || text.length === 0) return Promise.resolve(fail(CLIPBOARD_TEXT_EMPTY));
  return invoke("write_clipboard_text_cmd", { text });
}

export function openExternalUrlCmd(url: string) {
  return invoke("open_external_url_cmd", { url: trimmed(url) });
}

export function openOfficialWebsiteCmd() {
  return invoke("open_official_website_cmd");
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
}

/** The native open dialog: the chosen path(s), or null when the user cancelled. */
export function openDialog(options: OpenDialogOptions = {}): Promise<ApiResponse<string | string[] | null>> {
  return invoke<string | string[] | null>("plugin:dialog|open", { ...options });
}
