// Client state the page keeps in browser storage. Every value is text; a flag is "1" when set and
// the key is removed when it is cleared (never stored as "0").

export const STORAGE_KEYS = {
  currentSessionId: "vexalo.current-session-id",
  activeCharacterId: "vexalo.active-character-id.v1",
  sidebarCollapsed: "vexalo.layout.sidebar-collapsed.v1",
  sidebarWidth: "vexalo.layout.sidebar-width.v1",
  sessionListCollapsed: "vexalo.sidebar.session-list-collapsed.v1",
  firstEntryApprovalSetup: "vexalo.chat.first_entry_approval_setup.v1",
  firstEntryWarningAck: "vexalo.chat.first_entry_warning_ack.v2",
  firstEntryWarningSessionAck: "vexalo.chat.first_entry_warning_session_ack.v1",
  previewInstalledPlugins: "vexalo.preview.installed-plugins.v1",
} as const;

export const DEFAULT_CHARACTER_ID = "vexalo";

export const SIDEBAR_MIN_WIDTH = 180;
export const SIDEBAR_MAX_WIDTH = 480;
export const SIDEBAR_DEFAULT_WIDTH = 252;

type Area = "local" | "session";

function area(which: Area): Storage | null {
  try {
    return which === "local" ? window.localStorage : window.sessionStorage;
  } catch {
    // Storage can be switched off; the page then works without remembering anything.
    return null;
  }
}

export function readText(which: Area, key: string): string | null {
  try {
    return area(which)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeText(which: Area, key: string, value: string | null): void {
  try {
    const s = area(which);
    if (!s) return;
    if (value === null) s.removeItem(key);
    else s.setItem(key, value);
  } catch {
    // A full or disabled storage only costs the remembered value.
  }
}

/** Forgets everything the page keeps in both storage areas (the full reset). */
export function clearPageStorage(): void {
  for (const which of ["local", "session"] as const) {
    try {
      area(which)?.clear();
    } catch {
      // Nothing to forget in a storage that cannot be reached.
    }
  }
}

export function readFlag(which: Area, key: string): boolean {
  return readText(which, key) === "1";
}

export function writeFlag(which: Area, key: string, on: boolean): void {
  writeText(which, key, on ? "1" : null);
}

/** The sidebar width to use: the stored one when it is a whole pixel count within range, else 252. */
export function readSidebarWidth(): number {
  const raw = readText("local", STORAGE_KEYS.sidebarWidth);
  const n = raw === null || raw.trim() === "" ? NaN : Number(raw);
  if (!Number.isFinite(n) || n < SIDEBAR_MIN_WIDTH || n > SIDEBAR_MAX_WIDTH) return SIDEBAR_DEFAULT_WIDTH;
  return Math.round(n);
}

export function clampSidebarWidth(width: number): number {
  if (!Number.isFinite(width)) return SIDEBAR_DEFAULT_WIDTH;
  return Math.round(Math.min(SIDEBAR_MAX_WIDTH, Math.max(SIDEBAR_MIN_WIDTH, width)));
}

export function storeSidebarWidth(width: number): void {
  writeText("local", STORAGE_KEYS.sidebarWidth, String(clampSidebarWidth(width)));
}

export function readSidebarCollapsed(): boolean {
  return readFlag("local", STORAGE_KEYS.sidebarCollapsed);
}

export function storeSidebarCollapsed(collapsed: boolean): void {
  writeFlag("local", STORAGE_KEYS.sidebarCollapsed, collapsed);
}
