// The cron editor's model: common schedules as simple choices, the expression built from them, the
// simplest choice that reads a stored expression, and a Chinese description of any expression.
import cronstrue from "cronstrue/i18n";

export type ScheduleKind = "workdays" | "daily" | "weekly" | "monthly" | "hourly" | "custom";

export interface CronState {
  kind: ScheduleKind;
  minute: number;
  hour: number;
  weekday: number;
  day: number;
  interval: number;
  custom: string;
}

export const SCHEDULE_KINDS: readonly [ScheduleKind, string][] = [
  ["workdays", "工作日"],
  ["daily", "每天"],
  ["weekly", "每周"],
  ["monthly", "每月"],
  ["hourly", "每小时"],
  ["custom", "自定义"],
];

/** Weekdays in the order shown: Monday first, Sunday (0) last. */
export const WEEKDAYS: readonly [number, string][] = [
  [1, "周一"],
  [2, "周二"],
  [3, "周三"],
  [4, "周四"],
  [5, "周五"],
  [6, "周六"],
  [0, "周日"],
];

export const DEFAULT_CRON = "0 9 * * 1-5";
export const DEFAULT_CRON_STATE: CronState = { kind: "workdays", minute: 0, hour: 9, weekday: 1, day: 1, interval: 1, custom: DEFAULT_CRON };

export const QUICK_CHOICES: readonly [string, string][] = [
  ["工作日 09:00", "0 9 * * 1-5"],
  ["每天 09:00", "0 9 * * *"],
  ["每周一 09:00", "0 9 * * 1"],
  ["每 2 小时", "0 */2 * * *"],
  ["每小时整点", "0 * * * *"],
  ["每月 1 日 09:00", "0 9 1 * *"],
];

const fit = (n: number, min: number, max: number) => Math.min(max, Math.max(min, Math.trunc(Number.isFinite(n) ? n : min)));

export function cronOf(s: CronState): string {
  const m = fit(s.minute, 0, 59);
  const h = fit(s.hour, 0, 23);
  switch (s.kind) {
    case "workdays":
      return `${m} ${h} * * 1-5`;
    case "daily":
      return `${m} ${h} * * *`;
    case "weekly":
      return `${m} ${h} * * ${fit(s.weekday, 0, 6)}`;
    case "monthly":
      return `${m} ${h} ${fit(s.day, 1, 31)} * *`;
    case "hourly": {
      const n = fit(s.interval, 1, 23);
      return n === 1 ? `${m} * * * *` : `${m} */${n} * * *`;
    }
    case "custom":
      return s.custom;
  }
}

const plain = (text: string, min: number, max: number): number | null => {
  if (!/^\d+$/.test(text)) return null;
  const n = Number(text);
  return n >= min && n <= max ? n : null;
};

/** The simplest editor state that produces the expression. */
export function stateOf(expr: string): CronState {
  const custom: CronState = { ...DEFAULT_CRON_STATE, kind: "custom", custom: expr };
  const text = expr.trim();
  if (!text) return { ...custom, custom: "" };
  let fields = text.split(/\s+/);
  if (fields.length === 6) {
    if (fields[0] !== "0") return custom;
    fields = fields.slice(1);
  }
  if (fields.length !== 5) return custom;
  const [mi, ho, dom, mon, dow] = fields;
  const minute = plain(mi, 0, 59);
  if (minute === null || mon !== "*") return custom;
  const base = { ...DEFAULT_CRON_STATE, minute, custom: expr };
  if (dom === "*" && dow === "*") {
    if (ho === "*") return { ...base, kind: "hourly", interval: 1 };
    const every = /^\*\/(\d+)$/.exec(ho);
    if (every) {
      const n = plain(every[1], 1, 23);
      if (n !== null) return { ...base, kind: "hourly", interval: n };
    }
  }
  const hour = plain(ho, 0, 23);
  if (hour === null) return custom;
  const at = { ...base, hour };
  if (dom === "*" && dow === "1-5") return { ...at, kind: "workdays" };
  if (dom === "*" && dow === "*") return { ...at, kind: "daily" };
  if (dom === "*") {
    const w = plain(dow, 0, 7);
    if (w !== null) return { ...at, kind: "weekly", weekday: w % 7 };
  }
  if (dow === "*") {
    const d = plain(dom, 1, 31);
    if (d !== null) return { ...at, kind: "monthly", day: d };
  }
  return custom;
}

const two = (n: number) => String(n).padStart(2, "0");
export const weekdayName = (w: number) => WEEKDAYS.find(([k]) => k === w)?.[1] ?? "";

/** The description shown under the editor. */
export function describeCron(expr: string): string {
  if (!expr.trim()) return "请输入 Cron 表达式";
  const s = stateOf(expr);
  const hm = `${two(s.hour)}:${two(s.minute)}`;
  switch (s.kind) {
    case "workdays":
      return `每个工作日 ${hm}`;
    case "daily":
      return `每天 ${hm}`;
    case "weekly":
      return `每周${weekdayName(s.weekday).slice(1)} ${hm}`;
    case "monthly":
      return `每月 ${s.day} 日 ${hm}`;
    case "hourly":
      return s.interval === 1 ? `每小时的第 ${two(s.minute)} 分钟` : `每 ${s.interval} 小时的第 ${two(s.minute)} 分钟`;
    case "custom":
      try {
        return cronstrue.toString(expr.trim(), { locale: "zh_CN", use24HourTimeFormat: true });
      } catch {
        return "自定义 Cron 表达式";
      }
  }
}
