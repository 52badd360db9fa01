// The memory tab's one road to the back end: the structured entries. The strategy and the
// compression settings are saved through the shared configuration save of the settings store.
import { invoke } from "../../bridge/ipc";
import type { CreateMemoryEntryRequest, UpdateMemoryEntryRequest } from "../../bridge/command_types";

export const listMemoryEntriesPage = (cursor: number, limit: number) =>
  invoke("list_memory_entries_cmd", { includeDisabled: true, limit, cursor });
export const createMemoryEntry = (req: Record<string, unknown>) => invoke("create_memory_entry_cmd", { req: req as CreateMemoryEntryRequest });
export const updateMemoryEntry = (req: Record<string, unknown>) => invoke("update_memory_entry_cmd", { req: req as UpdateMemoryEntryRequest });
export const deleteMemoryEntry = (memoryId: string) => invoke("delete_memory_entry_cmd", { memoryId });
