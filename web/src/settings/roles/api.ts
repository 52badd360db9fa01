// The roles tab's one road to the back end.
import { invoke } from "../../bridge/ipc";

export interface RoleBinding {
  role: string;
  providerId: string;
  protocol: string;
  modelId: string;
}

export const switchRole = (b: RoleBinding) =>
  invoke("switch_role_cmd", { req: { role: b.role, provider_id: b.providerId, protocol: b.protocol, model_id: b.modelId } });
export const testRole = (role: string) => invoke("test_role_cmd", { req: { role } });
