// The providers tab's one road to the back end: every command the tab sends, with its answer typed.
import { invoke, type ApiResponse } from "../../bridge/ipc";
import type { TestResult } from "../models";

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

export function addProvider(p: NewProvider): Promise<ApiResponse<unknown>> {
  return invoke("add_provider_cmd", {
    req: { name: p.name, api_key: p.apiKey, protocol: p.protocol, base_url: p.baseUrl, models: p.models },
  });
}

export function deleteProvider(providerId: string): Promise<ApiResponse<null>> {
  return invoke("delete_provider_cmd", { providerId });
}

export function addModelToProvider(providerId: string, modelId: string): Promise<ApiResponse<unknown>> {
  return invoke("add_model_to_provider_cmd", { providerId, modelId });
}

export function deleteModelFromProvider(providerId: string, modelId: string): Promise<ApiResponse<unknown>> {
  return invoke("delete_model_from_provider_cmd", { providerId, modelId });
}

export function updateProviderBasic(change: ProviderBasicChange): Promise<ApiResponse<unknown>> {
  const req: Record<string, unknown> = { provider_id: change.providerId, name: change.name, endpoints: change.endpoints };
  if (change.apiKey) req.api_key = change.apiKey;
  return invoke("update_provider_basic_cmd", { req });
}

export function updateProviderHeaders(providerId: string, headers: Record<string, string>): Promise<ApiResponse<unknown>> {
  return invoke("update_provider_headers_cmd", { req: { provider_id: providerId, headers } });
}

export function testProvider(providerId: string, protocol: string, modelId: string): Promise<ApiResponse<TestResult>> {
  return invoke<TestResult>("test_provider_cmd", { req: { provider_id: providerId, protocol, model_id: modelId } });
}
