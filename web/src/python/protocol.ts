// What the back end, the runner and the worker say to each other about one Python run, and the
// texts that each failure answers with.

/** The runtime's short name, as the load messages name it. */
export const RUNTIME_NAME = "Pyodide";
export const RUNTIME_VERSION = "0.27.5";

/** Where the program serves the runtime's files from its data folder (same origin as the page). */
export const RUNTIME_BASE_PATH = "/pyodide/";

export const EXEC_EVENT = "sandbox-python-exec";

/** The runner's timer when the request names no limit of its own. */
export const DEFAULT_TIMEOUT_SECS = 120;
/** Each of stdout and stderr is cut to this many characters. */
export const OUTPUT_LIMIT = 30_000;
/** Failed loads in a row after which a worker tries no further load. */
export const MAX_LOAD_FAILURES = 3;

export const EXIT_OK = 0;
export const EXIT_FAILED = 1;
export const EXIT_TIMED_OUT = 124;

export const TIMEOUT_TEXT = "Python 执行超时";
export const STOPPED_TEXT = "沙箱管理器已停止";
export const WORKER_FAILED_TEXT = "Python Worker 异常终止，请重试";
export const RUNTIME_ERROR_PREFIX = "Python 运行时错误: ";
export const LOAD_FAILED_TOO_OFTEN_TEXT = `${RUNTIME_NAME} 加载已失败 3 次，请检查网络后重试`;

/** The status detail of a load; the attempt number is named from the second attempt on. */
export function loadingDetail(attempt: number): string {
  const base = `正在下载 Python 运行时 (${RUNTIME_NAME} v${RUNTIME_VERSION})...`;
  return attempt > 1 ? `${base} 第${attempt}次尝试` : base;
}

export function truncationNote(length: number): string {
  return `[输出已截断，原始长度 ${length} 字符]`;
}

export interface PythonImage {
  data: string;
  mime_type: string;
  label: string | null;
}

/** The answer the page sends back with `sandbox_python_result`. */
export interface PythonResult {
  stdout: string;
  stderr: string;
  exit_code: number;
  images: PythonImage[];
}

/** The event's payload; `timeout_secs` is the back end's own limit for the run. */
export interface ExecRequest {
  exec_id: string;
  code: string;
  timeout_secs?: number;
}

export type RunnerToWorker = { type: "exec"; execId: string; code: string };

export type WorkerToRunner =
  | { type: "status"; status: "loading" | "ready" | "error"; detail: string }
  | { type: "result"; execId: string; result: PythonResult };

export function failure(stderr: string, exitCode: number = EXIT_FAILED): PythonResult {
  return { stdout: "", stderr, exit_code: exitCode, images: [] };
}

/** A text longer than the limit keeps its first 30,000 characters, a blank line and the note. */
export function cutOutput(text: string): string {
  if (text.length <= OUTPUT_LIMIT) return text;
  // A character outside the basic plane is two code units: never keep half of one.
  const high = text.charCodeAt(OUTPUT_LIMIT - 1);
  const end = high >= 0xd800 && high <= 0xdbff ? OUTPUT_LIMIT - 1 : OUTPUT_LIMIT;
  return `${text.slice(0, end)}\n\n${truncationNote(text.length)}`;
}
