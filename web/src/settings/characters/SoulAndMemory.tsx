// A character's soul, memory index and memory notes, each an auto-saved text field; notes are
// listed by slug, added under a normalised slug and deleted one by one.
import { useEffect, useState } from "react";
import {
  deleteMemoryNote,
  getCharacterMemory,
  getCharacterSoul,
  getMemoryNote,
  listMemorySlugs,
  updateCharacterMemory,
  updateCharacterSoul,
  updateMemoryNote,
} from "./api";
import { useAutoSavedFile, type AutoSavedFile } from "./auto_saved_file";
import { normalizeSlug } from "./character";
import { useNotify } from "../store";

export function SoulAndMemory({ characterId }: { characterId: string }) {
  const notify = useNotify();
  const soul = useAutoSavedFile(
    () => getCharacterSoul(characterId),
    (content) => updateCharacterSoul(characterId, content),
  );
  const memory = useAutoSavedFile(
    () => getCharacterMemory(characterId),
    (content) => updateCharacterMemory(characterId, content),
  );
  const [slugs, setSlugs] = useState<string[]>([]);
  const [openSlug, setOpenSlug] = useState<string | null>(null);
  // A note opened once stays mounted (hidden when folded), so its content is read only once.
  const [openedSlugs, setOpenedSlugs] = useState<string[]>([]);
  const [newSlug, setNewSlug] = useState("");
  const openNote = (slug: string | null) => {
    setOpenSlug(slug);
    if (slug) setOpenedSlugs((o) => (o.includes(slug) ? o : [...o, slug]));
  };

  useEffect(() => {
    void listMemorySlugs(characterId).then(setSlugs);
  }, [characterId]);

  const addSlug = async () => {
    const slug = normalizeSlug(newSlug);
    if (!slug || slug === "index" || slugs.includes(slug)) return;
    const r = await updateMemoryNote(characterId, slug, "");
    if (!r.ok) {
      notify("error", r.error || "保存失败，请稍后再试");
      return;
    }
    setSlugs((s) => [...s, slug].sort());
    openNote(slug);
    setNewSlug("");
  };

  const removeSlug = async (slug: string) => {
    const r = await deleteMemoryNote(characterId, slug);
    if (!r.ok) return;
    setSlugs((s) => s.filter((x) => x !== slug));
    setOpenedSlugs((o) => o.filter((x) => x !== slug));
    if (openSlug === slug) setOpenSlug(null);
  };

  return (
    <div className="soul-memory">
      <FileField label="灵魂描述 (soul.md)" file={soul} />
      <FileField label="记忆索引 (memory/index.md)" file={memory} />
      <div className="settings-field">
        <span className="settings-field-label">子记忆文件</span>
        {slugs.length === 0 ? <span className="muted">暂无子记忆文件，AI 对话中会自动创建。</span> : null}
        {slugs.map((slug) => (
          <div key={slug}>
            <button type="button" className={openSlug === slug ? "chip is-active" : "chip"} onClick={() => openNote(openSlug === slug ? null : slug)}>
              {slug}.md
            </button>
            {openedSlugs.includes(slug) ? (
              <div hidden={openSlug !== slug}>
                <NoteEditor characterId={characterId} slug={slug} onDelete={() => void removeSlug(slug)} />
              </div>
            ) : null}
          </div>
        ))}
        <div className="inline-form">
          <input
            aria-label="新子记忆 slug"
            placeholder="新子记忆 slug（如 user-preferences）"
            value={newSlug}
            onChange={(e) => setNewSlug(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                void addSlug();
              }
            }}
          />
          <button type="button" className="btn" onClick={() => void addSlug()}>
            新增
          </button>
        </div>
      </div>
    </div>
  );
}

function NoteEditor({ characterId, slug, onDelete }: { characterId: string; slug: string; onDelete: () => void }) {
  const note = useAutoSavedFile(
    () => getMemoryNote(characterId, slug),
    (content) => updateMemoryNote(characterId, slug, content),
  );
  return (
    <div className="note-editor">
      <FileField label={`${slug}.md`} file={note} />
      <button type="button" className="btn btn-danger" onClick={onDelete}>
        删除此子记忆
      </button>
    </div>
  );
}

function FileField({ label, file }: { label: string; file: AutoSavedFile }) {
  return (
    <label className="settings-field">
      <span className="settings-field-label">
        {label} {file.saving ? <span className="muted">保存中…</span> : file.unsaved ? <span className="muted unsaved-mark">未保存</span> : null}
      </span>
      <textarea aria-label={label} rows={5} disabled={!file.loaded} placeholder={file.loaded ? "" : "加载中…"} value={file.content} onChange={(e) => file.change(e.target.value)} />
    </label>
  );
}
