// The worker's scheduler for the runtime's event loop: immediate steps run soon and in order, a
// long run of them gives timers and messages their turn, and later callbacks keep their timer.
import { describe, expect, it, vi } from "vitest";
import { createTaskScheduler, SLICE_MS } from "./scheduler";

const microtasks = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

describe("createTaskScheduler", () => {
  it("runs immediate steps after the current code, in order", async () => {
    const schedule = createTaskScheduler();
    const seen: string[] = [];
    schedule(() => {
      seen.push("a");
      schedule(() => seen.push("c"));
    });
    schedule(() => seen.push("b"), 0);
    schedule(() => seen.push("d"), 2);
    expect(seen).toEqual([]);
    await microtasks();
    expect(seen).toEqual(["a", "b", "d", "c"]);
  });

  it("holds the steps of a slice that ran out until a task boundary, keeping their order", async () => {
    let clock = 0;
    const timers: { callback: () => void; ms: number }[] = [];
    const schedule = createTaskScheduler((callback, ms) => timers.push({ callback, ms }), () => clock);
    const seen: string[] = [];
    schedule(() => seen.push("first"));
    await microtasks();
    clock = SLICE_MS + 1;
    schedule(() => seen.push("held 1"));
    schedule(() => seen.push("held 2"));
    await microtasks();
    expect(seen).toEqual(["first"]);
    // The slice's boundary timer is the only one; when it fires, the held steps go on in order.
    expect(timers.map((t) => t.ms)).toEqual([0]);
    timers[0].callback();
    schedule(() => seen.push("after"));
    await microtasks();
    expect(seen).toEqual(["first", "held 1", "held 2", "after"]);
    expect(timers.map((t) => t.ms)).toEqual([0, 0]);
  });

  it("hands a later callback to the timer with its delay", () => {
    const setTimer = vi.fn();
    const schedule = createTaskScheduler(setTimer);
    const later = () => {};
    schedule(later, 3);
    schedule(later, 1500);
    expect(setTimer.mock.calls).toEqual([
      [later, 3],
      [later, 1500],
    ]);
  });
});
