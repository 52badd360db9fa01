// The network tab's one road to the back end (the proxy settings are saved by the settings store).
import { invoke, type ApiResponse } from "../../bridge/ipc";

export interface CheckResult {
  success: boolean;
  scope?: string;
  target_url?: string | null;
  status_code?: number | null;
  latency_ms?: number | null;
  used_fallback_target?: boolean;
  message?: string;
  error_detail?: string | null;
}

export const checkProxyConnectivity = (req: object): Promise<ApiResponse<CheckResult>> => invoke<CheckResult>("check_proxy_connectivity_cmd", { req });
