// The hold of the chat view's draws while the page's own Python runs are in flight, on a clock the
// test moves: when the view would draw, for each shape of a turn's events.
import { describe, expect, it } from "vitest";
import { PYTHON_CARD_HOLD_MS, PYTHON_CHAIN_DRAW_MS, PYTHON_RESULT_QUIET_MS, PythonRunHold, type Clock } from "./python_run_hold";
import type { StreamEventName, StreamPayloads } from "./stream_reducer";

class ManualClock implements Clock {
  now = 0;
  private seq = 0;
  private timers = new Map<number, { at: number; fn: () => void }>();

  setTimeout(fn: () => void, ms: number): unknown {
    const id = ++this.seq;
    this.timers.set(id, { at: this.now + ms, fn });
    return id;
  }

  clearTimeout(handle: unknown): void {
    this.timers.delete(handle as number);
  }

  get pending(): number {
    return this.timers.size;
  }

  /** Moves the time on, running each timer due on the way at its own moment. */
  advance(ms: number): void {
    const end = this.now + ms;
    for (;;) {
      let next: [number, { at: number; fn: () => void }] | undefined;
      for (const t of this.timers) if (t[1].at <= end && (!next || t[1].at < next[1].at)) next = t;
      if (!next) break;
      this.timers.delete(next[0]);
      this.now = next[1].at;
      next[1].fn();
    }
    this.now = end;
  }
}

/** A view like the store's: a change draws at once unless held, a release draws what was held. */
function rig() {
  const clock = new ManualClock();
  const draws: { at: number; changes: string[] }[] = [];
  let held = false;
  let pending: string[] = [];
  const draw = () => {
    draws.push({ at: clock.now, changes: pending });
    pending = [];
  };
  const hold = new PythonRunHold(
    {
      holdRenders: () => {
        held = true;
      },
      releaseRenders: () => {
        held = false;
        if (pending.length > 0) draw();
      },
    },
    clock,
  );
  /** One event of the turn: the hold sees it first, then the state takes its change, then the hold hears it is in. */
  const event = <N extends StreamEventName>(name: N, p: StreamPayloads[N], label: string) => {
    hold.see(name, p);
    pending.push(label);
    if (!held) draw();
    hold.applied(name);
  };
  const code = (language: string) => JSON.stringify({ language, code: "print(1)" });
  const call = (call_id: string, over: Partial<StreamPayloads["chat-stream-tool-call"]> = {}) =>
    event("chat-stream-tool-call", { request_id: "r", call_id, name: "execute_code", arguments: code("python"), requires_approval: false, ...over }, `call ${call_id}`);
  const result = (call_id: string) =>
    event("chat-stream-tool-result", { request_id: "r", call_id, name: "execute_code", success: true, output: "1", error: null }, `result ${call_id}`);
  const chunk = (text: string) => event("chat-stream-chunk", { request_id: "r", chunk: text }, `chunk ${text}`);
  return { clock, draws, hold, call, result, chunk };
}

describe("holding draws while a page Python run is in flight", () => {
  it("draws a quick run's card once, with its result, after the quiet that follows the result", () => {
    const r = rig();
    r.call("c1");
    r.clock.advance(5);
    r.result("c1");
    expect(r.draws).toEqual([]);
    r.clock.advance(PYTHON_RESULT_QUIET_MS - 1);
    expect(r.draws).toEqual([]);
    r.clock.advance(1);
    expect(r.draws).toEqual([{ at: 5 + PYTHON_RESULT_QUIET_MS, changes: ["call c1", "result c1"] }]);
    expect(r.hold.active).toBe(false);
    expect(r.clock.pending).toBe(0);
  });

  it.each([
    ["a run that waits for approval", { requires_approval: true }],
    ["JavaScript", { arguments: JSON.stringify({ language: "javascript", code: "1" }) }],
    ["arguments that are not JSON", { arguments: "{language: python" }],
    ["arguments that are JSON null", { arguments: "null" }],
    ["another tool", { name: "run_command" }],
  ])("draws at once: %s", (_, over) => {
    const r = rig();
    r.call("c1", over);
    expect(r.draws).toEqual([{ at: 0, changes: ["call c1"] }]);
    expect(r.hold.active).toBe(false);
  });

  it("a run without a result within the limit is drawn at the limit, and the view then draws at once again", () => {
    const r = rig();
    r.call("c1");
    r.clock.advance(PYTHON_CARD_HOLD_MS);
    expect(r.draws).toEqual([{ at: PYTHON_CARD_HOLD_MS, changes: ["call c1"] }]);
    expect(r.hold.active).toBe(false);
    r.clock.advance(400);
    r.result("c1");
    expect(r.draws.at(-1)).toEqual({ at: PYTHON_CARD_HOLD_MS + 400, changes: ["result c1"] });
  });

  /** Runs `steps` of [ms to wait, then what happens], on the rig's clock. */
  const play = (r: ReturnType<typeof rig>, steps: [number, () => void][]) => {
    for (const [ms, act] of steps) {
      r.clock.advance(ms);
      act();
    }
  };

  it("a chain of quick runs is drawn at the limit when no run is in flight, then at most once per chain interval", () => {
    const r = rig();
    play(r, [
      [0, () => r.call("a")],
      [30, () => r.result("a")],
      [20, () => r.call("b")],
      [40, () => r.result("b")],
    ]);
    // At the limit (100 ms) no run is in flight: drawn now, and the hold goes on.
    r.clock.advance(PYTHON_CARD_HOLD_MS - 90);
    expect(r.draws).toEqual([{ at: PYTHON_CARD_HOLD_MS, changes: ["call a", "result a", "call b", "result b"] }]);
    expect(r.hold.active).toBe(true);
    play(r, [
      [20, () => r.call("c")],
      [10, () => r.result("c")],
      [40, () => r.call("d")],
      [30, () => r.result("d")],
      [40, () => r.call("e")],
      [40, () => r.result("e")],
      [40, () => r.call("f")],
    ]);
    expect(r.clock.now).toBe(320);
    r.clock.advance(PYTHON_CARD_HOLD_MS + PYTHON_CHAIN_DRAW_MS - 320);
    // The chain's next draw came due with "f" in flight: it waits for f's result and comes with it.
    expect(r.draws).toHaveLength(1);
    r.clock.advance(10);
    r.result("f");
    expect(r.draws.at(-1)).toEqual({ at: 360, changes: ["call c", "result c", "call d", "result d", "call e", "result e", "call f", "result f"] });
    // No further run: the quiet ends the hold, with nothing left to draw.
    r.clock.advance(PYTHON_RESULT_QUIET_MS);
    expect(r.hold.active).toBe(false);
    expect(r.draws).toHaveLength(2);
    expect(r.clock.pending).toBe(0);
  });

  it("a chain's run still in flight a whole limit after the draw came due is a longer one: the hold ends", () => {
    const r = rig();
    play(r, [
      [0, () => r.call("a")],
      [10, () => r.result("a")],
      [10, () => r.call("b")],
    ]);
    r.clock.advance(PYTHON_CARD_HOLD_MS - 20);
    expect(r.draws).toEqual([]);
    r.clock.advance(PYTHON_CARD_HOLD_MS);
    expect(r.draws).toEqual([{ at: 2 * PYTHON_CARD_HOLD_MS, changes: ["call a", "result a", "call b"] }]);
    expect(r.hold.active).toBe(false);
    r.clock.advance(100);
    r.result("b");
    expect(r.draws.at(-1)).toEqual({ at: 2 * PYTHON_CARD_HOLD_MS + 100, changes: ["result b"] });
  });

  it("ends at any other event of the turn: what it held is drawn at once, before that event's change", () => {
    const r = rig();
    r.call("c1");
    r.clock.advance(3);
    r.chunk("好");
    expect(r.draws).toEqual([
      { at: 3, changes: ["call c1"] },
      { at: 3, changes: ["chunk 好"] },
    ]);
    expect(r.clock.pending).toBe(0);
  });

  it("a result of a call it does not hold ends it", () => {
    const r = rig();
    r.call("c1");
    r.result("other");
    expect(r.draws).toEqual([
      { at: 0, changes: ["call c1"] },
      { at: 0, changes: ["result other"] },
    ]);
    expect(r.hold.active).toBe(false);
  });

  it("the turn's end releases the hold and leaves no timer to fire later", () => {
    const r = rig();
    r.call("c1");
    r.clock.advance(5);
    r.result("c1");
    r.hold.end();
    expect(r.draws).toEqual([{ at: 5, changes: ["call c1", "result c1"] }]);
    expect(r.clock.pending).toBe(0);
    r.clock.advance(1000);
    expect(r.draws).toHaveLength(1);
    r.hold.end();
    expect(r.draws).toHaveLength(1);
  });
});
