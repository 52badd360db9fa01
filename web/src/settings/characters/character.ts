// A character as the tab holds it: the record read from the back end's answer, the changes an edit
// makes to it, and the rules of its fields (heartbeat interval, note slugs, skill selection, the
// models it may be bound to). Pure functions; no I/O.
import type { CharacterConfig } from "../../bridge/command_types";
import { normalizeProtocol, type Provider } from "../models";

/** The back end's record without the list order and the default session, which the tab does not keep. */
export type Character = Omit<CharacterConfig, "sort_order" | "default_session_id">;

export type Changes = Partial<Omit<Character, "id">>;

export interface PersonaPreset {
  id: string;
  name: string;
  summary: string;
}

export const TOOL_PERMISSIONS = [
  ["inherit", "继承全局设置"],
  ["all", "全部工具"],
  ["read_only", "仅读取"],
  ["none", "无工具"],
] as const;

/** Changes the sidebar shows, so the list is announced when one of them is saved. */
export const LISTED_FIELDS: readonly (keyof Changes)[] = ["enabled", "name", "avatar_emoji", "welcome_message"];

const text = (v: unknown) => (typeof v === "string" ? v : "");

export function readCharacter(raw: unknown): Character {
  const c = (raw ?? {}) as Record<string, unknown>;
  return {
    id: text(c.id),
    name: text(c.name),
    avatar_emoji: text(c.avatar_emoji),
    description: text(c.description),
    welcome_message: text(c.welcome_message),
    system_prompt: text(c.system_prompt),
    use_persona_preset: c.use_persona_preset === true,
    persona_preset: text(c.persona_preset),
    persona_prompt: text(c.persona_prompt),
    tool_permission: text(c.tool_permission) || "inherit",
    skill_ids: Array.isArray(c.skill_ids) ? c.skill_ids.map(String) : [],
    model_provider_id: text(c.model_provider_id),
    model_protocol: text(c.model_protocol),
    model_id: text(c.model_id),
    enabled: c.enabled !== false,
    heartbeat_enabled: c.heartbeat_enabled === true,
    heartbeat_interval_hours: typeof c.heartbeat_interval_hours === "number" ? c.heartbeat_interval_hours : 24,
    heartbeat_prompt: text(c.heartbeat_prompt),
    last_heartbeat_at: typeof c.last_heartbeat_at === "string" ? c.last_heartbeat_at : null,
  };
}

/** Unreadable or 0 becomes 24 hours; anything else is kept within 1..720. */
export function heartbeatHours(raw: string): number {
  const n = Number.parseInt(raw.trim(), 10);
  if (!Number.isFinite(n) || n === 0) return 24;
  return Math.min(720, Math.max(1, n));
}

/** A note slug: lower case, a–z 0–9 "-" "_" kept, anything else "-", no repeated or edge "-". */
export function normalizeSlug(raw: string): string {
  return raw
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9_-]/g, "-")
    .replace(/-+/g, "-")
    .replace(/^-+|-+$/g, "");
}

/**
 * The stored skill list after a check box changed: unchecking while every skill is in use (empty
 * list) selects all the others; a selection covering every installed skill is stored as empty.
 */
export function toggleSkill(current: readonly string[], installed: readonly string[], id: string, checked: boolean): string[] {
  let next: string[];
  if (current.length === 0) next = checked ? [] : installed.filter((s) => s !== id);
  else next = checked ? [...current.filter((s) => s !== id), id] : current.filter((s) => s !== id);
  const covers = installed.length > 0 && installed.every((s) => next.includes(s));
  return covers ? [] : next;
}

export interface ModelChoice {
  key: string;
  label: string;
  provider_id: string;
  protocol: string;
  model_id: string;
}

export function modelChoices(providers: readonly Provider[]): ModelChoice[] {
  return providers.flatMap((p) =>
    p.models.map((m) => ({
      key: `${p.id}\u0000${m.id}`,
      label: `${p.name} / ${m.id}`,
      provider_id: p.id,
      protocol: p.endpoints[0] ? normalizeProtocol(p.endpoints[0].protocol) : "openai",
      model_id: m.id,
    })),
  );
}
