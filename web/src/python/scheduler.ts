// The runtime's event loop hands every "call soon" of a Python coroutine to a scheduler. In a
// WebKit worker the runtime's own one falls back to setTimeout(0), which the engine clamps to 4 ms
// once timers nest; one `print(1)` passes through a dozen such steps. This scheduler runs them as
// tasks of one message port that lives as long as the worker: still a task of its own each, in the
// order they were asked for, but without the clamp. Later callbacks keep their timer.

export type Schedule = (callback: () => void, delayMs?: number) => void;

/** Delays up to this many milliseconds count as "now" (the runtime draws the same line). */
const IMMEDIATE_MAX_MS = 2;

export function createTaskScheduler(setTimer: (callback: () => void, ms: number) => unknown = setTimeout): Schedule {
  const channel = new MessageChannel();
  const queue: (() => void)[] = [];
  channel.port1.onmessage = () => {
    // One message per callback, so each one still runs as a task of its own.
    const callback = queue.shift();
    callback?.();
  };
  return (callback, delayMs = 0) => {
    if (delayMs > IMMEDIATE_MAX_MS) {
      setTimer(callback, delayMs);
      return;
    }
    queue.push(callback);
    channel.port2.postMessage(null);
  };
}
