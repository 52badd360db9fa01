// The code-run card's note while the Python runtime loads for a first run: driven by the runner's
// real handling of its worker's status messages, with the runtime's load held by the test.
import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installBridge } from "../test/fake_bridge";
import type { RunnerToWorker } from "../python/protocol";
import { PythonRunner, type WorkerLike } from "../python/runner";
import { PythonWorkerCore, type PythonRuntime } from "../python/worker_core";
import { PythonLoadNote } from "./ToolCards";

const runtime: PythonRuntime = { setStdout() {}, setStderr() {}, runPythonAsync: async () => undefined };

function runnerWithHeldLoad() {
  let finish: (ok: boolean) => void = () => {};
  const load = () => new Promise<PythonRuntime>((resolve, reject) => (finish = (ok) => (ok ? resolve(runtime) : reject(new Error("加载失败")))));
  installBridge();
  const runner = new PythonRunner({
    createWorker: (): WorkerLike => {
      const w: WorkerLike = {
        onmessage: null,
        onerror: null,
        postMessage: (msg: RunnerToWorker) => void Promise.resolve().then(() => core.receive(msg)),
        terminate() {},
      };
      const core = new PythonWorkerCore(load, (m) => w.onmessage?.({ data: m } as MessageEvent));
      return w;
    },
    subscribe: () => () => {},
    send: async () => null,
  });
  return { runner, finish: (ok: boolean) => finish(ok) };
}

describe("the Python load note", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ["a load that ends", true],
    ["a load that fails", false],
  ])("counts the seconds while the runtime loads, and goes at the end of %s", async (_name, ok) => {
    vi.useFakeTimers();
    const { runner, finish } = runnerWithHeldLoad();
    render(<PythonLoadNote />);
    expect(screen.queryByRole("status")).toBeNull();
    runner.run({ exec_id: "e1", code: "print(1)" });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByRole("status").textContent).toBe("正在加载 Python 运行时（首次需要数秒） · 已等待 0 秒");
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(screen.getByRole("status").textContent).toBe("正在加载 Python 运行时（首次需要数秒） · 已等待 3 秒");
    finish(ok);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.queryByRole("status")).toBeNull();
    runner.stop();
  });
});
