// The runtime's event loop hands every "call soon" of a Python coroutine to a scheduler. In a
// WebKit worker the runtime's own one falls back to setTimeout(0), which the engine clamps once
// timers nest, and a message port is no quicker there (twenty chained steps took about 45 ms either
// way on a busy machine); one `print(1)` passes through a dozen such steps. This scheduler runs
// them as microtasks, in the order they were asked for. So that a coroutine that keeps rescheduling
// itself cannot shut out timers and the runner's messages, a run of microtask steps is a slice of at
// most SLICE_MS: after that, the steps wait for the next task boundary and then go on in the same
// order. Later callbacks keep their timer.

export type Schedule = (callback: () => void, delayMs?: number) => void;

/** Delays up to this many milliseconds count as "now" (the runtime draws the same line). */
const IMMEDIATE_MAX_MS = 2;
/** The longest run of steps before timers and messages get their turn. */
export const SLICE_MS = 20;

export function createTaskScheduler(
  setTimer: (callback: () => void, ms: number) => unknown = setTimeout,
  now: () => number = () => performance.now(),
): Schedule {
  /** When the current slice began; null when none is open. */
  let sliceStart: number | null = null;
  /** Steps waiting for the next task boundary, once a slice has run out; null while none wait. */
  let held: (() => void)[] | null = null;

  const openSlice = () => {
    sliceStart = now();
    // Fires at the first task boundary after the slice: whatever waited for one has had its turn.
    setTimer(closeSlice, 0);
  };
  const closeSlice = () => {
    sliceStart = null;
    const waiting = held;
    held = null;
    if (!waiting) return;
    openSlice();
    for (const callback of waiting) queueMicrotask(callback);
  };

  return (callback, delayMs = 0) => {
    if (delayMs > IMMEDIATE_MAX_MS) {
      setTimer(callback, delayMs);
      return;
    }
    if (held) {
      held.push(callback);
      return;
    }
    if (sliceStart === null) {
      openSlice();
    } else if (now() - sliceStart > SLICE_MS) {
      held = [callback];
      return;
    }
    queueMicrotask(callback);
  };
}
