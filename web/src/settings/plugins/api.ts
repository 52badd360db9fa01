// The plugin centre's one road to the back end.
import { invoke, type ApiResponse } from "../../bridge/ipc";

export const listPlugins = (): Promise<ApiResponse<unknown>> => invoke("list_plugins");
export const installPlugin = (pluginId: string): Promise<ApiResponse<null>> => invoke("install_plugin_cmd", { pluginId });
export const uninstallPlugin = (pluginId: string): Promise<ApiResponse<null>> => invoke("uninstall_plugin_cmd", { pluginId });
