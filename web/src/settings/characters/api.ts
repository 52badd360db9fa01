// The characters tab's one road to the back end: the characters, their soul and memory files, and
// the installed skills offered to them. Records are returned as the back end sends them; the tab
// reads them with its own readers.
import { invoke, type ApiResponse } from "../../bridge/ipc";

export const listCharacters = (): Promise<ApiResponse<unknown[]>> => invoke<unknown[]>("list_characters_cmd", {});
export const listPlugins = (): Promise<ApiResponse<unknown>> => invoke("list_plugins");
export const createCharacter = (req: Record<string, unknown>): Promise<ApiResponse<unknown>> => invoke("create_character_cmd", { req });
export const updateCharacter = (characterId: string, changes: Record<string, unknown>): Promise<ApiResponse<unknown>> =>
  invoke("update_character_cmd", { req: { character_id: characterId, ...changes } });
export const deleteCharacter = (characterId: string): Promise<ApiResponse<null>> => invoke("delete_character_cmd", { characterId });
export const triggerHeartbeat = (characterId: string): Promise<ApiResponse<unknown>> => invoke("trigger_heartbeat_cmd", { characterId });

export const getCharacterSoul = (characterId: string): Promise<ApiResponse<unknown>> => invoke("get_character_soul_cmd", { characterId });
export const updateCharacterSoul = (characterId: string, content: string): Promise<ApiResponse<unknown>> =>
  invoke("update_character_soul_cmd", { characterId, content });
export const getCharacterMemory = (characterId: string): Promise<ApiResponse<unknown>> => invoke("get_character_memory_cmd", { characterId });
export const updateCharacterMemory = (characterId: string, content: string): Promise<ApiResponse<unknown>> =>
  invoke("update_character_memory_cmd", { characterId, content });

/** The slugs of the character's memory notes; an unreadable answer is an empty list. */
export async function listMemorySlugs(characterId: string): Promise<string[]> {
  const r = await invoke<unknown>("list_character_memory_slugs_cmd", { characterId });
  return r.ok && Array.isArray(r.data) ? r.data.map(String) : [];
}
export const getMemoryNote = (characterId: string, slug: string): Promise<ApiResponse<unknown>> =>
  invoke("get_character_memory_detail_cmd", { characterId, slug });
export const updateMemoryNote = (characterId: string, slug: string, content: string): Promise<ApiResponse<unknown>> =>
  invoke("update_character_memory_detail_cmd", { characterId, slug, content });
export const deleteMemoryNote = (characterId: string, slug: string): Promise<ApiResponse<unknown>> =>
  invoke("delete_character_memory_detail_cmd", { characterId, slug });
