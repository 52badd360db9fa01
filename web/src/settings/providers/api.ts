// The providers tab's one road to the back end: every command the tab sends, with its answer typed.
import { invoke } from "../../bridge/ipc";
import type { UpdateProviderBasicRequest } from "../../bridge/command_types";

export interface NewProvider {
  name: string;
  apiKey: string;
  protocol: string;
  baseUrl: string;
  models: string[];
}

export interface ProviderBasicChange {
  providerId: string;
  name: string;
  endpoints: { protocol: string; base_url: string }[];
  /** Absent keeps the stored key. */
  apiKey?: string;
}

export function addProvider(p: NewProvider) {
  return invoke("add_provider_cmd", {
    req: { name: p.name, api_key: p.apiKey, protocol: p.protocol, base_url: p.baseUrl, models: p.models },
  });
}

/**
 * Binds a newly added provider as General when General has none yet, so the first provider is
 * enough to start chatting. True when it bound it.
 */
export async function bindGeneralIfEmpty(providerId: string, protocol: string, modelId: string): Promise<boolean> {
  if (!providerId || !modelId) return false;
  const active = await invoke("get_active_config");
  const general = active.ok ? active.data?.general : undefined;
  if (!active.ok || (general && (general.is_configured || general.provider_id))) return false;
  const bound = await invoke("switch_role_cmd", { req: { role: "general", provider_id: providerId, protocol, model_id: modelId } });
  return bound.ok;
}

export function deleteProvider(providerId: string) {
  return invoke("delete_provider_cmd", { providerId });
}

export function addModelToProvider(providerId: string, modelId: string) {
  return invoke("add_model_to_provider_cmd", { providerId, modelId });
}

export function deleteModelFromProvider(providerId: string, modelId: string) {
  return invoke("delete_model_from_provider_cmd", { providerId, modelId });
}

export function updateProviderBasic(change: ProviderBasicChange) {
  const req: UpdateProviderBasicRequest = { provider_id: change.providerId, name: change.name, endpoints: change.endpoints };
  if (change.apiKey) req.api_key = change.apiKey;
  return invoke("update_provider_basic_cmd", { req });
}

export function updateProviderHeaders(providerId: string, headers: Record<string, string>) {
  return invoke("update_provider_headers_cmd", { req: { provider_id: providerId, headers } });
}

export function testProvider(providerId: string, protocol: string, modelId: string) {
  return invoke("test_provider_cmd", { req: { provider_id: providerId, protocol, model_id: modelId } });
}
