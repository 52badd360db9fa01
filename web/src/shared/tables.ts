// Tables that the chat view and the settings tabs share, so both read and write the same values:
// the approval presets and mode names, the page form of a pet agent, and the task types pets are
// routed by.

// ---- approval presets ----

export type ApprovalPreset = "conservative" | "auto_allow_safe" | "fully_managed";

export interface ApprovalFields {
  approval_mode: string;
  auto_allow_all_commands: boolean;
}

export const APPROVAL_PRESETS: readonly { id: ApprovalPreset; label: string; fields: ApprovalFields }[] = [
  {
    id: "conservative",
    label: "保守：命令逐条审核",
    fields: { approval_mode: "auto_read", auto_allow_all_commands: false },
  },
  {
    id: "auto_allow_safe",
    label: "自动通过：危险命令仍需审核",
    fields: { approval_mode: "auto_read", auto_allow_all_commands: true },
  },
  {
    id: "fully_managed",
    label: "全托管：AI 操作全部自动通过",
    fields: { approval_mode: "auto_all", auto_allow_all_commands: true },
  },
];

const APPROVAL_MODE_LABELS: Readonly<Record<string, string>> = {
  manual: "逐项审批",
  auto_read: "只读操作自动通过",
  auto_all: "全部自动通过",
};

/** A stored approval mode by its Chinese name; an unknown one as it is, an absent one as "--". */
export function approvalModeLabel(mode: string | null | undefined): string {
  const key = (mode ?? "").trim().toLowerCase();
  if (!key) return "--";
  return APPROVAL_MODE_LABELS[key] ?? mode!.trim();
}

/** The preset a loaded configuration shows. A stored "manual" reads as conservative. */
export function readApprovalPreset(config: {
  approval_mode?: unknown;
  auto_allow_all_commands?: unknown;
} | null | undefined): ApprovalPreset {
  const mode = typeof config?.approval_mode === "string" ? config.approval_mode.trim().toLowerCase() : "";
  if (mode === "auto_all") return "fully_managed";
  if (config?.auto_allow_all_commands === true) return "auto_allow_safe";
  return "conservative";
}

/** The two approval fields a preset is saved as (never "manual"). */
export function approvalFieldsOf(preset: ApprovalPreset): ApprovalFields {
  const found = APPROVAL_PRESETS.find((p) => p.id === preset) ?? APPROVAL_PRESETS[0];
  return { ...found.fields };
}

export function approvalPresetLabel(preset: ApprovalPreset): string {
  return (APPROVAL_PRESETS.find((p) => p.id === preset) ?? APPROVAL_PRESETS[0]).label;
}

// ---- task types ----

export interface TaskType {
  id: string;
  label: string;
  aliases: readonly string[];
  keywords: readonly string[];
}

export const TASK_TYPES: readonly TaskType[] = [
  {
    id: "research",
    label: "资料检索",
    aliases: ["检索", "搜索", "调研", "research", "lookup", "fact_check", "fact-check", "fact check"],
    keywords: ["research", "search", "lookup", "fact check", "fact-check", "资料检索", "检索", "搜索", "查找", "调研", "信息收集", "事实核查"],
  },
  {
    id: "analysis",
    label: "分析归纳",
    aliases: ["分析", "归纳", "analysis", "analyze", "洞察"],
    keywords: ["analysis", "analyze", "分析", "归纳", "洞察", "评估", "对比", "拆解"],
  },
  {
    id: "writing",
    label: "写作润色",
    aliases: ["写作", "润色", "改写", "文案", "writing", "rewrite", "copywriting"],
    keywords: ["writing", "write", "rewrite", "copywriting", "文案", "写作", "润色", "改写", "总结"],
  },
  {
    id: "review",
    label: "审查校对",
    aliases: ["审查", "校对", "质检", "review", "audit", "qa"],
    keywords: ["review", "audit", "qa", "code review", "审查", "校对", "质检", "风险", "回归", "检查"],
  },
  {
    id: "coding",
    label: "编码实现",
    aliases: ["编码", "开发", "实现", "coding", "code", "implement", "debug", "refactor"],
    keywords: ["coding", "code", "implement", "debug", "refactor", "开发", "编码", "实现", "修复", "重构", "脚本"],
  },
  {
    id: "planning",
    label: "方案规划",
    aliases: ["规划", "方案", "计划", "排期", "planning", "plan", "roadmap", "milestone"],
    keywords: ["planning", "plan", "roadmap", "milestone", "规划", "方案", "计划", "排期", "里程碑", "优先级"],
  },
];

export const MAX_TASK_TYPES = 12;

/** The plain form of a task-type word: lower case, "_" for blanks and every other character. */
function plainTaskType(raw: string): string {
  return raw
    .trim()
    .toLowerCase()
    .replace(/\s+/g, "_")
    .replace(/[^a-z0-9_\u4e00-\u9fa5]/g, "_")
    .replace(/_+/g, "_")
    .replace(/^_+|_+$/g, "");
}

const TASK_TYPE_BY_NAME: ReadonlyMap<string, string> = (() => {
  const map = new Map<string, string>();
  for (const t of TASK_TYPES) {
    for (const name of [t.id, t.label, ...t.aliases]) {
      const key = plainTaskType(name);
      if (key && !map.has(key)) map.set(key, t.id);
    }
  }
  return map;
})();

/** A table id for a known word, else the plain form itself (a custom type; "" when nothing is left). */
export function normalizeTaskType(raw: unknown): string {
  if (typeof raw !== "string") return "";
  const plain = plainTaskType(raw);
  return TASK_TYPE_BY_NAME.get(plain) ?? plain;
}

/** Each entry normalised; empty results and repeats dropped; at most 12 kept, in order. */
export function normalizeTaskTypes(list: unknown): string[] {
  if (!Array.isArray(list)) return [];
  const out: string[] = [];
  for (const raw of list) {
    const t = normalizeTaskType(raw);
    if (!t || out.includes(t)) continue;
    out.push(t);
    if (out.length === MAX_TASK_TYPES) break;
  }
  return out;
}

export function taskTypeLabel(id: string): string {
  return TASK_TYPES.find((t) => t.id === id)?.label ?? id;
}

// ---- pet agents ----

export interface PetAgentConfig {
  id: string;
  name: string;
  description: string;
  system_prompt: string;
  enabled: boolean;
  auto_route_enabled: boolean;
  auto_route_task_types: string[];
  model_provider_id: string;
  model_protocol: string;
  model_id: string;
}

const text = (v: unknown): string => (typeof v === "string" ? v.trim() : "");

/** The page form of one pet, or null when it has no name after trimming. */
export function normalizePet(raw: unknown): PetAgentConfig | null {
  if (!raw || typeof raw !== "object") return null;
  const p = raw as Record<string, unknown>;
  const name = text(p.name);
  if (!name) return null;
  return {
    id: text(p.id),
    name,
    description: text(p.description),
    system_prompt: text(p.system_prompt),
    enabled: typeof p.enabled === "boolean" ? p.enabled : true,
    auto_route_enabled: p.auto_route_enabled === true,
    auto_route_task_types: normalizeTaskTypes(p.auto_route_task_types),
    model_provider_id: text(p.model_provider_id),
    model_protocol: text(p.model_protocol).toLowerCase(),
    model_id: text(p.model_id),
  };
}

export function normalizePets(list: unknown): PetAgentConfig[] {
  if (!Array.isArray(list)) return [];
  const out: PetAgentConfig[] = [];
  for (const raw of list) {
    const pet = normalizePet(raw);
    if (pet) out.push(pet);
  }
  return out;
}
