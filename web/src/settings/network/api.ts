// The network tab's one road to the back end (the proxy settings are saved by the settings store).
import { invoke, type AnswerOf, type ArgsOf } from "../../bridge/ipc";

export type CheckResult = AnswerOf<"check_proxy_connectivity_cmd">;

export const checkProxyConnectivity = (req: ArgsOf<"check_proxy_connectivity_cmd">["req"]) => invoke("check_proxy_connectivity_cmd", { req });
