// The characters tab: creating characters blank or from templates, editing every field with one
// merged update shortly after the last change, their soul, memory index and notes, heartbeat, and
// deletion. Changes the sidebar shows are announced to it.
import { useEffect, useRef, useState } from "react";
import { emitCharacterListChanged } from "../../shell/events";
import {
  createCharacter,
  deleteCharacter,
  deleteMemoryNote,
  getCharacterMemory,
  getCharacterSoul,
  getMemoryNote,
  listCharacters,
  listMemorySlugs,
  listPlugins,
  triggerHeartbeat,
  updateCharacter,
  updateCharacterMemory,
  updateCharacterSoul,
  updateMemoryNote,
} from "./api";
import { DEFAULT_CHARACTER_ID } from "../../shell/storage";
import { formatDateTime } from "../../shared/format";
import { revealNewItem } from "../../shared/reveal";
import { normalizeProtocol, readProviders, type Provider } from "../models";
import { readPlugins, type Plugin } from "../plugins/PluginsSection";
import { useNotify, useShared } from "../store";
import { askConfirm, Switch } from "../ui";
import { CHARACTER_TEMPLATES, clampEmoji, EMOJI_CHOICES, type CharacterTemplate } from "./templates";

export const CHARACTER_SAVE_DELAY_MS = 800;
export const FILE_SAVE_DELAY_MS = 1200;

export interface Character {
  id: string;
  name: string;
  avatar_emoji: string;
  description: string;
  welcome_message: string;
  system_prompt: string;
  use_persona_preset: boolean;
  persona_preset: string;
  persona_prompt: string;
  tool_permission: string;
  skill_ids: string[];
  model_provider_id: string;
  model_protocol: string;
  model_id: string;
  enabled: boolean;
  heartbeat_enabled: boolean;
  heartbeat_interval_hours: number;
  heartbeat_prompt: string;
  last_heartbeat_at: string | null;
}

type Changes = Partial<Omit<Character, "id">>;

const TOOL_PERMISSIONS = [
  ["inherit", "继承全局设置"],
  ["all", "全部工具"],
  ["read_only", "仅读取"],
  ["none", "无工具"],
] as const;

/** Changes the sidebar shows, so the list is announced when one of them is saved. */
const LISTED_FIELDS: readonly (keyof Changes)[] = ["enabled", "name", "avatar_emoji", "welcome_message"];

/** Unreadable or 0 becomes 24 hours; anything else is kept within 1..720. */
export function heartbeatHours(raw: string): number {
  const n = Number.parseInt(raw.trim(), 10);
  if (!Number.isFinite(n) || n === 0) return 24;
  return Math.min(720, Math.max(1, n));
}

/** A note slug: lower case, a–z 0–9 "-" "_" kept, anything else "-", no repeated or edge "-". */
export function normalizeSlug(raw: string): string {
  return raw
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9_-]/g, "-")
    .replace(/-+/g, "-")
    .replace(/^-+|-+$/g, "");
}

/**
 * The stored skill list after a check box changed: unchecking while every skill is in use (empty
 * list) selects all the others; a selection covering every installed skill is stored as empty.
 */
export function toggleSkill(current: readonly string[], installed: readonly string[], id: string, checked: boolean): string[] {
  let next: string[];
  if (current.length === 0) next = checked ? [] : installed.filter((s) => s !== id);
  else next = checked ? [...current.filter((s) => s !== id), id] : current.filter((s) => s !== id);
  const covers = installed.length > 0 && installed.every((s) => next.includes(s));
  return covers ? [] : next;
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

export function readCharacter(raw: unknown): Character {
  const c = (raw ?? {}) as Record<string, unknown>;
  return {
    id: text(c.id),
    name: text(c.name),
    avatar_emoji: text(c.avatar_emoji),
    description: text(c.description),
    welcome_message: text(c.welcome_message),
    system_prompt: text(c.system_prompt),
    use_persona_preset: c.use_persona_preset === true,
    persona_preset: text(c.persona_preset),
    persona_prompt: text(c.persona_prompt),
    tool_permission: text(c.tool_permission) || "inherit",
    skill_ids: Array.isArray(c.skill_ids) ? c.skill_ids.map(String) : [],
    model_provider_id: text(c.model_provider_id),
    model_protocol: text(c.model_protocol),
    model_id: text(c.model_id),
    enabled: c.enabled !== false,
    heartbeat_enabled: c.heartbeat_enabled === true,
    heartbeat_interval_hours: typeof c.heartbeat_interval_hours === "number" ? c.heartbeat_interval_hours : 24,
    heartbeat_prompt: text(c.heartbeat_prompt),
    last_heartbeat_at: typeof c.last_heartbeat_at === "string" ? c.last_heartbeat_at : null,
  };
}

interface ModelChoice {
  key: string;
  label: string;
  provider_id: string;
  protocol: string;
  model_id: string;
}

function modelChoices(providers: readonly Provider[]): ModelChoice[] {
  return providers.flatMap((p) =>
    p.models.map((m) => ({
      key: `${p.id}\u0000${m.id}`,
      label: `${p.name} / ${m.id}`,
      provider_id: p.id,
      protocol: p.endpoints[0] ? normalizeProtocol(p.endpoints[0].protocol) : "openai",
      model_id: m.id,
    })),
  );
}

interface PersonaPreset {
  id: string;
  name: string;
  summary: string;
}

export default function CharactersSection() {
  const providersItem = useShared<unknown>("providers");
  const presetsItem = useShared<PersonaPreset[]>("presets");
  const [characters, setCharacters] = useState<Character[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [skills, setSkills] = useState<Plugin[]>([]);
  const [openId, setOpenId] = useState<string | null>(null);
  const [templatesOpen, setTemplatesOpen] = useState(false);
  // A character just created opens with its name field focused and in view.
  const [revealId, setRevealId] = useState<string | null>(null);
  const pending = useRef(new Map<string, { changes: Changes; timer: ReturnType<typeof setTimeout> }>());

  const loadCharacters = async () => {
    const r = await listCharacters();
    setCharacters(r.ok && Array.isArray(r.data) ? r.data.map(readCharacter) : []);
    setLoaded(true);
  };

  useEffect(() => {
    void loadCharacters();
    void listPlugins().then((r) => setSkills(r.ok ? readPlugins(r.data).filter((p) => p.installed) : []));
    const map = pending.current;
    return () => {
      for (const p of map.values()) clearTimeout(p.timer);
    };
  }, []);

  const sendUpdate = async (id: string) => {
    const entry = pending.current.get(id);
    if (!entry) return;
    pending.current.delete(id);
    const { changes } = entry;
    const r = await updateCharacter(id, changes);
    if (!r.ok || !r.data) return;
    // Edits made while this update was on its way stay on top of the returned character.
    const later = pending.current.get(id)?.changes ?? {};
    setCharacters((cs) => cs.map((c) => (c.id === id ? { ...readCharacter(r.data), ...later } : c)));
    if (LISTED_FIELDS.some((f) => f in changes)) emitCharacterListChanged();
  };

  const edit = (id: string, changes: Changes) => {
    setCharacters((cs) => cs.map((c) => (c.id === id ? { ...c, ...changes } : c)));
    const entry = pending.current.get(id);
    if (entry) clearTimeout(entry.timer);
    const merged = { ...(entry?.changes ?? {}), ...changes };
    pending.current.set(id, { changes: merged, timer: setTimeout(() => void sendUpdate(id), CHARACTER_SAVE_DELAY_MS) });
  };

  const create = async (template?: CharacterTemplate) => {
    const req: Record<string, unknown> = template
      ? { name: template.name, avatar_emoji: template.avatar_emoji, description: template.description, system_prompt: template.system_prompt, welcome_message: template.welcome_message }
      : { name: "新聊天对象", avatar_emoji: "🤖", description: "", system_prompt: "" };
    const r = await createCharacter(req);
    if (!r.ok || !r.data) return;
    const created = readCharacter(r.data);
    setCharacters((cs) => [...cs, created]);
    setOpenId(created.id);
    setRevealId(created.id);
    setTemplatesOpen(false);
    emitCharacterListChanged();
  };

  const remove = async (c: Character) => {
    const yes = await askConfirm({
      title: "删除聊天对象",
      text: `确定删除聊天对象「${c.name}」吗？删除后该角色的所有配置将丢失，该操作不可恢复。`,
      confirmLabel: "删除",
    });
    if (!yes) return;
    const r = await deleteCharacter(c.id);
    if (!r.ok) return;
    const entry = pending.current.get(c.id);
    if (entry) clearTimeout(entry.timer);
    pending.current.delete(c.id);
    setCharacters((cs) => cs.filter((x) => x.id !== c.id));
    if (openId === c.id) setOpenId(null);
    emitCharacterListChanged();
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
        <button type="button" className="btn" onClick={() => void loadCharacters()}>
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
      {!loaded ? (
        <div className="empty-state">加载中…</div>
      ) : characters.length === 0 ? (
        <div className="empty-state">
          <div>暂无聊天对象</div>
          <div className="muted">点击上方「新建角色」创建自定义角色，或从「预设模板」快速添加</div>
        </div>
      ) : (
        characters.map((c) => (
          <CharacterCard
            key={c.id}
            character={c}
            open={openId === c.id}
            reveal={revealId === c.id}
            onRevealed={() => setRevealId(null)}
            onToggle={() => setOpenId((id) => (id === c.id ? null : c.id))}
            onEdit={(changes) => edit(c.id, changes)}
            onDelete={() => void remove(c)}
            providers={providers}
            presets={presets}
            skills={skills}
          />
        ))
      )}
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

function CharacterEditor({
  character: c,
  onEdit,
  onDelete,
  providers,
  presets,
  skills,
}: {
  character: Character;
  onEdit: (changes: Changes) => void;
  onDelete: () => void;
  providers: Provider[];
  presets: PersonaPreset[];
  skills: Plugin[];
}) {
  const isDefault = c.id === DEFAULT_CHARACTER_ID;
  const choices = modelChoices(providers);
  const bound = choices.find((m) => m.provider_id === c.model_provider_id && m.model_id === c.model_id);
  const hasBinding = !!(c.model_provider_id && c.model_id);
  const provider = providers.find((p) => p.id === c.model_provider_id);
  const currentBinding = !hasBinding ? "未绑定（使用全局角色）" : bound ? `${provider?.name ?? c.model_provider_id} / ${c.model_id}` : `${c.model_provider_id} / ${c.model_id}`;
  const installedIds = skills.map((s) => s.id);
  const [heartbeatText, setHeartbeatText] = useState(String(c.heartbeat_interval_hours));
  useEffect(() => setHeartbeatText(String(c.heartbeat_interval_hours)), [c.heartbeat_interval_hours]);
  const id = (name: string) => `char-${c.id}-${name}`;

  return (
    <div className="character-editor">
      <h4>基本信息</h4>
      <label className="settings-field">
        <span className="settings-field-label">名称</span>
        <input aria-label="名称" maxLength={40} value={c.name} onChange={(e) => onEdit({ name: e.target.value.slice(0, 40) })} />
      </label>
      <div className="settings-field">
        <span className="settings-field-label">启用</span>
        <Switch label="启用" checked={c.enabled} disabled={isDefault} onChange={(v) => onEdit({ enabled: v })} />
        {isDefault ? <span className="settings-field-hint">默认角色不可禁用</span> : null}
      </div>
      <div className="settings-field">
        <span className="settings-field-label">头像 Emoji</span>
        <div className="chip-row">
          {EMOJI_CHOICES.map((e) => (
            <button key={e} type="button" className={c.avatar_emoji === e ? "chip is-active" : "chip"} onClick={() => onEdit({ avatar_emoji: e })}>
              {e}
            </button>
          ))}
          <input aria-label="头像 Emoji" value={c.avatar_emoji} onChange={(e) => onEdit({ avatar_emoji: clampEmoji(e.target.value) })} />
        </div>
      </div>
      <label className="settings-field">
        <span className="settings-field-label">描述</span>
        <input aria-label="描述" maxLength={200} value={c.description} onChange={(e) => onEdit({ description: e.target.value.slice(0, 200) })} />
      </label>
      <label className="settings-field">
        <span className="settings-field-label">开场白</span>
        <textarea aria-label="开场白" rows={2} value={c.welcome_message} onChange={(e) => onEdit({ welcome_message: e.target.value })} />
        <span className="settings-field-hint">新对话开始时显示的欢迎消息，留空使用默认开场白</span>
      </label>

      <h4>提示词配置</h4>
      <label className="settings-field">
        <span className="settings-field-label">系统提示词</span>
        <textarea aria-label="系统提示词" rows={5} value={c.system_prompt} onChange={(e) => onEdit({ system_prompt: e.target.value })} />
        <span className="settings-field-hint">直接作为角色的 System Prompt（优先级最高）</span>
      </label>
      <label className="settings-field">
        <span className="settings-field-label">使用人格预设</span>
        <select aria-label="使用人格预设" value={c.use_persona_preset ? "on" : "off"} onChange={(e) => onEdit({ use_persona_preset: e.target.value === "on" })}>
          <option value="on">使用预设</option>
          <option value="off">不使用</option>
        </select>
      </label>
      {c.use_persona_preset ? (
        <>
          <label className="settings-field">
            <span className="settings-field-label">人格预设</span>
            <select aria-label="人格预设" value={c.persona_preset} onChange={(e) => onEdit({ persona_preset: e.target.value })}>
              <option value="">默认</option>
              {presets.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name} — {p.summary}
                </option>
              ))}
            </select>
          </label>
          <label className="settings-field">
            <span className="settings-field-label">人格补充（可选）</span>
            <textarea aria-label="人格补充（可选）" rows={3} placeholder="在预设基础上额外补充的 Prompt" value={c.persona_prompt} onChange={(e) => onEdit({ persona_prompt: e.target.value })} />
          </label>
        </>
      ) : null}

      <h4>能力与权限</h4>
      <label className="settings-field">
        <span className="settings-field-label">工具权限</span>
        <select aria-label="工具权限" value={c.tool_permission} onChange={(e) => onEdit({ tool_permission: e.target.value })}>
          {TOOL_PERMISSIONS.map(([v, label]) => (
            <option key={v} value={v}>
              {label}
            </option>
          ))}
        </select>
      </label>
      <div className="settings-field">
        <span className="settings-field-label">技能绑定</span>
        <span className="settings-field-hint">留空表示使用全部已安装技能；勾选则只使用选中的技能</span>
        {skills.length === 0 ? (
          <span className="muted">暂无已安装技能，请先在技能商店安装。</span>
        ) : (
          <>
            <span className="muted">{c.skill_ids.length === 0 ? "当前：使用全部已安装技能" : `当前：已选 ${c.skill_ids.length} 个技能`}</span>
            <div className="chip-row">
              {skills.map((s) => (
                <label key={s.id} className="chip">
                  <input
                    type="checkbox"
                    aria-label={s.name}
                    checked={c.skill_ids.length === 0 || c.skill_ids.includes(s.id)}
                    onChange={(e) => onEdit({ skill_ids: toggleSkill(c.skill_ids, installedIds, s.id, e.target.checked) })}
                  />{" "}
                  {s.name}
                </label>
              ))}
            </div>
          </>
        )}
      </div>

      <h4>模型绑定</h4>
      <label className="settings-field">
        <span className="settings-field-label">独立模型</span>
        <select
          aria-label="独立模型"
          value={bound?.key ?? ""}
          onChange={(e) => {
            const m = choices.find((x) => x.key === e.target.value);
            onEdit(m ? { model_provider_id: m.provider_id, model_protocol: m.protocol, model_id: m.model_id } : { model_provider_id: "", model_protocol: "", model_id: "" });
          }}
        >
          <option value="">不绑定（使用全局角色）</option>
          {choices.map((m) => (
            <option key={m.key} value={m.key}>
              {m.label}
            </option>
          ))}
        </select>
        <span className="settings-field-hint">留空则使用全局角色绑定</span>
        <span className="muted">当前: {currentBinding}</span>
      </label>

      <h4>灵魂与记忆</h4>
      <SoulAndMemory characterId={c.id} />

      <h4>主动消息 (Heartbeat)</h4>
      <div className="settings-field">
        <span className="settings-field-label">启用</span>
        <Switch label="启用主动消息" checked={c.heartbeat_enabled} onChange={(v) => onEdit({ heartbeat_enabled: v })} />
        <span className="settings-field-hint">开启后角色会定期主动给你发消息</span>
      </div>
      {c.heartbeat_enabled ? (
        <>
          <label className="settings-field">
            <span className="settings-field-label">间隔（小时）</span>
            <input
              id={id("heartbeat")}
              aria-label="间隔（小时）"
              type="number"
              min={1}
              max={720}
              value={heartbeatText}
              onChange={(e) => {
                setHeartbeatText(e.target.value);
                const hours = heartbeatHours(e.target.value);
                onEdit({ heartbeat_interval_hours: hours });
              }}
              onBlur={() => setHeartbeatText(String(c.heartbeat_interval_hours))}
            />
          </label>
          <label className="settings-field">
            <span className="settings-field-label">自定义提示词</span>
            <textarea
              aria-label="自定义提示词"
              rows={3}
              placeholder="留空使用默认提示词（根据性格和记忆主动发消息）"
              value={c.heartbeat_prompt}
              onChange={(e) => onEdit({ heartbeat_prompt: e.target.value })}
            />
          </label>
          <div className="muted">上次主动消息: {formatDateTime(c.last_heartbeat_at)}</div>
          <button type="button" className="btn" onClick={() => void triggerHeartbeat(c.id)}>
            立即发送
          </button>
        </>
      ) : null}

      {!isDefault ? (
        <div className="form-actions">
          <button type="button" className="btn btn-danger" onClick={onDelete}>
            删除
          </button>
        </div>
      ) : null}
    </div>
  );
}

/**
 * A text file of the character that loads once and saves itself 1.2 s after the last change. A
 * failed save shows its error and the field stays marked unsaved until a save succeeds.
 */
function useAutoSavedFile(load: () => Promise<{ ok: boolean; data: unknown }>, save: (content: string) => Promise<{ ok: boolean; error: string | null }>) {
  const notify = useNotify();
  const [loaded, setLoaded] = useState(false);
  const [content, setContent] = useState("");
  const [saving, setSaving] = useState(false);
  const [unsaved, setUnsaved] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const latest = useRef("");

  useEffect(() => {
    let live = true;
    void load().then((r) => {
      if (!live) return;
      const data = r.data as { content?: unknown } | string | null;
      const text = typeof data === "string" ? data : typeof data?.content === "string" ? data.content : "";
      latest.current = text;
      setContent(text);
      setLoaded(true);
    });
    return () => {
      live = false;
      if (timer.current !== undefined) clearTimeout(timer.current);
    };
    // Loaded once when the card opens.
  }, []);

  const change = (next: string) => {
    latest.current = next;
    setContent(next);
    setUnsaved(true);
    if (timer.current !== undefined) clearTimeout(timer.current);
    timer.current = setTimeout(async () => {
      timer.current = undefined;
      const sentText = latest.current;
      setSaving(true);
      const r = await save(sentText);
      setSaving(false);
      if (r.ok) {
        if (latest.current === sentText) setUnsaved(false);
      } else {
        notify("error", r.error || "保存失败，请稍后再试");
      }
    }, FILE_SAVE_DELAY_MS);
  };

  return { loaded, content, saving, unsaved, change };
}

function FileField({ label, file }: { label: string; file: ReturnType<typeof useAutoSavedFile> }) {
  return (
    <label className="settings-field">
      <span className="settings-field-label">
        {label} {file.saving ? <span className="muted">保存中…</span> : file.unsaved ? <span className="muted unsaved-mark">未保存</span> : null}
      </span>
      <textarea aria-label={label} rows={5} disabled={!file.loaded} placeholder={file.loaded ? "" : "加载中…"} value={file.content} onChange={(e) => file.change(e.target.value)} />
    </label>
  );
}

function SoulAndMemory({ characterId }: { characterId: string }) {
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
