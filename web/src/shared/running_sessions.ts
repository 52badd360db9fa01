// The sessions with a turn running in this window, as the chat view knows them. A stored session
// stays "active" between turns, so views that label sessions ask here whether one is really busy.

let running: ReadonlySet<string> = new Set();
const listeners = new Set<() => void>();

/** Marks or unmarks a session as running a turn; called by the chat view's session store. */
export function setSessionRunning(id: string, on: boolean): void {
  if (running.has(id) === on) return;
  const next = new Set(running);
  if (on) next.add(id);
  else next.delete(id);
  running = next;
  for (const l of [...listeners]) l();
}

export function subscribeRunningSessions(cb: () => void): () => void {
  listeners.add(cb);
  return () => listeners.delete(cb);
}

/** The current set; replaced (never changed in place) on every change. */
export const runningSessions = (): ReadonlySet<string> => running;
