// The background worker that holds the Python runtime. It is a classic worker: the runtime's loader
// is a classic script that the program serves from its data folder under the page's own origin, so
// nothing is fetched from anywhere else.
import { RUNTIME_BASE_PATH } from "./protocol";
import { createTaskScheduler } from "./scheduler";
import { PythonWorkerCore, type PythonRuntime } from "./worker_core";

declare function importScripts(...urls: string[]): void;

interface WorkerScope {
  location: { href: string };
  onmessage: ((e: MessageEvent) => void) | null;
  postMessage(msg: unknown): void;
  loadPyodide?: (options: { indexURL: string }) => Promise<LoadedRuntime>;
}

interface LoadedRuntime extends PythonRuntime {
  pyimport(name: string): { scheduleCallback: unknown; destroy(): void };
}

const scope = self as unknown as WorkerScope;

async function loadRuntime(): Promise<PythonRuntime> {
  const base = new URL(RUNTIME_BASE_PATH, scope.location.href).href;
  // Inside the load, so that a missing loader counts as a failed load rather than a broken worker.
  if (!scope.loadPyodide) importScripts(`${base}pyodide.js`);
  if (!scope.loadPyodide) throw new Error("Python 运行时加载器不可用");
  const py = await scope.loadPyodide({ indexURL: base });
  // The event loop looks its scheduler up by name at every call, so the module's name is replaced.
  const webloop = py.pyimport("pyodide.webloop");
  webloop.scheduleCallback = createTaskScheduler();
  webloop.destroy();
  return py;
}

const core = new PythonWorkerCore(loadRuntime, (msg) => scope.postMessage(msg));
scope.onmessage = (e) => core.receive(e.data);
