// The speech-input tab's one road to the back end.
import { invoke, type ApiResponse } from "../../bridge/ipc";
import type { AsrSettings, AsrTemplate, AsrTestResult, AsrValidation } from "./forms";

export const getAsrSettings = (): Promise<ApiResponse<AsrSettings>> => invoke<AsrSettings>("get_asr_settings");
export const listTemplates = (): Promise<ApiResponse<AsrTemplate[]>> => invoke<AsrTemplate[]>("list_asr_provider_templates_cmd");
export const getSchema = (): Promise<ApiResponse<unknown>> => invoke("get_asr_provider_schema_cmd");
export const upsertProvider = (req: Record<string, unknown>): Promise<ApiResponse<string>> => invoke<string>("upsert_asr_provider_cmd", { req });
export const deleteProvider = (providerId: string): Promise<ApiResponse<unknown>> => invoke("delete_asr_provider_cmd", { providerId });
export const setActiveProvider = (provider_id: string): Promise<ApiResponse<unknown>> => invoke("set_active_asr_provider_cmd", { req: { provider_id } });
export const validateProvider = (provider_id: string, mode: string): Promise<ApiResponse<AsrValidation>> =>
  invoke<AsrValidation>("validate_asr_provider_cmd", { req: { provider_id, mode } });
export const testProvider = (provider_id: string, mode: string): Promise<ApiResponse<AsrTestResult>> =>
  invoke<AsrTestResult>("test_asr_provider_cmd", { req: { provider_id, mode } });
