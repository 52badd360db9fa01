// The roles tab's one road to the back end.
import { invoke, type ApiResponse } from "../../bridge/ipc";

import type { TestResult } from "../models";

export interface RoleBinding {
  role: string;
  providerId: string;
  protocol: string;
  modelId: string;
}

export const switchRole = (b: RoleBinding): Promise<ApiResponse<unknown>> =>
  invoke("switch_role_cmd", { req: { role: b.role, provider_id: b.providerId, protocol: b.protocol, model_id: b.modelId } });
export const testRole = (role: string): Promise<ApiResponse<TestResult>> => invoke<TestResult>("test_role_cmd", { req: { role } });
