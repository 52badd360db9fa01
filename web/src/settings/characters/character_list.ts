// The characters tab's list: loaded when the tab opens, edited in place with the changes to one
// character merged into a single update sent 800 ms after the last of them, and grown or shrunk by
// creation and deletion. Changes the sidebar shows are announced to it.
import { useEffect, useRef, useState } from "react";
import { createCharacter, deleteCharacter, listCharacters, updateCharacter } from "./api";
import { LISTED_FIELDS, readCharacter, type Changes, type Character } from "./character";
import { emitCharacterListChanged } from "../../page_state/events";
import { oneAtATime, type OneAtATime } from "../../shared/one_at_a_time";

export const CHARACTER_SAVE_DELAY_MS = 800;

export function useCharacterList() {
  const [characters, setCharacters] = useState<Character[]>([]);
  const [loaded, setLoaded] = useState(false);
  const pending = useRef(new Map<string, { changes: Changes; timer: ReturnType<typeof setTimeout> }>());
  // One update of a character on its way at a time; the changes of the next are taken from
  // `pending` only when it starts, so they stay shown over the answer of the one before.
  const queues = useRef(new Map<string, OneAtATime>());

  const load = async () => {
    const r = await listCharacters();
    setCharacters(r.ok && Array.isArray(r.data) ? r.data.map(readCharacter) : []);
    setLoaded(true);
  };

  useEffect(() => {
    void load();
    const map = pending.current;
    return () => {
      for (const p of map.values()) clearTimeout(p.timer);
    };
  }, []);

  const sendUpdate = (id: string) => {
    let queue = queues.current.get(id);
    if (!queue) queues.current.set(id, (queue = oneAtATime()));
    return queue(async () => {
      const entry = pending.current.get(id);
      if (!entry) return;
      clearTimeout(entry.timer);
      pending.current.delete(id);
      const { changes } = entry;
      const r = await updateCharacter(id, changes);
      if (!r.ok || !r.data) return;
      // Edits made while this update was on its way stay on top of the returned character.
      const later = pending.current.get(id)?.changes ?? {};
      setCharacters((cs) => cs.map((c) => (c.id === id ? { ...readCharacter(r.data), ...later } : c)));
      if (LISTED_FIELDS.some((f) => f in changes)) emitCharacterListChanged();
    });
  };

  const edit = (id: string, changes: Changes) => {
    setCharacters((cs) => cs.map((c) => (c.id === id ? { ...c, ...changes } : c)));
    const entry = pending.current.get(id);
    if (entry) clearTimeout(entry.timer);
    const merged = { ...(entry?.changes ?? {}), ...changes };
    pending.current.set(id, { changes: merged, timer: setTimeout(() => void sendUpdate(id), CHARACTER_SAVE_DELAY_MS) });
  };

  /** The created character, appended to the list; null when the back end refused it. */
  const create = async (req: Record<string, unknown>): Promise<Character | null> => {
    const r = await createCharacter(req);
    if (!r.ok || !r.data) return null;
    const created = readCharacter(r.data);
    setCharacters((cs) => [...cs, created]);
    emitCharacterListChanged();
    return created;
  };

  /** True when the character was deleted; an update still waiting for it is dropped. */
  const remove = async (id: string): Promise<boolean> => {
    const r = await deleteCharacter(id);
    if (!r.ok) return false;
    const entry = pending.current.get(id);
    if (entry) clearTimeout(entry.timer);
    pending.current.delete(id);
    setCharacters((cs) => cs.filter((x) => x.id !== id));
    emitCharacterListChanged();
    return true;
  };

  return { characters, loaded, load, edit, create, remove };
}
