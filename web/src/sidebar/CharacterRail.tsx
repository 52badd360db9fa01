// The character rail: enabled characters, reloaded every 60 seconds and when a view changes the
// list; the selection falls back to the default character when its own disappears.
import { useCallback, useEffect, useState } from "react";
import { useNavigate } from "react-router-dom";
import { Settings2 } from "lucide-react";
import { onCharacterChanged, onCharacterListChanged, readActiveCharacterId, storeActiveCharacterId } from "../page_state/events";
import { listCharacters } from "./api";
import { DEFAULT_CHARACTER_ID } from "../page_state/storage";


export const CHARACTER_REFRESH_MS = 60_000;

export interface CharacterEntry {
  id: string;
  name: string;
  avatar_emoji: string;
  enabled: boolean;
}

export function charactersOf(data: unknown): CharacterEntry[] {
  const list = Array.isArray(data) ? data : data && typeof data === "object" ? ((data as Record<string, unknown>).characters ?? []) : [];
  if (!Array.isArray(list)) return [];
  return list
    .filter((c): c is Record<string, unknown> => !!c && typeof c === "object" && typeof (c as Record<string, unknown>).id === "string")
    .map((c) => ({
      id: String(c.id),
      name: typeof c.name === "string" ? c.name : String(c.id),
      avatar_emoji: typeof c.avatar_emoji === "string" && c.avatar_emoji.trim() ? c.avatar_emoji : "🤖",
      enabled: c.enabled !== false,
    }))
    .filter((c) => c.enabled);
}

export function CharacterRail() {
  const navigate = useNavigate();
  const [characters, setCharacters] = useState<CharacterEntry[] | null>(null);
  const [selected, setSelected] = useState(readActiveCharacterId);

  const load = useCallback(async () => {
    const r = await listCharacters();
    if (!r.ok) return;
    const list = charactersOf(r.data);
    setCharacters(list);
    const current = readActiveCharacterId();
    if (current !== DEFAULT_CHARACTER_ID && !list.some((c) => c.id === current)) storeActiveCharacterId(DEFAULT_CHARACTER_ID);
  }, []);

  useEffect(() => {
    void load();
    const timer = setInterval(() => void load(), CHARACTER_REFRESH_MS);
    const offList = onCharacterListChanged(() => void load());
    const offChanged = onCharacterChanged((id) => setSelected(id));
    return () => {
      clearInterval(timer);
      offList();
      offChanged();
    };
  }, [load]);

  return (
    <div className="character-rail">
      {(characters ?? []).map((c) => (
        <button
          type="button"
          key={c.id}
          className={c.id === selected ? "character is-selected" : "character"}
          aria-pressed={c.id === selected}
          onClick={() => {
            storeActiveCharacterId(c.id);
            navigate("/");
          }}
        >
          <span className="character-emoji">{c.avatar_emoji}</span>
          <span className="character-name">{c.name}</span>
        </button>
      ))}
      <button type="button" className="btn-link" onClick={() => navigate("/settings?tab=characters")}>
        <Settings2 size={12} /> 管理聊天对象
      </button>
    </div>
  );
}
