// The page's Python runs: the runner with its timers over the real worker logic, driven by the
// back end's event through a fake bridge. The runtime itself (WebAssembly) is replaced by a small
// scripted one that writes through the same stream callbacks; the real one runs in the window.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installBridge } from "../test/fake_bridge";
import { cutOutput, type PythonResult, type RunnerToWorker, type WorkerToRunner } from "./protocol";
import { PythonRunner, type WorkerLike } from "./runner";
import { PythonWorkerCore, type LoadRuntime, type PythonRuntime } from "./worker_core";

class PythonError extends Error {
  name = "PythonError";
}

type Write = (buffer: Uint8Array) => number;
const bytes = (text: string) => new TextEncoder().encode(text);

/** Scripts the fake runtime knows, by source text. */
type Script = (io: { out: (t: string) => void; err: (t: string) => void }) => Promise<void> | void;

class FakeRuntime implements PythonRuntime {
  private stdout: Write | null = null;
  private stderr: Write | null = null;
  /** How often a stream was set: each time closes and reopens the runtime's standard streams. */
  streamSets = 0;
  constructor(private readonly scripts: Record<string, Script>) {}
  setStdout(o?: { write: Write }) {
    this.streamSets += 1;
    this.stdout = o?.write ?? null;
  }
  setStderr(o?: { write: Write }) {
    this.streamSets += 1;
    this.stderr = o?.write ?? null;
  }
  /** What a task left running by an earlier run writes later, outside any run. */
  writeLater(text: string) {
    this.stdout?.(bytes(text));
    this.stderr?.(bytes(text));
  }
  async runPythonAsync(code: string) {
    const script = this.scripts[code];
    if (!script) throw new PythonError(`Traceback (most recent call last):\nNameError: ${code}`);
    // What print hands the stream: UTF-8 bytes, here split mid-character to test the decoding.
    const io = {
      out: (t: string) => {
        const b = bytes(t);
        this.stdout?.(b.slice(0, 1));
        this.stdout?.(b.slice(1));
      },
      err: (t: string) => void this.stderr?.(bytes(t)),
    };
    await script(io);
  }
}

let releaseSlow: () => void = () => {};
const SCRIPTS: Record<string, Script> = {
  "print('x'*40000)": ({ out }) => out(`${"x".repeat(40000)}\n`),
  "print('a'); raise ValueError('boom')": ({ out }) => {
    out("a\n");
    throw new PythonError("Traceback (most recent call last):\n  File \"<exec>\", line 1\nValueError: boom\n");
  },
  "while True: pass": () => new Promise<void>(() => {}),
  "print('一二', end='')": ({ out }) => out("一二"),
  "print(1)": ({ out }) => out("1\n"),
  "slow": async ({ out }) => {
    out("slow-1\n");
    await new Promise<void>((r) => (releaseSlow = r));
    out("slow-2\n");
  },
  "print('fast')": ({ out }) => out("fast\n"),
};

/** A worker in the page's own thread around the real worker logic. */
class FakeWorker implements WorkerLike {
  onmessage: ((e: MessageEvent) => void) | null = null;
  onerror: ((e: ErrorEvent) => void) | null = null;
  terminated = false;
  statuses: WorkerToRunner[] = [];
  readonly core: PythonWorkerCore;
  constructor(load: LoadRuntime) {
    this.core = new PythonWorkerCore(load, (msg) => {
      if (msg.type === "status") this.statuses.push(msg);
      if (!this.terminated) this.onmessage?.({ data: msg } as MessageEvent);
    });
  }
  postMessage(msg: RunnerToWorker) {
    void Promise.resolve().then(() => !this.terminated && this.core.receive(msg));
  }
  terminate() {
    this.terminated = true;
  }
}

interface Rig {
  runner: PythonRunner;
  workers: FakeWorker[];
  emit: (payload: unknown) => void;
  answers: () => { execId: string; result: PythonResult }[];
  unsubscribed: () => boolean;
}

function rig(load: LoadRuntime = async () => new FakeRuntime(SCRIPTS)): Rig {
  let handler: ((p: unknown) => void) | null = null;
  let unsubscribed = false;
  const bridge = installBridge();
  bridge.listen.mockImplementation(((event: string, h: (p: unknown) => void) => {
    expect(event).toBe("sandbox-python-exec");
    handler = h;
    return () => {
      unsubscribed = true;
    };
  }) as never);
  const workers: FakeWorker[] = [];
  const runner = new PythonRunner({
    createWorker: () => {
      const w = new FakeWorker(load);
      workers.push(w);
      return w;
    },
  });
  runner.start();
  return {
    runner,
    workers,
    emit: (payload) => handler?.(payload),
    answers: () =>
      bridge.invoke.mock.calls
        .filter(([cmd]) => cmd === "sandbox_python_result")
        .map(([, args]) => args as { execId: string; result: PythonResult }),
    unsubscribed: () => unsubscribed,
  };
}

/** Lets the fake worker's promise chains run without moving the clock. */
const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("a run's answer", () => {
  it("cuts long output to 30,000 characters with a note of the full length", async () => {
    const r = rig();
    r.emit({ exec_id: "e1", code: "print('x'*40000)" });
    await settle();
    expect(r.answers()).toEqual([
      {
        execId: "e1",
        result: { stdout: `${"x".repeat(30000)}\n\n[输出已截断，原始长度 40000 字符]`, stderr: "", exit_code: 0, images: [] },
      },
    ]);
  });

  it("answers a raised error with exit code 1, its message in stderr and the output before it", async () => {
    const r = rig();
    r.emit({ exec_id: "e2", code: "print('a'); raise ValueError('boom')" });
    await settle();
    const [{ result }] = r.answers();
    expect(result.exit_code).toBe(1);
    expect(result.stdout).toBe("a");
    expect(result.stderr).toContain("ValueError: boom");
    expect(result.images).toEqual([]);
  });

  it("keeps a last line without line break and characters split across writes", async () => {
    const r = rig();
    r.emit({ exec_id: "e3", code: "print('一二', end='')" });
    await settle();
    expect(r.answers()[0].result).toEqual({ stdout: "一二", stderr: "", exit_code: 0, images: [] });
  });

  it.each([
    ["at the limit, untouched", "y".repeat(30000), "y".repeat(30000)],
    ["one over, cut", "y".repeat(30001), `${"y".repeat(30000)}\n\n[输出已截断，原始长度 30001 字符]`],
    ["a pair of code units at the cut, kept whole or not at all", `${"y".repeat(29999)}😀z`, `${"y".repeat(29999)}\n\n[输出已截断，原始长度 30002 字符]`],
  ])("cut: %s", (_name, text, expected) => {
    expect(cutOutput(text)).toBe(expected);
  });

  it("runs posted back to back one after the other, each with only its own output", async () => {
    const r = rig();
    r.emit({ exec_id: "slow", code: "slow" });
    r.emit({ exec_id: "fast", code: "print('fast')" });
    await settle();
    expect(r.answers()).toEqual([]);
    releaseSlow();
    await settle();
    expect(r.answers().map((a) => [a.execId, a.result.stdout])).toEqual([
      ["slow", "slow-1\nslow-2"],
      ["fast", "fast"],
    ]);
    expect(r.workers).toHaveLength(1);
    expect(r.runner.ready).toBe(true);
  });

  it("sets the runtime's streams once for all runs; output written between runs reaches no answer", async () => {
    const runtime = new FakeRuntime(SCRIPTS);
    const r = rig(async () => runtime);
    r.emit({ exec_id: "a", code: "print(1)" });
    await settle();
    runtime.writeLater("left over\n");
    r.emit({ exec_id: "b", code: "print('a'); raise ValueError('boom')" });
    r.emit({ exec_id: "c", code: "print('fast')" });
    await settle();
    expect(r.answers().map((a) => [a.execId, a.result.stdout, a.result.exit_code])).toEqual([
      ["a", "1", 0],
      ["b", "a", 1],
      ["c", "fast", 0],
    ]);
    expect(r.answers()[2].result.stderr).toBe("");
    expect(runtime.streamSets).toBe(2);
  });

  it("ignores events that are not run requests", async () => {
    const r = rig();
    for (const p of [null, "x", {}, { exec_id: "", code: "print(1)" }, { exec_id: "e", code: 3 }]) r.emit(p);
    await settle();
    expect(r.answers()).toEqual([]);
    expect(r.workers).toHaveLength(0);
  });
});

describe("time-outs", () => {
  it.each([
    ["the request's own limit", 5, 5_000],
    ["120 s when the request names none", undefined, 120_000],
  ])("%s", async (_name, timeoutSecs, ms) => {
    const r = rig();
    r.emit({ exec_id: "stuck", code: "while True: pass", timeout_secs: timeoutSecs });
    r.emit({ exec_id: "behind", code: "print(1)", timeout_secs: 1_000 });
    await vi.advanceTimersByTimeAsync(ms - 1);
    expect(r.answers()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    const timedOut = { stdout: "", stderr: "Python 执行超时", exit_code: 124, images: [] };
    // The run queued behind the stuck one is answered at the same moment, not by its own timer.
    expect(r.answers()).toEqual([
      { execId: "stuck", result: timedOut },
      { execId: "behind", result: timedOut },
    ]);
    expect(r.workers[0].terminated).toBe(true);
    expect(r.runner.pendingCount).toBe(0);

    r.emit({ exec_id: "next", code: "print(1)" });
    await settle();
    expect(r.workers).toHaveLength(2);
    expect(r.answers()[2]).toEqual({ execId: "next", result: { stdout: "1", stderr: "", exit_code: 0, images: [] } });

    // No timer of the old worker is left to replace the healthy one.
    await vi.advanceTimersByTimeAsync(2_000_000);
    expect(r.answers()).toHaveLength(3);
    expect(r.workers[1].terminated).toBe(false);
  });

  it("a late answer of the replaced worker is not sent", async () => {
    const r = rig();
    r.emit({ exec_id: "slow", code: "slow", timeout_secs: 2 });
    await vi.advanceTimersByTimeAsync(2_000);
    releaseSlow();
    await settle();
    expect(r.answers()).toHaveLength(1);
    expect(r.answers()[0].result.exit_code).toBe(124);
  });
});

describe("loading the runtime", () => {
  it("fails three loads with the load error, then refuses further loads", async () => {
    const load = vi.fn(async (): Promise<PythonRuntime> => {
      throw new Error("NetworkError: Failed to load app://localhost/pyodide/pyodide.js (404)");
    });
    const r = rig(load);
    for (const id of ["l1", "l2", "l3", "l4"]) r.emit({ exec_id: id, code: "print(1)" });
    await settle();
    const loadError = { stdout: "", stderr: "Python 运行时错误: NetworkError: Failed to load app://localhost/pyodide/pyodide.js (404)", exit_code: 1, images: [] };
    expect(r.answers()).toEqual([
      { execId: "l1", result: loadError },
      { execId: "l2", result: loadError },
      { execId: "l3", result: loadError },
      { execId: "l4", result: { stdout: "", stderr: "Python 运行时错误: Pyodide 加载已失败 3 次，请检查网络后重试", exit_code: 1, images: [] } },
    ]);
    expect(load).toHaveBeenCalledTimes(3);
    expect(r.workers[0].statuses.filter((s) => s.type === "status" && s.status === "loading").map((s) => s.type === "status" && s.detail)).toEqual([
      "正在下载 Python 运行时 (Pyodide v0.27.5)...",
      "正在下载 Python 运行时 (Pyodide v0.27.5)... 第2次尝试",
      "正在下载 Python 运行时 (Pyodide v0.27.5)... 第3次尝试",
    ]);
    expect(r.runner.ready).toBe(false);
  });

  it("a success after a failure resets the count and loads only once", async () => {
    let calls = 0;
    const load = async () => {
      calls += 1;
      if (calls === 1) throw new Error("temporarily unavailable");
      return new FakeRuntime(SCRIPTS);
    };
    const r = rig(load);
    for (const id of ["a", "b", "c"]) r.emit({ exec_id: id, code: "print(1)" });
    await settle();
    expect(r.answers().map((a) => a.result.exit_code)).toEqual([1, 0, 0]);
    expect(calls).toBe(2);
  });
});

describe("stop and worker failure", () => {
  it("stop answers every pending run, ends the subscription and the worker", async () => {
    const r = rig();
    r.emit({ exec_id: "s1", code: "while True: pass" });
    r.emit({ exec_id: "s2", code: "print(1)" });
    await settle();
    r.runner.stop();
    const stopped = { stdout: "", stderr: "沙箱管理器已停止", exit_code: 1, images: [] };
    expect(r.answers()).toEqual([
      { execId: "s1", result: stopped },
      { execId: "s2", result: stopped },
    ]);
    expect(r.unsubscribed()).toBe(true);
    expect(r.workers[0].terminated).toBe(true);
    expect(r.runner.ready).toBe(false);
    await vi.advanceTimersByTimeAsync(200_000);
    expect(r.answers()).toHaveLength(2);
  });

  it("a failed worker answers its runs and the next run gets a new one", async () => {
    const r = rig();
    r.emit({ exec_id: "f1", code: "while True: pass" });
    await settle();
    r.workers[0].onerror?.({ preventDefault() {} } as ErrorEvent);
    expect(r.answers()).toEqual([{ execId: "f1", result: { stdout: "", stderr: "Python Worker 异常终止，请重试", exit_code: 1, images: [] } }]);
    r.emit({ exec_id: "f2", code: "print(1)" });
    await settle();
    expect(r.workers).toHaveLength(2);
    expect(r.answers()[1].result.stdout).toBe("1");
  });
});

describe("the steps of a run on the page's main thread", () => {
  it("are marked in order with the run's id while it is in flight, and cleared once it is answered", async () => {
    const seen: [string, unknown][] = [];
    const mark = vi.spyOn(performance, "mark").mockImplementation(((name: string, options?: PerformanceMarkOptions) => {
      seen.push([name, options?.detail]);
      return undefined as unknown as PerformanceMark;
    }) as typeof performance.mark);
    const clear = vi.spyOn(performance, "clearMarks");
    try {
      const r = rig();
      r.emit({ exec_id: "slow", code: "slow" });
      // Posted before the worker did anything: the request leaves with the event, not later.
      expect(seen).toEqual([
        ["python:received", "slow"],
        ["python:posted", "slow"],
      ]);
      await settle();
      expect(r.answers()).toEqual([]);
      expect(clear).not.toHaveBeenCalled();
      releaseSlow();
      await settle();
      expect(seen.slice(2)).toEqual([
        ["python:result", "slow"],
        ["python:sent", "slow"],
      ]);
      expect(clear.mock.calls.map(([name]) => name).sort()).toEqual(["python:posted", "python:received", "python:result", "python:sent"]);
    } finally {
      mark.mockRestore();
      clear.mockRestore();
    }
  });
});
