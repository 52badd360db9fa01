// The settings view's shared reads and the global configuration save: the records several tabs
// share, loaded by the settings store. Each tab's own commands live in its folder's api.ts.
import { invoke, type ApiResponse } from "../bridge/ipc";

export const listProviders = (): Promise<ApiResponse<unknown>> => invoke("list_providers");
export const getActiveConfig = (): Promise<ApiResponse<unknown>> => invoke("get_active_config");
export const getTtsSettings = (): Promise<ApiResponse<unknown>> => invoke("get_tts_settings");
export const getGlobalConfig = (): Promise<ApiResponse<unknown>> => invoke("get_global_config");
export const getPersonaPresets = (): Promise<ApiResponse<unknown>> => invoke("get_persona_presets");
export const getVexaloInfo = (): Promise<ApiResponse<unknown>> => invoke("get_vexalo_info");
export const getFileAccessPolicy = (): Promise<ApiResponse<unknown>> => invoke("get_file_access_policy");
export const listMemoryEntries = (): Promise<ApiResponse<unknown>> =>
  invoke("list_memory_entries_cmd", { includeDisabled: true, limit: 200, cursor: 0 });
export const listScheduledTasks = (): Promise<ApiResponse<unknown>> => invoke("list_scheduled_tasks_cmd");

/** Saves the whole global configuration (the body built by `buildUpdateBody`). */
export const updateGlobalConfig = (body: Record<string, unknown>): Promise<ApiResponse<null>> =>
  invoke<null>("update_global_config", { req: body });
