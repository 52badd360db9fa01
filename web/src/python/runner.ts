// The page's Python runner: takes the back end's run requests, posts them to the worker that holds
// the runtime and answers each one exactly once, by the worker's result, its own timer, a failure
// of the worker, or stop.
import { listen } from "../bridge/ipc";
import { sendPythonResult } from "./api";
import { setLoadPhase } from "./load_status";
import {
  DEFAULT_TIMEOUT_SECS,
  EXEC_EVENT,
  EXIT_TIMED_OUT,
  STOPPED_TEXT,
  TIMEOUT_TEXT,
  WORKER_FAILED_TEXT,
  failure,
  type ExecRequest,
  type PythonResult,
  type RunnerToWorker,
  type WorkerToRunner,
} from "./protocol";

/** What the runner needs of a worker; a real `Worker` has it. */
export interface WorkerLike {
  onmessage: ((e: MessageEvent) => void) | null;
  onerror: ((e: ErrorEvent) => void) | null;
  postMessage(msg: RunnerToWorker): void;
  terminate(): void;
}

export interface RunnerDeps {
  createWorker: () => WorkerLike;
  send: (execId: string, result: PythonResult) => Promise<unknown>;
  subscribe: (event: string, handler: (payload: unknown) => void) => () => void;
}

function createPythonWorker(): WorkerLike {
  return new Worker(new URL("./python.worker.ts", import.meta.url), { type: "classic", name: "python" });
}

const defaultDeps: RunnerDeps = {
  createWorker: createPythonWorker,
  send: sendPythonResult,
  subscribe: (event, handler) => listen(event, handler),
};

/**
 * The steps of one run on the page's main thread, as User Timing marks named "python:<step>" with
 * the run's id as detail: the event taken, the request posted to the worker, the worker's result
 * taken and the answer handed to the bridge. A bench watches them with a PerformanceObserver; they
 * are cleared from the timeline once the run is answered, so a long session keeps none.
 */
export const RUN_STEPS = ["received", "posted", "result", "sent"] as const;
type RunStep = (typeof RUN_STEPS)[number];

function markStep(step: RunStep, execId: string): void {
  if (typeof performance === "undefined" || typeof performance.mark !== "function") return;
  try {
    performance.mark(`python:${step}`, { detail: execId });
  } catch {
    // A timeline that refuses a mark costs the run nothing.
  }
}

function clearSteps(): void {
  if (typeof performance === "undefined" || typeof performance.clearMarks !== "function") return;
  for (const step of RUN_STEPS) performance.clearMarks(`python:${step}`);
}

interface PendingRun {
  timer: ReturnType<typeof setTimeout>;
  /** The worker the run was posted to. */
  generation: number;
}

/** The run's limit in milliseconds: the request's own when it is a positive number. */
function limitMs(timeoutSecs: unknown): number {
  const secs = typeof timeoutSecs === "number" && Number.isFinite(timeoutSecs) && timeoutSecs > 0 ? timeoutSecs : DEFAULT_TIMEOUT_SECS;
  // Timers hold at most 2^31 - 1 ms; a longer limit waits that long.
  return Math.min(secs * 1000, 2 ** 31 - 1);
}

function readRequest(payload: unknown): ExecRequest | null {
  if (!payload || typeof payload !== "object") return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.exec_id !== "string" || !p.exec_id || typeof p.code !== "string") return null;
  return { exec_id: p.exec_id, code: p.code, timeout_secs: typeof p.timeout_secs === "number" ? p.timeout_secs : undefined };
}

export class PythonRunner {
  private worker: WorkerLike | null = null;
  /** Counts the workers made; a run belongs to the one current when it was posted. */
  private generation = 0;
  private pending = new Map<string, PendingRun>();
  private unsubscribe: (() => void) | null = null;
  private readyFlag = false;
  private readonly deps: RunnerDeps;

  constructor(deps: Partial<RunnerDeps> = {}) {
    this.deps = { ...defaultDeps, ...deps };
  }

  get ready(): boolean {
    return this.readyFlag;
  }

  get pendingCount(): number {
    return this.pending.size;
  }

  start(): void {
    if (this.unsubscribe) return;
    this.unsubscribe = this.deps.subscribe(EXEC_EVENT, (payload) => {
      const req = readRequest(payload);
      if (req) this.run(req);
    });
  }

  stop(): void {
    this.unsubscribe?.();
    this.unsubscribe = null;
    this.answerAll(() => failure(STOPPED_TEXT));
    this.dropWorker();
  }

  run(req: ExecRequest): void {
    const { exec_id: execId } = req;
    markStep("received", execId);
    // The back end never repeats an id; should it, the later run takes the place of the earlier.
    const earlier = this.pending.get(execId);
    if (earlier) clearTimeout(earlier.timer);
    const worker = this.ensureWorker();
    const generation = this.generation;
    const timer = setTimeout(() => this.onTimeout(execId, generation), limitMs(req.timeout_secs));
    this.pending.set(execId, { timer, generation });
    try {
      worker.postMessage({ type: "exec", execId, code: req.code });
      markStep("posted", execId);
    } catch {
      this.answer(execId, failure(WORKER_FAILED_TEXT));
    }
  }

  private ensureWorker(): WorkerLike {
    if (this.worker) return this.worker;
    const worker = this.deps.createWorker();
    this.generation += 1;
    const generation = this.generation;
    worker.onmessage = (e) => {
      if (generation === this.generation) this.onWorkerMessage(e.data as WorkerToRunner);
    };
    worker.onerror = (e) => {
      e.preventDefault?.();
      if (generation === this.generation) this.onWorkerFailed();
    };
    this.worker = worker;
    return worker;
  }

  private dropWorker(): void {
    const worker = this.worker;
    this.worker = null;
    this.readyFlag = false;
    if (!worker) return;
    // The next worker loads the runtime afresh and says so.
    setLoadPhase("idle");
    worker.onmessage = null;
    worker.onerror = null;
    // Later messages of the old worker are ignored by generation; a new worker gets a new one.
    this.generation += 1;
    try {
      worker.terminate();
    } catch {
      // A worker that cannot be terminated is dropped all the same.
    }
  }

  private onWorkerMessage(msg: WorkerToRunner): void {
    if (!msg || typeof msg !== "object") return;
    if (msg.type === "status") {
      if (msg.status === "ready") this.readyFlag = true;
      else this.readyFlag = false;
      setLoadPhase(msg.status);
      return;
    }
    if (msg.type === "result" && this.pending.has(msg.execId)) {
      markStep("result", msg.execId);
      this.answer(msg.execId, msg.result);
    }
  }

  /** The worker failed as a whole: every run on it is answered and the next run makes a new one. */
  private onWorkerFailed(): void {
    this.answerAll(() => failure(WORKER_FAILED_TEXT));
    this.dropWorker();
  }

  /**
   * The run's time is up. The worker may be stuck in the code, so it is replaced, and every other
   * run still waiting on it can never be answered by it: they get the same answer now.
   */
  private onTimeout(execId: string, generation: number): void {
    const run = this.pending.get(execId);
    if (!run || run.generation !== generation) return;
    const timedOut = () => failure(TIMEOUT_TEXT, EXIT_TIMED_OUT);
    this.answer(execId, timedOut());
    if (generation !== this.generation) return;
    for (const [id, other] of [...this.pending]) {
      if (other.generation === generation) this.answer(id, timedOut());
    }
    this.dropWorker();
  }

  private answerAll(result: () => PythonResult): void {
    for (const id of [...this.pending.keys()]) this.answer(id, result());
  }

  private answer(execId: string, result: PythonResult): void {
    const run = this.pending.get(execId);
    if (!run) return;
    clearTimeout(run.timer);
    this.pending.delete(execId);
    // A failed delivery is left to the back end's own wait.
    void this.deps.send(execId, result).catch(() => {});
    markStep("sent", execId);
    clearSteps();
  }
}
