// Pet dispatch before a turn is sent ("/pet" lines or automatic routing by task type) and the
// helpers of the pet card that shows a `call_pet` call.
import { normalizeTaskTypes, taskTypeLabel, TASK_TYPES, type PetAgentConfig } from "../shared/tables";
import { toPlainText } from "./markdown";
import type { PetSubTool, ToolCallRecord } from "./types";

// ---- task-type candidates ----

const MARKER = /(?:任务类型|任务类别|task(?:[_\-\s]?type)?)[ \t]*[:：=][ \t]*([^\n]*)/gi;
const VALUE_SEPARATORS = /[，,、;；|/]/;

export interface TaskTypeCandidates {
  types: string[];
  source: "marker" | "keyword" | null;
}

function escapeRegExp(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

const keywordMatchers = new Map<string, (text: string) => number>();

function keywordCounter(keyword: string): (text: string) => number {
  let f = keywordMatchers.get(keyword);
  if (f) return f;
  const kw = keyword.toLowerCase();
  if (/[a-z]/.test(kw)) {
    const words = kw.split(/[\s_-]+/).filter(Boolean).map(escapeRegExp);
    const re = new RegExp(`(?<![a-z0-9])${words.join("[\\s_-]+")}(?![a-z0-9])`, "g");
    f = (text) => (text.match(re) ?? []).length;
  } else {
    f = (text) => (kw ? text.split(kw).length - 1 : 0);
  }
  keywordMatchers.set(keyword, f);
  return f;
}

/** Explicit markers first; without any, the table's keywords decide the single best type. */
export function taskTypeCandidates(text: string): TaskTypeCandidates {
  const plain = toPlainText(text);
  const values: string[] = [];
  for (const m of plain.matchAll(MARKER)) {
    for (const v of m[1].split(VALUE_SEPARATORS)) values.push(v);
  }
  const marked = normalizeTaskTypes(values);
  if (marked.length > 0) return { types: marked, source: "marker" };
  if (values.length > 0) return { types: [], source: null };
  const lower = plain.toLowerCase();
  let best: string | null = null;
  let bestScore = 0;
  for (const t of TASK_TYPES) {
    let score = 0;
    for (const kw of t.keywords) score += keywordCounter(kw)(lower);
    if (score > bestScore) {
      best = t.id;
      bestScore = score;
    }
  }
  return best ? { types: [best], source: "keyword" } : { types: [], source: null };
}

// ---- dispatch ----

const PET_LINE = /^\s*\/pet\s+([^\s,，]+(?:\s*[,，]\s*[^\s,，]+)*)\s+(\S.*)$/i;
const CONTEXT_LIMIT = 320;

export interface PetTask {
  petId: string;
  task: string;
}

export interface PetDispatch {
  /** What goes to the model instead of the typed text. */
  content: string;
  notice: string;
  tasks: PetTask[];
}

function oneLine(text: string): string {
  return text.replace(/\s+/g, " ").trim();
}

function cut(text: string, limit: number): string {
  const chars = Array.from(text);
  return chars.length > limit ? chars.slice(0, limit).join("") + "..." : text;
}

/** The dispatch of a message to pets, or null when no pet takes part (the text is sent unchanged). */
export function dispatchToPets(text: string, pets: readonly PetAgentConfig[]): PetDispatch | null {
  const enabled = pets.filter((p) => p.enabled && p.id);
  const byLowerId = new Map(enabled.map((p) => [p.id.toLowerCase(), p]));
  const remaining: string[] = [];
  const tasks: PetTask[] = [];
  const unknown = new Set<string>();
  let commandCount = 0;
  for (const line of text.split(/\r?\n/)) {
    const m = PET_LINE.exec(line);
    if (!m) {
      remaining.push(line);
      continue;
    }
    commandCount++;
    const task = m[2].trim();
    for (const raw of m[1].split(/\s*[,，]\s*/)) {
      const id = raw.trim();
      if (!id) continue;
      const pet = byLowerId.get(id.toLowerCase());
      if (!pet) unknown.add(id.toLowerCase());
      tasks.push({ petId: pet ? pet.id : id, task });
    }
  }

  let mode: { kind: "manual" } | { kind: "auto"; source: "marker" | "keyword" | null; type: string | null };
  let rest: string;
  if (commandCount > 0) {
    mode = { kind: "manual" };
    rest = remaining.join("\n").trim();
  } else {
    rest = text.trim();
    const found = taskTypeCandidates(text);
    let matchedType: string | null = null;
    for (const type of found.types) {
      const routed = enabled.filter((p) => p.auto_route_enabled && normalizeTaskTypes(p.auto_route_task_types).includes(type));
      if (routed.length > 0) {
        matchedType = type;
        for (const p of routed) tasks.push({ petId: p.id, task: rest });
        break;
      }
    }
    mode = { kind: "auto", source: found.source, type: matchedType };
  }

  const seen = new Set<string>();
  const unique = tasks.filter((t) => {
    const key = `${t.petId}\u0000${t.task}`;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
  if (unique.length === 0) return null;

  const sourceText = mode.kind === "auto" && mode.source === "marker" ? "任务类型标记" : "关键词识别";
  const typeLabel = mode.kind === "auto" && mode.type ? taskTypeLabel(mode.type) : null;
  let notice: string;
  if (mode.kind === "manual") {
    notice =
      unknown.size > 0
        ? `检测到 ${commandCount} 条 /pet 指令（其中 ${unknown.size} 个宠物未启用），将统一走 call_pet 工具链`
        : `检测到 ${commandCount} 条 /pet 指令，已统一切换到 call_pet 工具链`;
  } else if (typeLabel) {
    notice = `宠物系统已按${sourceText}命中任务类型「${typeLabel}」，将通过 call_pet 调度 ${unique.length} 个子任务...`;
  } else {
    notice = `宠物系统已自动路由，将通过 call_pet 调度 ${unique.length} 个子任务...`;
  }

  const context = rest ? cut(oneLine(toPlainText(rest)), CONTEXT_LIMIT) : "";
  const lines = [
    rest || "请先完成宠物子任务，再给出最终结论。",
    "",
    "[宠物工具调度任务]",
    "你必须通过 `call_pet` 工具执行以下子任务，不要直接在文本里假装执行。",
    "每条子任务至少对应一次 call_pet 调用，执行完全部任务后，再汇总成最终答复。",
    "",
  ];
  if (mode.kind === "auto") {
    lines.push(`- 调度方式：自动路由（${sourceText}）`);
    if (typeLabel) lines.push(`- 命中任务类型：${typeLabel}`);
  } else {
    lines.push("- 调度方式：手动 /pet 指令");
  }
  lines.push("", "调用清单（按 JSON 参数调用 call_pet）：");
  unique.forEach((t, i) => {
    const args: Record<string, string> = { pet_id: t.petId, task: t.task };
    if (context) args.context = context;
    lines.push(`${i + 1}. ${JSON.stringify(args)}`);
  });
  lines.push("", "注意：禁止跳过工具调用直接臆造宠物结果。");
  return { content: lines.join("\n"), notice, tasks: unique };
}

// ---- the pet card ----

const PRESET_AVATARS = new Set(["fox_scout", "owl_analyst", "beaver_engineer", "dolphin_writer", "collie_planner", "eagle_reviewer"]);

export function petAvatar(petId: string | null | undefined): string {
  const id = (petId ?? "").trim();
  return PRESET_AVATARS.has(id) ? `/pet-avatars/${id}.svg` : "/pet-avatars/pet_generic.svg";
}

function parseObject(text: string | null | undefined): Record<string, unknown> | null {
  try {
    const v = JSON.parse(text ?? "");
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

const str = (v: unknown) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));

export interface PetResult {
  petId: string;
  petName: string;
  reply: string;
  model: string;
  petSessionId: string;
}

export function petResult(record: ToolCallRecord): PetResult | null {
  const o = parseObject(record.result?.output);
  if (!o) return null;
  return { petId: str(o.pet_id), petName: str(o.pet_name), reply: str(o.reply), model: str(o.model), petSessionId: str(o.pet_session_id) };
}

export function petIdOf(record: ToolCallRecord): string {
  return str(parseObject(record.arguments)?.pet_id).trim() || petResult(record)?.petId || "";
}

export function petName(record: ToolCallRecord, pets: readonly PetAgentConfig[]): string {
  const fromResult = petResult(record)?.petName.trim();
  if (fromResult) return fromResult;
  const id = petIdOf(record);
  const configured = pets.find((p) => p.id === id)?.name;
  return configured || id || "宠物打工人";
}

/** Percent of the progress bar. */
export function petProgress(record: ToolCallRecord, subTools: readonly PetSubTool[]): number {
  switch (record.status) {
    case "pending":
      return 22;
    case "executing": {
      if (subTools.length === 0) return 66;
      const doneShare = subTools.filter((t) => t.status === "done").length / subTools.length;
      return Math.min(85, Math.round(30 + 55 * doneShare));
    }
    case "done":
      return record.result?.success ? 100 : 35;
    default:
      return 35;
  }
}

const ARG_LIMIT = 220;

/** `pet_id`, `task` and `context`, one line each, each value one-lined and cut to 220 characters. */
export function petArgumentLines(argumentsText: string): string[] {
  const o = parseObject(argumentsText) ?? {};
  return ["pet_id", "task", "context"].map((k) => `${k}: ${cut(oneLine(str(o[k])), ARG_LIMIT)}`);
}
