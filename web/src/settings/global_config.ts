// The page copy of the global configuration and the one update body built from it. Every tab that
// edits the configuration (general, network, memory, pets, debug traces) works on this copy, so
// their edits are saved together in one body.
import type { GlobalConfigView, MemoryStrategyConfig, NetworkProxyConfig } from "../bridge/command_types";
import { approvalFieldsOf, normalizePets, readApprovalPreset } from "../shared/tables";

/** The configuration as the page holds it: the loaded view with its three nested parts normalised. */
export type GlobalConfig = GlobalConfigView;
export type { MemoryStrategyConfig, NetworkProxyConfig };

export const NETWORK_PROXY_DEFAULTS: NetworkProxyConfig = {
  enabled: false,
  proxy_url: "",
  no_proxy: "",
  use_for_llm_chat: true,
  use_for_provider_test: true,
  use_for_tts: false,
  use_for_asr: false,
  use_for_remote_relay: false,
};

const asObject = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

/** The stored values over the defaults, with the address and the bypass list trimmed. */
export function normalizeNetworkProxy(raw: unknown): NetworkProxyConfig {
  const r = asObject(raw);
  const out = { ...NETWORK_PROXY_DEFAULTS };
  for (const key of Object.keys(NETWORK_PROXY_DEFAULTS) as (keyof NetworkProxyConfig)[]) {
    const def = NETWORK_PROXY_DEFAULTS[key];
    const value = r[key];
    if (typeof value === typeof def) (out as Record<string, unknown>)[key] = value;
  }
  out.proxy_url = out.proxy_url.trim();
  out.no_proxy = out.no_proxy.trim();
  return out;
}

type StrategyRule = { kind: "number" | "count"; def: number; min: number; max: number } | { kind: "bool"; def: boolean };

const STRATEGY_RULES: Record<keyof MemoryStrategyConfig, StrategyRule> = {
  relevance_threshold: { kind: "number", def: 1.05, min: 0, max: 4 },
  max_prompt_entries: { kind: "count", def: 8, min: 1, max: 24 },
  max_prompt_chars: { kind: "count", def: 1800, min: 200, max: 8000 },
  procedural_quota: { kind: "count", def: 4, min: 1, max: 12 },
  semantic_quota: { kind: "count", def: 3, min: 1, max: 12 },
  episodic_quota: { kind: "count", def: 2, min: 1, max: 12 },
  iteration_similarity_threshold: { kind: "number", def: 0.68, min: 0.3, max: 0.95 },
  iteration_conflict_overlap_threshold: { kind: "number", def: 0.35, min: 0.1, max: 0.9 },
  auto_extract_enabled: { kind: "bool", def: true },
  hotness_decay_days: { kind: "number", def: 7, min: 1, max: 90 },
  cold_archive_enabled: { kind: "bool", def: false },
  cold_archive_min_age_days: { kind: "count", def: 14, min: 1, max: 365 },
  cold_archive_hotness_threshold: { kind: "number", def: 0.1, min: 0.01, max: 1 },
  max_entry_content_chars: { kind: "count", def: 400, min: 100, max: 4000 },
};

const clamp = (n: number, min: number, max: number) => Math.min(max, Math.max(min, n));

/**
 * Each field checked by its kind: a number that is not finite takes its default, else it is
 * clamped; a count not finite or not above 0 takes its default, else it is rounded and clamped.
 */
export function normalizeMemoryStrategy(raw: unknown): MemoryStrategyConfig {
  const r = asObject(raw);
  const out: Record<string, number | boolean> = {};
  for (const [key, rule] of Object.entries(STRATEGY_RULES)) {
    const value = r[key];
    if (rule.kind === "bool") {
      out[key] = typeof value === "boolean" ? value : rule.def;
    } else if (typeof value !== "number" || !Number.isFinite(value)) {
      out[key] = rule.def;
    } else if (rule.kind === "count") {
      out[key] = value > 0 ? clamp(Math.round(value), rule.min, rule.max) : rule.def;
    } else {
      out[key] = clamp(value, rule.min, rule.max);
    }
  }
  return out as unknown as MemoryStrategyConfig;
}

/** The page copy of what `get_global_config` returned. */
export function normalizeGlobalConfig(raw: unknown): GlobalConfig {
  const r = asObject(raw);
  return {
    ...(r as unknown as GlobalConfig),
    pet_agents: normalizePets(r.pet_agents),
    memory_strategy: normalizeMemoryStrategy(r.memory_strategy),
    network_proxy: normalizeNetworkProxy(r.network_proxy),
  };
}

/** One rule per line: trimmed, empty lines dropped, repeats dropped keeping the first. */
export function rulesFromText(text: string): string[] {
  const out: string[] = [];
  for (const line of text.split(/\r?\n/)) {
    const rule = line.trim();
    if (rule && !out.includes(rule)) out.push(rule);
  }
  return out;
}

export function rulesToText(rules: unknown): string {
  return Array.isArray(rules) ? rules.filter((r): r is string => typeof r === "string").join("\n") : "";
}

/** The `req` of `update_global_config`, keys in the order the back end documents. */
export function buildUpdateBody(config: GlobalConfig, rulesText: string): Record<string, unknown> {
  const approval = approvalFieldsOf(readApprovalPreset(config));
  return {
    approval_mode: approval.approval_mode,
    approval_timeout_secs: config.approval_timeout_secs,
    default_allowed_commands: rulesFromText(rulesText),
    auto_allow_all_commands: approval.auto_allow_all_commands,
    log_level: config.log_level,
    max_steps: config.max_steps,
    log_retention_days: config.log_retention_days,
    max_context_tokens: config.max_context_tokens,
    max_output_tokens: config.max_output_tokens,
    custom_prompt_file: config.custom_prompt_file ?? "",
    max_concurrent_subagents: config.max_concurrent_subagents || 0,
    persona_preset: config.persona_preset,
    persona_prompt: config.persona_prompt ?? "",
    pet_agents: normalizePets(config.pet_agents),
    memory_strategy: normalizeMemoryStrategy(config.memory_strategy),
    network_proxy: normalizeNetworkProxy(config.network_proxy),
    web_search_enabled: config.web_search_enabled,
    tavily_api_key: config.tavily_api_key ?? "",
    jina_api_key: config.jina_api_key ?? "",
    summarization_enabled: config.summarization_enabled,
    summarization_max_messages: config.summarization_max_messages,
    summarization_keep_recent: config.summarization_keep_recent,
    sandbox_enabled: config.sandbox_enabled,
    sandbox_timeout_secs: config.sandbox_timeout_secs,
    debug_trace_enabled: config.debug_trace_enabled,
  };
}

/** The approval wait as the back end stores it: 0 means the default 60, else 5..300. */
export function storedApprovalTimeout(secs: number): number {
  return secs === 0 ? 60 : clamp(secs, 5, 300);
}

/**
 * The body as the back end stores it: the numbers it bounds on save, bounded the same way, so the
 * page shows the stored value after a save (the save answers no data).
 */
export function storedForm(body: Record<string, unknown>): Record<string, unknown> {
  const out = { ...body };
  if (typeof out.approval_timeout_secs === "number") out.approval_timeout_secs = storedApprovalTimeout(out.approval_timeout_secs);
  if (typeof out.max_steps === "number") out.max_steps = Math.max(1, out.max_steps);
  return out;
}
