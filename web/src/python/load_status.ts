// Whether the page's Python runtime is being loaded, and since when: set by the runner from its
// worker's status messages, read by the code-run card, which shows the wait of a first run instead
// of a bare spinner. One value for the page, since the page has one runner.
import { useEffect, useState, useSyncExternalStore } from "react";

export interface LoadStatus {
  phase: "idle" | "loading" | "ready" | "error";
  /** When the phase began (ms since the epoch). */
  since: number;
}

let current: LoadStatus = { phase: "idle", since: 0 };
const listeners = new Set<() => void>();

export function setLoadPhase(phase: LoadStatus["phase"], now: number = Date.now()): void {
  if (current.phase === phase) return;
  current = { phase, since: now };
  for (const l of [...listeners]) l();
}

export const loadStatus = (): LoadStatus => current;

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** The status, and while loading the whole seconds passed, counted up once a second. */
export function useLoadStatus(): LoadStatus & { seconds: number } {
  const status = useSyncExternalStore(subscribe, loadStatus);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (status.phase !== "loading") return;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [status]);
  return { ...status, seconds: Math.max(0, Math.floor((now - status.since) / 1000)) };
}

export const LOADING_TEXT = "正在加载 Python 运行时（首次需要数秒）";
export const loadingNote = (seconds: number) => `${LOADING_TEXT} · 已等待 ${seconds} 秒`;
