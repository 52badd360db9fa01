// Pure pieces of the memory tab: the retrieval presets, the entry form with its checks and request
// bodies, and the search, filter and sort of the loaded entries.
import type { MemoryStrategyConfig } from "../global_config";
import type { MemoryEntry } from "../../bridge/command_types";

export type { MemoryEntry, MemoryEntryPage } from "../../bridge/command_types";

export const ENTRY_PAGE_SIZE = 200;

type PresetValues = Pick<
  MemoryStrategyConfig,
  | "relevance_threshold"
  | "max_prompt_entries"
  | "max_prompt_chars"
  | "procedural_quota"
  | "semantic_quota"
  | "episodic_quota"
  | "iteration_similarity_threshold"
  | "iteration_conflict_overlap_threshold"
>;

export interface RetrievalPreset {
  key: string;
  label: string;
  business: string;
  description: string;
  values: PresetValues;
}

const preset = (key: string, label: string, business: string, description: string, v: number[]): RetrievalPreset => ({
  key,
  label,
  business,
  description,
  values: {
    relevance_threshold: v[0],
    max_prompt_entries: v[1],
    max_prompt_chars: v[2],
    procedural_quota: v[3],
    semantic_quota: v[4],
    episodic_quota: v[5],
    iteration_similarity_threshold: v[6],
    iteration_conflict_overlap_threshold: v[7],
  },
});

export const RETRIEVAL_PRESETS: readonly RetrievalPreset[] = [
  preset("conservative", "保守", "稳妥回忆", "注入更全，适合探索期或上下文不稳定阶段。", [0.95, 9, 2000, 4, 3, 2, 0.66, 0.38]),
  preset("balanced", "平衡", "默认均衡", "默认推荐，召回质量和覆盖度保持均衡。", [1.05, 8, 1800, 4, 3, 2, 0.68, 0.35]),
  preset("focused", "强聚焦", "只看当前任务", "强过滤无关记忆，优先当前任务最相关信息。", [1.22, 6, 1400, 3, 2, 1, 0.72, 0.3]),
];

/** The preset whose eight values all equal the strategy's (within 0.0001), if any. */
export function activePreset(strategy: MemoryStrategyConfig): RetrievalPreset | null {
  return (
    RETRIEVAL_PRESETS.find((p) =>
      (Object.keys(p.values) as (keyof PresetValues)[]).every((k) => Math.abs(p.values[k] - strategy[k]) <= 0.0001),
    ) ?? null
  );
}

export const MEMORY_TYPES: readonly [string, string][] = [
  ["procedural", "程序性"],
  ["semantic", "语义性"],
  ["episodic", "情景性"],
];
export const MEMORY_SCOPES: readonly [string, string][] = [
  ["global", "全局"],
  ["workspace", "工作区"],
  ["session", "会话"],
];

const labelOf = (table: readonly [string, string][], v: string | null | undefined) => table.find(([k]) => k === v)?.[1] ?? (v || "");
export const typeLabel = (v: string | null | undefined) => labelOf(MEMORY_TYPES, v);
export const scopeLabel = (v: string | null | undefined) => labelOf(MEMORY_SCOPES, v);

export function sourceLabel(source: string | null | undefined): string {
  if (!source) return "未知来源";
  if (source === "auto") return "自动提取";
  if (source === "manual") return "手动添加";
  return source;
}

export const confidenceText = (v: number | null | undefined) => (typeof v === "number" && Number.isFinite(v) ? v.toFixed(2) : "--");

export interface EntryForm {
  title: string;
  content: string;
  tagsText: string;
  enabled: boolean;
  memoryType: string;
  scope: string;
  workspaceId: string;
  salienceText: string;
  confidenceText: string;
  invalidate: boolean;
}

export const EMPTY_ENTRY_FORM: EntryForm = {
  title: "",
  content: "",
  tagsText: "",
  enabled: true,
  memoryType: "semantic",
  scope: "global",
  workspaceId: "",
  salienceText: "",
  confidenceText: "",
  invalidate: false,
};

export function formOfEntry(e: MemoryEntry): EntryForm {
  const two = (v: number | null | undefined) => (typeof v === "number" && Number.isFinite(v) ? v.toFixed(2) : "");
  return {
    title: e.title ?? "",
    content: e.content ?? "",
    tagsText: (e.tags ?? []).join(", "),
    enabled: e.enabled,
    memoryType: e.memory_type || "semantic",
    scope: e.scope || "global",
    workspaceId: e.workspace_id ?? "",
    salienceText: two(e.salience),
    confidenceText: two(e.confidence),
    invalidate: Boolean(e.invalidated_at),
  };
}

/** Tags split at ",", "，" or line breaks, trimmed, empty and repeated ones dropped. */
export function tagsFromText(text: string): string[] {
  const out: string[] = [];
  for (const part of text.split(/[,，\r\n]+/)) {
    const t = part.trim();
    if (t && !out.includes(t)) out.push(t);
  }
  return out;
}

type Unit = { ok: true; value: number | undefined } | { ok: false; error: string };

function readUnit(text: string, name: string): Unit {
  const t = text.trim();
  if (!t) return { ok: true, value: undefined };
  const n = Number(t);
  if (!Number.isFinite(n)) return { ok: false, error: `${name}必须是 0 到 1 的数字` };
  if (n < 0 || n > 1) return { ok: false, error: `${name}需在 0 到 1 之间` };
  return { ok: true, value: n };
}

/** Why the form may not be sent, or null. */
export function entryFormProblem(form: EntryForm): string | null {
  if (!form.content.trim()) return "记忆内容不能为空";
  if (form.scope === "workspace" && !form.workspaceId.trim()) return "工作区作用域需要填写工作区";
  for (const [text, name] of [
    [form.salienceText, "显著性"],
    [form.confidenceText, "置信度"],
  ] as const) {
    const r = readUnit(text, name);
    if (!r.ok) return r.error;
  }
  return null;
}

const oneOf = (v: string, table: readonly [string, string][]) => {
  const t = v.trim().toLowerCase();
  return table.some(([k]) => k === t) ? t : undefined;
};
const unitOrAbsent = (text: string) => {
  const n = Number(text.trim());
  return text.trim() && Number.isFinite(n) ? Math.min(1, Math.max(0, n)) : undefined;
};

function commonFields(form: EntryForm) {
  const scope = oneOf(form.scope, MEMORY_SCOPES);
  const workspace = form.workspaceId.trim();
  return {
    title: form.title.trim() || undefined,
    content: form.content.trim(),
    tags: tagsFromText(form.tagsText),
    memory_type: oneOf(form.memoryType, MEMORY_TYPES),
    scope,
    workspace_id: scope === "workspace" && workspace ? workspace : undefined,
    salience: unitOrAbsent(form.salienceText),
    confidence: unitOrAbsent(form.confidenceText),
  };
}

const dropAbsent = (o: Record<string, unknown>) => Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined));

export function createBody(form: EntryForm): Record<string, unknown> {
  const c = commonFields(form);
  return dropAbsent({
    title: c.title,
    content: c.content,
    tags: c.tags,
    enabled: form.enabled,
    source: "manual",
    memory_type: c.memory_type,
    scope: c.scope,
    workspace_id: c.workspace_id,
    salience: c.salience,
    confidence: c.confidence,
  });
}

export function updateBody(id: string, form: EntryForm): Record<string, unknown> {
  const c = commonFields(form);
  return dropAbsent({
    id: id.trim(),
    title: c.title,
    content: c.content,
    tags: c.tags,
    enabled: form.invalidate ? false : form.enabled,
    memory_type: c.memory_type,
    scope: c.scope,
    workspace_id: c.workspace_id,
    salience: c.salience,
    confidence: c.confidence,
    invalidate: form.invalidate,
  });
}

/** Up to 8 distinct lower-case terms of the search text. */
export function memorySearchTerms(query: string): string[] {
  return [...new Set(query.toLowerCase().split(/\s+/).filter(Boolean))].slice(0, 8);
}

// Entries are replaced, never changed in place, so what is derived from one is kept beside it.
const haystacks = new WeakMap<MemoryEntry, string>();

function haystack(e: MemoryEntry): string {
  let h = haystacks.get(e);
  if (h === undefined) {
    h = buildHaystack(e);
    haystacks.set(e, h);
  }
  return h;
}

function buildHaystack(e: MemoryEntry): string {
  return [
    e.title,
    e.content,
    (e.tags ?? []).join(" "),
    e.source,
    e.source_session_id,
    e.memory_type,
    e.scope,
    e.workspace_id,
    e.hit_count == null ? "" : String(e.hit_count),
    e.last_used_at,
    e.invalidated_at,
  ]
    .filter((x) => x != null && x !== "")
    .join("\n")
    .toLowerCase();
}

export type StatusFilter = "all" | "active" | "invalid";
export type SortKey = "updated" | "hits" | "used";

export interface EntryFilter {
  terms: string[];
  status: StatusFilter;
  memoryType: string;
  scope: string;
}

export const isActive = (e: MemoryEntry) => e.enabled && !e.invalidated_at;

export function filterEntries(entries: readonly MemoryEntry[], f: EntryFilter): MemoryEntry[] {
  return entries.filter((e) => {
    if (f.status === "active" && !isActive(e)) return false;
    if (f.status === "invalid" && !e.invalidated_at) return false;
    if (f.memoryType && e.memory_type !== f.memoryType) return false;
    if (f.scope && e.scope !== f.scope) return false;
    if (f.terms.length === 0) return true;
    const hay = haystack(e);
    return f.terms.every((t) => hay.includes(t));
  });
}

/** A time text as milliseconds; a blank between date and time is accepted. Unreadable: 0. */
export function timeValue(text: string | null | undefined): number {
  if (!text) return 0;
  const ms = Date.parse(text.trim().replace(/^(\d{4}-\d{2}-\d{2}) /, "$1T"));
  return Number.isFinite(ms) ? ms : 0;
}

export function sortEntries(entries: readonly MemoryEntry[], key: SortKey): MemoryEntry[] {
  const keys: Record<SortKey, (e: MemoryEntry) => number> = {
    updated: (e) => timeValue(e.updated_at),
    hits: (e) => e.hit_count ?? 0,
    used: (e) => timeValue(e.last_used_at),
  };
  const order: SortKey[] = [key, ...(["updated", "hits", "used"] as SortKey[]).filter((k) => k !== key)];
  // Each entry's keys are read once (time texts are parsed), not at every comparison.
  const rows = entries.map((e) => ({ e, k: order.map((o) => keys[o](e)) }));
  rows.sort((a, b) => {
    for (let i = 0; i < order.length; i++) {
      const d = b.k[i] - a.k[i];
      if (d !== 0) return d;
    }
    return a.e.id < b.e.id ? 1 : a.e.id > b.e.id ? -1 : 0;
  });
  return rows.map((r) => r.e);
}

/** The content shown on a card: the first 280 characters, or while searching 72 around the first match. */
export function contentExcerpt(content: string, terms: readonly string[]): string {
  if (terms.length > 0) {
    const lower = content.toLowerCase();
    const hits = terms.map((t) => lower.indexOf(t)).filter((i) => i >= 0);
    if (hits.length > 0) {
      const at = Math.min(...hits);
      const start = Math.max(0, at - 36);
      const end = Math.min(content.length, start + 72);
      return (start > 0 ? "…" : "") + content.slice(start, end) + (end < content.length ? "…" : "");
    }
  }
  return content.length > 280 ? content.slice(0, 280) + "…" : content;
}

/** Appends the entries whose ids are new. */
export function mergeEntries(have: readonly MemoryEntry[], more: readonly MemoryEntry[]): MemoryEntry[] {
  const ids = new Set(have.map((e) => e.id));
  return [...have, ...more.filter((e) => !ids.has(e.id))];
}
