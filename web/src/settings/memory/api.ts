// The memory tab's one road to the back end: the structured entries. The strategy and the
// compression settings are saved through the shared configuration save of the settings store.
import { invoke, type ApiResponse } from "../../bridge/ipc";
import type { MemoryEntry, MemoryEntryPage } from "./forms";

export const listMemoryEntriesPage = (cursor: number, limit: number): Promise<ApiResponse<MemoryEntryPage>> =>
  invoke<MemoryEntryPage>("list_memory_entries_cmd", { includeDisabled: true, limit, cursor });
export const createMemoryEntry = (req: Record<string, unknown>): Promise<ApiResponse<MemoryEntry>> =>
  invoke<MemoryEntry>("create_memory_entry_cmd", { req });
export const updateMemoryEntry = (req: Record<string, unknown>): Promise<ApiResponse<MemoryEntry>> =>
  invoke<MemoryEntry>("update_memory_entry_cmd", { req });
export const deleteMemoryEntry = (memoryId: string): Promise<ApiResponse<unknown>> => invoke("delete_memory_entry_cmd", { memoryId });
