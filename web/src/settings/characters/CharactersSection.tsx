// The characters tab: the list of characters, each a card that opens into its editor, with
// creation blank or from a template and deletion after a confirmation. The list's state and its
// delayed, merged updates live in `useCharacterList`; the editor and the soul and memory files in
// their own modules.
import { useEffect, useRef, useState } from "react";
import { listPlugins } from "./api";
import type { Changes, Character, PersonaPreset } from "./character";
import { CharacterEditor } from "./CharacterEditor";
import { useCharacterList } from "./character_list";
import { CHARACTER_TEMPLATES, type CharacterTemplate } from "./templates";
import { DEFAULT_CHARACTER_ID } from "../../page_state/storage";
import { revealNewItem } from "../../shared/reveal";
import { LoadGate } from "../TabLoad";
import { readProviders, type Provider } from "../models";
import { readPlugins, type Plugin } from "../plugins/PluginsSection";
import { useShared } from "../store";
import { askConfirm } from "../ui";

export default function CharactersSection() {
  const providersItem = useShared<unknown>("providers");
  const presetsItem = useShared<PersonaPreset[]>("presets");
  const list = useCharacterList();
  const [skills, setSkills] = useState<Plugin[]>([]);
  const [openId, setOpenId] = useState<string | null>(null);
  const [templatesOpen, setTemplatesOpen] = useState(false);
  // A character just created opens with its name field focused and in view.
  const [revealId, setRevealId] = useState<string | null>(null);

  useEffect(() => {
    void listPlugins().then((r) => setSkills(r.ok ? readPlugins(r.data).filter((p) => p.installed) : []));
  }, []);

  const create = async (template?: CharacterTemplate) => {
    const req: Record<string, unknown> = template
      ? { name: template.name, avatar_emoji: template.avatar_emoji, description: template.description, system_prompt: template.system_prompt, welcome_message: template.welcome_message }
      : { name: "新聊天对象", avatar_emoji: "🤖", description: "", system_prompt: "" };
    const created = await list.create(req);
    if (!created) return;
    setOpenId(created.id);
    setRevealId(created.id);
    setTemplatesOpen(false);
  };

  const remove = async (c: Character) => {
    const yes = await askConfirm({
      title: "删除聊天对象",
      text: `确定删除聊天对象「${c.name}」吗？删除后该角色的所有配置将丢失，该操作不可恢复。`,
      confirmLabel: "删除",
    });
    if (!yes) return;
    if (!(await list.remove(c.id))) return;
    if (openId === c.id) setOpenId(null);
  };

  const providers = readProviders(providersItem.data);
  const presets = Array.isArray(presetsItem.data) ? presetsItem.data : [];

  return (
    <div className="characters-section">
      <h2 className="section-title">聊天对象管理</h2>
      <p className="section-description">配置不同的聊天角色，每个角色拥有独立的 Prompt、能力和模型绑定。</p>
      <div className="section-toolbar">
        <div className="toolbar-actions">
          <button type="button" className="btn btn-primary" onClick={() => void create()}>
            新建角色
          </button>
          <button type="button" className="btn" onClick={() => setTemplatesOpen((v) => !v)}>
            预设模板
          </button>
        </div>
        <button type="button" className="btn" onClick={() => void list.load()}>
          刷新
        </button>
      </div>
      {templatesOpen ? (
        <div className="settings-card">
          <h3>快速添加预设角色</h3>
          <p className="muted">点击卡片即可一键创建，创建后可自由修改</p>
          <div className="stat-grid">
            {CHARACTER_TEMPLATES.map((t) => (
              <button key={t.name} type="button" className="stat-cell template-card" onClick={() => void create(t)}>
                <div className="stat-cell-value">
                  {t.avatar_emoji} {t.name}
                </div>
                <div className="stat-cell-label">{t.description}</div>
              </button>
            ))}
          </div>
        </div>
      ) : null}
      <LoadGate loading={!list.loaded} error={null} hasData={list.loaded} loadingText="加载中…" onRetry={() => void list.load()}>
        {list.characters.length === 0 ? (
          <div className="empty-state">
            <div>暂无聊天对象</div>
            <div className="muted">点击上方「新建角色」创建自定义角色，或从「预设模板」快速添加</div>
          </div>
        ) : (
          list.characters.map((c) => (
            <CharacterCard
              key={c.id}
              character={c}
              open={openId === c.id}
              reveal={revealId === c.id}
              onRevealed={() => setRevealId(null)}
              onToggle={() => setOpenId((id) => (id === c.id ? null : c.id))}
              onEdit={(changes) => list.edit(c.id, changes)}
              onDelete={() => void remove(c)}
              providers={providers}
              presets={presets}
              skills={skills}
            />
          ))
        )}
      </LoadGate>
    </div>
  );
}

function CharacterCard({
  character: c,
  open,
  reveal,
  onRevealed,
  onToggle,
  onEdit,
  onDelete,
  providers,
  presets,
  skills,
}: {
  character: Character;
  open: boolean;
  reveal: boolean;
  onRevealed: () => void;
  onToggle: () => void;
  onEdit: (changes: Changes) => void;
  onDelete: () => void;
  providers: Provider[];
  presets: PersonaPreset[];
  skills: Plugin[];
}) {
  const isDefault = c.id === DEFAULT_CHARACTER_ID;
  const cardRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!reveal || !open) return;
    revealNewItem(cardRef.current);
    onRevealed();
  }, [reveal, open, onRevealed]);
  return (
    <div ref={cardRef} className="settings-card character-card" data-character-id={c.id}>
      <div className="card-head" role="button" tabIndex={0} onClick={onToggle} onKeyDown={(e) => (e.key === "Enter" ? onToggle() : undefined)}>
        <div className="character-title">
          <span className="character-emoji">{c.avatar_emoji}</span> {c.name}
          {isDefault ? <span className="badge">默认</span> : null}
          {!c.enabled ? <span className="badge">已禁用</span> : null}
        </div>
        <span className="muted">{c.description}</span>
      </div>
      {open ? <CharacterEditor character={c} onEdit={onEdit} onDelete={onDelete} providers={providers} presets={presets} skills={skills} /> : null}
    </div>
  );
}
