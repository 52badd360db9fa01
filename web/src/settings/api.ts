// The settings view's shared reads and the global configuration save: the records several tabs
// share, loaded by the settings store. Each tab's own commands live in its folder's api.ts.
import { invoke } from "../bridge/ipc";
import type { UpdateGlobalConfigRequest } from "../bridge/command_types";

export const listProviders = () => invoke("list_providers");
export const getActiveConfig = () => invoke("get_active_config");
export const getTtsSettings = () => invoke("get_tts_settings");
export const getGlobalConfig = () => invoke("get_global_config");
export const getPersonaPresets = () => invoke("get_persona_presets");
export const getVexaloInfo = () => invoke("get_vexalo_info");
export const getFileAccessPolicy = () => invoke("get_file_access_policy");
export const listMemoryEntries = () =>
  invoke("list_memory_entries_cmd", { includeDisabled: true, limit: 200, cursor: 0 });
export const listScheduledTasks = () => invoke("list_scheduled_tasks_cmd");

/** Saves the whole global configuration (the body built by `buildUpdateBody`). */
export const updateGlobalConfig = (body: UpdateGlobalConfigRequest) => invoke("update_global_config", { req: body });
