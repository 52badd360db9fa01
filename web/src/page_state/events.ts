// In-page notification events: custom events on the window that keep the views in step. They never
// leave the page.
import { DEFAULT_CHARACTER_ID, STORAGE_KEYS, readText, writeText } from "./storage";

export const PAGE_EVENTS = {
  sessionChanged: "vexalo:session-changed",
  sessionLifecycle: "vexalo:session-lifecycle",
  characterChanged: "vexalo:character-changed",
  characterListChanged: "vexalo:character-list-changed",
} as const;

export type SessionLifecycleType = "cleared" | "deleted" | "archived" | "updated";

export type SessionLifecycleDetail =
  | { type: "cleared" }
  | { type: "deleted" | "archived" | "updated"; sessionId: string };

const LIFECYCLE_TYPES: readonly string[] = ["cleared", "deleted", "archived", "updated"];

/**
 * The accepted form of a lifecycle detail, or null: the type must be one of the four, and every
 * type but "cleared" needs a non-empty session id after trimming.
 */
export function parseLifecycleDetail(detail: unknown): SessionLifecycleDetail | null {
  if (!detail || typeof detail !== "object") return null;
  const d = detail as { type?: unknown; sessionId?: unknown };
  if (typeof d.type !== "string" || !LIFECYCLE_TYPES.includes(d.type)) return null;
  if (d.type === "cleared") return { type: "cleared" };
  const sessionId = typeof d.sessionId === "string" ? d.sessionId.trim() : "";
  if (!sessionId) return null;
  return { type: d.type as "deleted" | "archived" | "updated", sessionId };
}

export function emitSessionLifecycle(type: SessionLifecycleType, sessionId?: string | null): void {
  const detail = parseLifecycleDetail({ type, sessionId });
  if (!detail) return;
  window.dispatchEvent(new CustomEvent(PAGE_EVENTS.sessionLifecycle, { detail }));
}

export function onSessionLifecycle(handler: (detail: SessionLifecycleDetail) => void): () => void {
  const listener = (e: Event) => {
    const detail = parseLifecycleDetail((e as CustomEvent).detail);
    if (detail) handler(detail);
  };
  window.addEventListener(PAGE_EVENTS.sessionLifecycle, listener);
  return () => window.removeEventListener(PAGE_EVENTS.sessionLifecycle, listener);
}

export function readCurrentSessionId(): string | null {
  const v = readText("session", STORAGE_KEYS.currentSessionId)?.trim();
  return v ? v : null;
}

/** Stores the session in view (trimmed; removed when none) and announces it. */
export function storeCurrentSessionId(sessionId: string | null | undefined): void {
  const v = sessionId?.trim() || null;
  writeText("session", STORAGE_KEYS.currentSessionId, v);
  window.dispatchEvent(new CustomEvent(PAGE_EVENTS.sessionChanged, { detail: { sessionId: v } }));
}

export function onSessionChanged(handler: (sessionId: string | null) => void): () => void {
  const listener = (e: Event) => {
    const id = (e as CustomEvent).detail?.sessionId;
    handler(typeof id === "string" && id ? id : null);
  };
  window.addEventListener(PAGE_EVENTS.sessionChanged, listener);
  return () => window.removeEventListener(PAGE_EVENTS.sessionChanged, listener);
}

export function readActiveCharacterId(): string {
  return readText("local", STORAGE_KEYS.activeCharacterId)?.trim() || DEFAULT_CHARACTER_ID;
}

/** Stores the selected character (the default one when empty) and announces it. */
export function storeActiveCharacterId(characterId: string | null | undefined): void {
  const v = characterId?.trim() || DEFAULT_CHARACTER_ID;
  writeText("local", STORAGE_KEYS.activeCharacterId, v);
  window.dispatchEvent(new CustomEvent(PAGE_EVENTS.characterChanged, { detail: { characterId: v } }));
}

export function onCharacterChanged(handler: (characterId: string) => void): () => void {
  const listener = (e: Event) => {
    const id = (e as CustomEvent).detail?.characterId;
    handler(typeof id === "string" && id.trim() ? id.trim() : DEFAULT_CHARACTER_ID);
  };
  window.addEventListener(PAGE_EVENTS.characterChanged, listener);
  return () => window.removeEventListener(PAGE_EVENTS.characterChanged, listener);
}

export function emitCharacterListChanged(): void {
  window.dispatchEvent(new CustomEvent(PAGE_EVENTS.characterListChanged));
}

export function onCharacterListChanged(handler: () => void): () => void {
  window.addEventListener(PAGE_EVENTS.characterListChanged, handler);
  return () => window.removeEventListener(PAGE_EVENTS.characterListChanged, handler);
}
