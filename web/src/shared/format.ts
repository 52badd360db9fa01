// Formatters the views share: byte sizes, grouped numbers and local times.

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

/**
 * A byte count in steps of 1024 ("1.50 KB", "146 KB"). Below 10 units two decimals, below 100 one,
 * otherwise none; plain bytes never have decimals. Zero, negative or unreadable values read "0 B".
 */
export function formatBytes(value: unknown): string {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() ? Number(value) : NaN;
  if (!Number.isFinite(n) || n <= 0) return "0 B";
  let size = n;
  let unit = 0;
  while (size >= 1024 && unit < BYTE_UNITS.length - 1) {
    size /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${Math.round(size)} B`;
  const digits = size < 10 ? 2 : size < 100 ? 1 : 0;
  return `${size.toFixed(digits)} ${BYTE_UNITS[unit]}`;
}

/** A whole number grouped the Chinese way ("12,345"); anything unreadable counts as 0. */
export function formatCount(value: unknown): string {
  const n = typeof value === "number" && Number.isFinite(value) ? value : 0;
  return n.toLocaleString("zh-CN");
}

// The back end writes RFC 3339 times with up to nine fractional digits, sometimes with a space for
// the "T"; Date.parse takes at most milliseconds in every engine, so the fraction is cut first.
const STAMP = /^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2}(?::\d{2})?)(?:[.,](\d+))?\s*(Z|[+-]\d{2}:?\d{2})?$/i;

/** The instant a stored time stands for, in milliseconds; NaN when it is unreadable. */
export function parseTimestamp(value: unknown): number {
  if (typeof value === "number") return Number.isFinite(value) ? value : NaN;
  if (typeof value !== "string" || !value.trim()) return NaN;
  const text = value.trim();
  const m = STAMP.exec(text);
  if (!m) return Date.parse(text);
  const fraction = m[3] ? `.${m[3].slice(0, 3).padEnd(3, "0")}` : "";
  const zone = m[4] ? (m[4].toUpperCase() === "Z" ? "Z" : m[4].length === 5 ? `${m[4].slice(0, 3)}:${m[4].slice(3)}` : m[4]) : "";
  const time = m[2].length === 5 ? `${m[2]}:00` : m[2];
  return Date.parse(`${m[1]}T${time}${fraction}${zone}`);
}

/**
 * Every time stamp the page shows: local date and 24-hour time, "2026/12/16 14:12:13". `missing` is
 * shown when the value is absent or unreadable.
 */
export function formatDateTime(value: unknown, missing = "-"): string {
  const ms = parseTimestamp(value);
  if (!Number.isFinite(ms)) return missing;
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}/${p(d.getMonth() + 1)}/${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

/**
 * The first non-empty line of a failure's cause, to show under the fixed failure text; null when
 * there is none or it only repeats that text. The back end has already redacted keys and secrets.
 */
export function causeLine(detail: string | null | undefined, shown: string): string | null {
  const line = (detail ?? "")
    .split(/\r?\n/)
    .map((l) => l.trim())
    .find((l) => l.length > 0);
  if (!line || line === shown.trim()) return null;
  return line;
}
