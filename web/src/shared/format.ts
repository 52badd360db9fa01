// Formatters the settings tabs share: byte sizes, grouped numbers and local times.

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

/** A time stamp as local date and time in the Chinese locale; "-" when absent or unreadable. */
export function formatDateTime(value: unknown): string {
  if (typeof value !== "string" && typeof value !== "number") return "-";
  if (typeof value === "string" && !value.trim()) return "-";
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return "-";
  return d.toLocaleString("zh-CN", { hour12: false });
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
