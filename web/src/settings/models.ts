// Providers and role bindings as the page reads them, the page's protocol names and the base-URL
// check made before a provider is added or edited.

export interface ProviderEndpoint {
  protocol: string;
  base_url: string;
}

export interface Provider {
  id: string;
  name: string;
  protocols: string[];
  endpoints: ProviderEndpoint[];
  models: { id: string }[];
  custom_headers: Record<string, string>;
}

export interface RoleBinding {
  is_configured: boolean;
  provider_id: string;
  protocol: string;
  model_id: string;
}

export type RoleId = "general" | "fast" | "pro";
export type ActiveConfig = Partial<Record<RoleId, RoleBinding>>;

export const PROTOCOLS = [
  { id: "openai", label: "OpenAI" },
  { id: "anthropic", label: "Anthropic" },
  { id: "gemini", label: "Gemini" },
  { id: "openai_response", label: "OpenAI Response" },
] as const;

/** "openai response" and "openai_response" in any case become "openai_response"; unknown names "openai". */
export function normalizeProtocol(raw: unknown): string {
  const text = typeof raw === "string" ? raw.trim().toLowerCase() : "";
  if (text === "openai response" || text === "openai_response") return "openai_response";
  if (text === "anthropic" || text === "gemini" || text === "openai") return text;
  return "openai";
}

export function protocolLabel(raw: unknown): string {
  const id = normalizeProtocol(raw);
  return PROTOCOLS.find((p) => p.id === id)!.label;
}

/** The providers of a `list_providers` answer, with missing lists read as empty. */
export function readProviders(data: unknown): Provider[] {
  if (!Array.isArray(data)) return [];
  return data
    .filter((p): p is Record<string, unknown> => !!p && typeof p === "object")
    .map((p) => ({
      id: String(p.id ?? ""),
      name: String(p.name ?? ""),
      protocols: Array.isArray(p.protocols) ? p.protocols.map(String) : [],
      endpoints: Array.isArray(p.endpoints)
        ? p.endpoints.map((e: { protocol?: unknown; base_url?: unknown }) => ({ protocol: String(e?.protocol ?? ""), base_url: String(e?.base_url ?? "") }))
        : [],
      models: Array.isArray(p.models) ? p.models.map((m: { id?: unknown }) => ({ id: String(m?.id ?? "") })).filter((m) => m.id) : [],
      custom_headers: p.custom_headers && typeof p.custom_headers === "object" ? { ...(p.custom_headers as Record<string, string>) } : {},
    }));
}

/** The protocols a provider offers, as page names, in its order without repeats. */
export function providerProtocols(provider: Provider | undefined): string[] {
  if (!provider) return [];
  const source = provider.protocols.length ? provider.protocols : provider.endpoints.map((e) => e.protocol);
  const out: string[] = [];
  for (const p of source) {
    const id = normalizeProtocol(p);
    if (!out.includes(id)) out.push(id);
  }
  return out;
}

export const BASE_URL_EMPTY = "Base URL 不能为空";
export const BASE_URL_INVALID = "Base URL 格式无效";
export const BASE_URL_SCHEME = "Base URL 必须以 http:// 或 https:// 开头";

/** Null when the (trimmed) base URL is usable, else the text that says why not. */
export function checkBaseUrl(url: string): string | null {
  if (!url) return BASE_URL_EMPTY;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return BASE_URL_INVALID;
  }
  const scheme = parsed.protocol.replace(/:$/, "").toLowerCase();
  return scheme === "http" || scheme === "https" ? null : BASE_URL_SCHEME;
}

/** The model ids of a comma-separated text: trimmed, empty entries dropped. */
export function splitModels(text: string): string[] {
  return text
    .split(",")
    .map((m) => m.trim())
    .filter(Boolean);
}

export type { ConnectionTestReply as TestResult } from "../bridge/command_types";
