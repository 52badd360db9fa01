// The worker's side of a Python run, apart from the worker global so that it can be driven in a
// test: it loads the runtime once, then runs each request in the order it arrived, one at a time,
// with output buffers of its own, and answers with one "result" message per request.
//
// The runtime's output streams are set once, to writers that feed the buffers of the run in
// progress. Setting a stream closes and reopens all three standard streams of the runtime's file
// system; doing that four times a run cost a tenth to a quarter of a `print(1)`.
import {
  EXIT_FAILED,
  EXIT_OK,
  LOAD_FAILED_TOO_OFTEN_TEXT,
  MAX_LOAD_FAILURES,
  RUNTIME_ERROR_PREFIX,
  cutOutput,
  failure,
  loadingDetail,
  type PythonResult,
  type RunnerToWorker,
  type WorkerToRunner,
} from "./protocol";

/** The few operations of the runtime that a run uses. */
export interface PythonRuntime {
  /** Without options the stream goes back to the runtime's default. */
  setStdout(options?: { write: (buffer: Uint8Array) => number }): void;
  setStderr(options?: { write: (buffer: Uint8Array) => number }): void;
  runPythonAsync(code: string): Promise<unknown>;
}

export type LoadRuntime = () => Promise<PythonRuntime>;

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message || String(e);
  return String(e);
}

/** An exception the code raised in Python (its message carries the traceback). */
function isPythonError(e: unknown): boolean {
  return e instanceof Error && (e.name === "PythonError" || e.constructor?.name === "PythonError");
}

/** Collects what the code writes to one stream, decoding UTF-8 across writes. */
class StreamBuffer {
  private decoder = new TextDecoder();
  private text = "";

  readonly write = (buffer: Uint8Array): number => {
    this.text += this.decoder.decode(buffer, { stream: true });
    return buffer.length;
  };

  /** The text written, without the line break that ends the last line (as `print` leaves it). */
  take(): string {
    const all = this.text + this.decoder.decode();
    return all.endsWith("\n") ? all.slice(0, -1) : all;
  }
}

export class PythonWorkerCore {
  private runtime: PythonRuntime | null = null;
  /** The runtime whose streams write to `output`; null until the first run sets them. */
  private streamsOf: PythonRuntime | null = null;
  /** The buffers of the run in progress; output written between runs goes to none. */
  private output: { out: StreamBuffer; err: StreamBuffer } | null = null;
  private readonly writeOut = (buffer: Uint8Array): number => (this.output ? this.output.out.write(buffer) : buffer.length);
  private readonly writeErr = (buffer: Uint8Array): number => (this.output ? this.output.err.write(buffer) : buffer.length);
  private failures = 0;
  private queue: Promise<void> = Promise.resolve();

  constructor(
    private readonly load: LoadRuntime,
    private readonly post: (msg: WorkerToRunner) => void,
  ) {}

  /** Takes one message of the runner; runs start strictly after the previous one was answered. */
  receive(msg: RunnerToWorker): void {
    if (!msg || msg.type !== "exec") return;
    const { execId, code } = msg;
    this.queue = this.queue
      .then(async () => {
        const result = await this.run(code);
        this.post({ type: "result", execId, result });
      })
      // An answer that could not be posted is left to the runner's timer; the queue goes on.
      .catch(() => {});
  }

  private async ensureRuntime(): Promise<PythonRuntime> {
    if (this.runtime) return this.runtime;
    if (this.failures >= MAX_LOAD_FAILURES) throw new Error(LOAD_FAILED_TOO_OFTEN_TEXT);
    this.post({ type: "status", status: "loading", detail: loadingDetail(this.failures + 1) });
    try {
      this.runtime = await this.load();
    } catch (e) {
      this.failures += 1;
      this.post({ type: "status", status: "error", detail: errorText(e) });
      throw e;
    }
    this.failures = 0;
    this.post({ type: "status", status: "ready", detail: "" });
    return this.runtime;
  }

  private async run(code: string): Promise<PythonResult> {
    let py: PythonRuntime;
    try {
      py = await this.ensureRuntime();
    } catch (e) {
      return failure(RUNTIME_ERROR_PREFIX + errorText(e));
    }
    // Only the runtime's core is installed beside the program: imports of other packages are not
    // fetched, and the code meets the runtime's own import error.
    const out = new StreamBuffer();
    const err = new StreamBuffer();
    try {
      if (this.streamsOf !== py) {
        py.setStdout({ write: this.writeOut });
        py.setStderr({ write: this.writeErr });
        this.streamsOf = py;
      }
      this.output = { out, err };
      try {
        await py.runPythonAsync(code);
      } catch (e) {
        if (!isPythonError(e)) throw e;
        return {
          stdout: cutOutput(out.take()),
          stderr: cutOutput(errorText(e)),
          exit_code: EXIT_FAILED,
          images: [],
        };
      }
      return { stdout: cutOutput(out.take()), stderr: cutOutput(err.take()), exit_code: EXIT_OK, images: [] };
    } catch (e) {
      return failure(RUNTIME_ERROR_PREFIX + errorText(e));
    } finally {
      this.output = null;
    }
  }
}
