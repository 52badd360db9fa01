// Holding the chat view's draws while the page's own Python runs are in flight. A warm run is over in
// a few milliseconds, and a draw meanwhile would put React's commit, the layout and the paint on the
// main thread between the run's request and its answer; so the draws a turn's events cause are held
// from the run's call to just after its result, within a limit. The hold is told every event of a
// turn (before and after its change) and its end, and keeps its timers on a clock that tests replace.
import { CHUNK_FLUSH_MS } from "./sessions_store";
import { callIdOf, type StreamEventName, type StreamPayloads } from "./stream_reducer";

/**
 * A Python code card's first draw waits at most this long for the run's result event: the card is
 * drawn once, with its result; a longer run shows its card after this wait. While the model calls
 * the page's runs one after the other, the hold goes on across them and its limit counts from its
 * start: the cards of such a chain are drawn at most this often, not at each result, where the draw
 * would meet the next run's request on the main thread.
 */
export const PYTHON_CARD_HOLD_MS = 100;

/**
 * Once a chain of quick runs has been drawn, its next draw comes this long after: each draw lays
 * the answer out again, and the chain's cards change at every run, so drawing at the first limit's
 * pace would cost the main thread about one draw per run. Four draws a second still show the
 * chain going on; a run in flight that takes longer than PYTHON_CARD_HOLD_MS still ends the hold
 * and is shown running.
 */
export const PYTHON_CHAIN_DRAW_MS = 250;

/**
 * A held run's result is drawn after this quiet, unless the model's next call of a page run comes
 * first and the hold goes on. It covers a quick model round (a local model, a loopback server), so
 * that a chain of quick runs is drawn by the hold's limit rather than once per run, each draw then
 * landing on the main thread just when the next run's request arrives; the answer's streamed text
 * is drawn no more often either (CHUNK_FLUSH_MS).
 */
export const PYTHON_RESULT_QUIET_MS = CHUNK_FLUSH_MS;

/** Where the hold's timers run. */
export interface Clock {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

/** The page's timers, looked up at each call (a test may fake them after the hold was made). */
export const pageClock: Clock = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout> | undefined),
};

/** What the hold holds: the view's draws, which go on in the state and are shown at the release. */
export interface RenderHold {
  holdRenders(): void;
  releaseRenders(): void;
}

/** Whether a tool call is a Python run the page's own worker will answer without asking first. */
export function isPagePythonRun(p: StreamPayloads["chat-stream-tool-call"]): boolean {
  if (p.name !== "execute_code" || p.requires_approval === true || typeof p.arguments !== "string") return false;
  try {
    const args = JSON.parse(p.arguments) as { language?: unknown } | null;
    return !!args && typeof args.language === "string" && /python/i.test(args.language);
  } catch {
    return false;
  }
}

export class PythonRunHold {
  /**
   * While draws are held: the hold's limit, the quiet after a result that ends it, the calls held in
   * it (the page's own Python runs), those of them still waiting for their result, and how many
   * results came since the hold began or was last drawn.
   */
  private hold: {
    limit: unknown;
    quiet: unknown;
    calls: Set<string>;
    open: Set<string>;
    results: number;
    /** The limit came while a run was in flight: the draw is due at its result. */
    due: boolean;
  } | null = null;

  constructor(
    private readonly renders: RenderHold,
    private readonly clock: Clock = pageClock,
  ) {}

  /** True while draws are held. */
  get active(): boolean {
    return this.hold !== null;
  }

  /**
   * One event of a turn, told before the event changes the state: a page Python run's call holds
   * the draws (or keeps a hold going), a held call's result starts the quiet, any other event ends
   * the hold, so that what it changes is drawn at once.
   */
  see<N extends StreamEventName>(name: N, p: StreamPayloads[N]): void {
    const callId = callIdOf(p);
    if (name === "chat-stream-tool-call" && isPagePythonRun(p as StreamPayloads["chat-stream-tool-call"])) this.holdForRun(callId);
    else if (name === "chat-stream-tool-result" && this.hold?.calls.has(callId)) this.quietAfterResult(callId);
    else this.end();
  }

  /**
   * The event `name` is in the state now: a chain's draw that came due while a run was in flight is
   * made once that run's result is in.
   */
  applied(name: StreamEventName): void {
    if (name === "chat-stream-tool-result" && this.hold?.due && this.hold.open.size === 0) this.drawChain();
  }

  /** Ends a held draw: by its limit, the quiet after a result, any other event of a turn or its end. */
  end(): void {
    const hold = this.hold;
    if (!hold) return;
    this.hold = null;
    this.clock.clearTimeout(hold.limit);
    this.clock.clearTimeout(hold.quiet);
    this.renders.releaseRenders();
  }

  /** Holds the draw for the page's Python run `callId`; a hold under way goes on, with its limit. */
  private holdForRun(callId: string): void {
    const hold = this.hold;
    if (hold) {
      this.clock.clearTimeout(hold.quiet);
      hold.quiet = undefined;
      hold.calls.add(callId);
      hold.open.add(callId);
      return;
    }
    this.renders.holdRenders();
    this.hold = {
      limit: this.clock.setTimeout(() => this.atLimit(), PYTHON_CARD_HOLD_MS),
      quiet: undefined,
      calls: new Set([callId]),
      open: new Set([callId]),
      results: 0,
      due: false,
    };
  }

  /**
   * The hold's limit. In a chain of quick runs (results came within the limit) what it kept is
   * drawn between two runs: now when none is in flight, else at that run's result, with it, rather
   * than in the middle of the run; the hold goes on. A hold that saw no result within a whole limit
   * waits on a longer run: it ends, and the view draws every change at once again.
   */
  private atLimit(): void {
    const hold = this.hold;
    if (!hold) return;
    if (hold.results === 0) {
      this.end();
      return;
    }
    if (hold.open.size === 0) {
      // Between a chain's runs, off their path: drawn now, and the hold goes on, to end at the
      // quiet after the last result should the model call no further run.
      this.drawChain();
      return;
    }
    // A chain's run is in flight: drawing now would put the draw between its request and its
    // answer. The draw waits for its result (`applied`) and lands in the model's round that
    // follows; a run that has not answered within another limit is a longer one, and the hold
    // ends, so that its card shows it running.
    hold.due = true;
    hold.limit = this.clock.setTimeout(() => this.end(), PYTHON_CARD_HOLD_MS);
  }

  /** Draws what a chain's hold kept; the hold goes on, its next draw PYTHON_CHAIN_DRAW_MS later. */
  private drawChain(): void {
    const hold = this.hold;
    if (!hold) return;
    hold.due = false;
    this.clock.clearTimeout(hold.limit);
    this.renders.releaseRenders();
    this.renders.holdRenders();
    hold.results = 0;
    hold.limit = this.clock.setTimeout(() => this.atLimit(), PYTHON_CHAIN_DRAW_MS);
  }

  /** A held run's result: the draw follows after a short quiet, unless the next held call comes. */
  private quietAfterResult(callId: string): void {
    const hold = this.hold;
    if (!hold) return;
    hold.open.delete(callId);
    hold.results += 1;
    this.clock.clearTimeout(hold.quiet);
    hold.quiet = this.clock.setTimeout(() => this.end(), PYTHON_RESULT_QUIET_MS);
  }
}
