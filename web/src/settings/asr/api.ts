// The speech-input tab's one road to the back end.
import { invoke, type ArgsOf } from "../../bridge/ipc";

export type UpsertAsrProviderBody = ArgsOf<"upsert_asr_provider_cmd">["req"];

export const getAsrSettings = () => invoke("get_asr_settings");
export const listTemplates = () => invoke("list_asr_provider_templates_cmd");
export const getSchema = () => invoke("get_asr_provider_schema_cmd");
export const upsertProvider = (req: UpsertAsrProviderBody) => invoke("upsert_asr_provider_cmd", { req });
export const deleteProvider = (providerId: string) => invoke("delete_asr_provider_cmd", { providerId });
export const setActiveProvider = (provider_id: string) => invoke("set_active_asr_provider_cmd", { req: { provider_id } });
export const validateProvider = (provider_id: string, mode: string) =>
  invoke("validate_asr_provider_cmd", { req: { provider_id, mode } });
export const testProvider = (provider_id: string, mode: string) =>
  invoke("test_asr_provider_cmd", { req: { provider_id, mode } });
