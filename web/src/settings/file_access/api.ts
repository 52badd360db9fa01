// The file access tab's one road to the back end. Every change answers with the new policy.
import { invoke } from "../../bridge/ipc";
import type { FileAccessPolicy as Policy, FileRootItem as Root } from "../../bridge/command_types";

/** One root as the back end shows it: its path and its display name (the last component). */
export type FileRootItem = Root;
/** The policy; the read also says whether the agent's commands run confined. */
export type FileAccessPolicy = Policy & { commands_confined?: boolean };

/** The roots of one list as items; a bare path text (an older answer) becomes an item of its own. */
export function readRoots(v: unknown): FileRootItem[] {
  if (!Array.isArray(v)) return [];
  const out: FileRootItem[] = [];
  for (const item of v) {
    if (typeof item === "string") out.push({ path: item, name: item.split("/").filter(Boolean).pop() ?? item });
    else if (item && typeof item === "object" && typeof (item as FileRootItem).path === "string") {
      const { path, name } = item as { path: string; name?: unknown };
      out.push({ path, name: typeof name === "string" && name ? name : path });
    }
  }
  return out;
}

export const getFileAccessPolicy = () => invoke("get_file_access_policy");
export const setAllowAllDirectories = (enabled: boolean) => invoke("set_allow_all_directories_cmd", { enabled });
export const addDefaultAllowedRoot = (path: string) => invoke("add_default_allowed_root_cmd", { path });
export const removeDefaultAllowedRoot = (path: string) => invoke("remove_default_allowed_root_cmd", { path });
export const addProtectedRoot = (path: string) => invoke("add_protected_root_cmd", { path });
export const removeProtectedRoot = (path: string) => invoke("remove_protected_root_cmd", { path });
export const clearRuntimeAllowedRoots = () => invoke("clear_runtime_allowed_roots_cmd");
