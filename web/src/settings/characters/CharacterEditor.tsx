// The open card of one character: every field of the record (each change handed up as it is made),
// its soul and memory, its heartbeat, and the delete button (not for the default character).
import { triggerHeartbeat } from "./api";
import { modelChoices, toggleSkill, TOOL_PERMISSIONS, type Changes, type Character, type PersonaPreset } from "./character";
import { SoulAndMemory } from "./SoulAndMemory";
import { clampEmoji, EMOJI_CHOICES } from "./templates";
import { DEFAULT_CHARACTER_ID } from "../../page_state/storage";
import { formatDateTime } from "../../shared/format";
import type { Provider } from "../models";
import type { Plugin } from "../plugins/PluginsSection";
import { Switch } from "../ui";
import { NumberField, type NumberRule } from "../number_field";

// Hours between two proactive messages: 1 to 720; an emptied field keeps the stored value.
const HEARTBEAT_RULE: NumberRule = { max: 720, floor: 1, empty: "ignore", above: "refuse" };

export function CharacterEditor({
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
          <div className="settings-field">
            <label className="settings-field-label" htmlFor={id("heartbeat")}>
              间隔（小时）
            </label>
            <NumberField
              id={id("heartbeat")}
              label="间隔（小时）"
              rule={HEARTBEAT_RULE}
              value={c.heartbeat_interval_hours}
              onValue={(n) => {
                if (n !== null) onEdit({ heartbeat_interval_hours: n });
              }}
            />
          </div>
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
