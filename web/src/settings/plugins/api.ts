// The plugin centre's one road to the back end.
import { invoke } from "../../bridge/ipc";

export const listPlugins = () => invoke("list_plugins");
export const installPlugin = (pluginId: string) => invoke("install_plugin_cmd", { pluginId });
export const uninstallPlugin = (pluginId: string) => invoke("uninstall_plugin_cmd", { pluginId });
