// The Python runner's road to the back end: the answer to one run.
import { invoke, type ApiResponse } from "../bridge/ipc";
import type { PythonResult } from "./protocol";

export function sendPythonResult(execId: string, result: PythonResult): Promise<ApiResponse<null>> {
  return invoke("sandbox_python_result", { execId, result });
}
