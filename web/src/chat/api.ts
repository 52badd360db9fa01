// The chat view's one road to the back end: the turn, the persona and model reads, favourites, the
// approval preset, the working folder and scheduled tasks typed in the composer. The commands whose
// input the shell checks (approvals, clarifications, sessions) are passed on from its module.
import { invoke, invokeOrTakeEarly, type ApiResponse } from "../bridge/ipc";
import type { ApprovalFields } from "../shared/tables";
import type { AddFavoriteRequest, ChatAssistantRequest, ChatAssistantResponse } from "../bridge/command_types";

export {
  approveToolCall,
  cancelChatAssistantStream,
  compressSessionContext,
  forceMemoryUpdate,
  forkSession,
  getSessionContextInfo,
  getSessionDetail,
  getSessionMessagesPage,
  getWorkingDirectory,
  listAttachmentAllowedRoots,
  listDirectoryEntries,
  openDialog,
  rejectToolCall,
  respondToClarification,
  respondToPetClarification,
  type ApprovalScope,
} from "../bridge/api";

/**
 * What one agent turn sends (the back end's ChatAssistantRequest): `content` is what the model
 * receives (a pet dispatch block when the pets took the message), `display_content` what the user
 * typed; `mode` is "chat" only for a session an unlisted relay sender wrote in.
 */
export type ChatTurnRequest = ChatAssistantRequest;
export type { ChatAssistantResponse };

export const chatAssistantStream = (req: ChatTurnRequest): Promise<ApiResponse<ChatAssistantResponse>> =>
  invoke("chat_assistant_stream", { req });

// The model binding and persona settings: the first read of each takes the request the page's first
// script sent.
export const getGlobalConfig = () => invokeOrTakeEarly("get_global_config");
export const getCharacter = (characterId: string) => invoke("get_character_cmd", { characterId });
/** Of the chosen files, those the back end will skip as not text (by the same check it reads them with). */
export const checkAttachmentsText = (paths: string[]) => invoke("check_attachments_text", { paths });
export const getActiveConfig = () => invokeOrTakeEarly("get_active_config");
export const createScheduledTaskFromText = (text: string) => invoke("create_scheduled_task_from_text_cmd", { text });

/** Saves only the approval fields of the global configuration (the first-entry preset). */
export const updateApprovalConfig = (fields: ApprovalFields) => invoke("update_global_config", { req: fields });

export const openWorkingDirectory = (path: string, target: string) => invoke("open_working_directory_cmd", { path, target });

export type { AddFavoriteRequest as FavoriteRequest } from "../bridge/command_types";
export const addFavorite = (req: AddFavoriteRequest) => invoke("add_favorite_cmd", { req });
