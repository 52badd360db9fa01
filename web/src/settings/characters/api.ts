// The characters tab's one road to the back end: the characters, their soul and memory files, and
// the installed skills offered to them.
import { invoke } from "../../bridge/ipc";
import type { CreateCharacterRequest, UpdateCharacterRequest } from "../../bridge/command_types";

export const listCharacters = () => invoke("list_characters_cmd", {});
export const listPlugins = () => invoke("list_plugins");
/** The body the form builds; the back end reads it as a CreateCharacterRequest. */
export const createCharacter = (req: Record<string, unknown>) => invoke("create_character_cmd", { req: req as CreateCharacterRequest });
export const updateCharacter = (characterId: string, changes: Omit<UpdateCharacterRequest, "character_id">) =>
  invoke("update_character_cmd", { req: { character_id: characterId, ...changes } });
export const deleteCharacter = (characterId: string) => invoke("delete_character_cmd", { characterId });
export const triggerHeartbeat = (characterId: string) => invoke("trigger_heartbeat_cmd", { characterId });

export const getCharacterSoul = (characterId: string) => invoke("get_character_soul_cmd", { characterId });
export const updateCharacterSoul = (characterId: string, content: string) =>
  invoke("update_character_soul_cmd", { characterId, content });
export const getCharacterMemory = (characterId: string) => invoke("get_character_memory_cmd", { characterId });
export const updateCharacterMemory = (characterId: string, content: string) =>
  invoke("update_character_memory_cmd", { characterId, content });

/** The slugs of the character's memory notes; an unreadable answer is an empty list. */
export async function listMemorySlugs(characterId: string): Promise<string[]> {
  const r = await invoke("list_character_memory_slugs_cmd", { characterId });
  return r.ok && Array.isArray(r.data) ? r.data : [];
}
export const getMemoryNote = (characterId: string, slug: string) =>
  invoke("get_character_memory_detail_cmd", { characterId, slug });
export const updateMemoryNote = (characterId: string, slug: string, content: string) =>
  invoke("update_character_memory_detail_cmd", { characterId, slug, content });
export const deleteMemoryNote = (characterId: string, slug: string) =>
  invoke("delete_character_memory_detail_cmd", { characterId, slug });
