// The worker's scheduler for the runtime's event loop: immediate callbacks run as tasks of their
// own, in order, and later ones keep their timer.
import { describe, expect, it, vi } from "vitest";
import { createTaskScheduler } from "./scheduler";

const nextTask = () => new Promise((resolve) => setTimeout(resolve, 20));

describe("createTaskScheduler", () => {
  it("runs immediate callbacks later, in order, each as a task of its own", async () => {
    const schedule = createTaskScheduler();
    const seen: string[] = [];
    schedule(() => {
      seen.push("a");
      // A microtask of the first callback runs before the second callback: they are separate tasks.
      void Promise.resolve().then(() => seen.push("a's microtask"));
    });
    schedule(() => seen.push("b"), 0);
    schedule(() => seen.push("c"), 2);
    expect(seen).toEqual([]);
    await nextTask();
    expect(seen).toEqual(["a", "a's microtask", "b", "c"]);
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
