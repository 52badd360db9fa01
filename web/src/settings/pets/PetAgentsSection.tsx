// The pets tab: the list of pet sub-agents of the global configuration, edited as a draft and
// saved as a whole shortly after the last change.
import { useEffect, useRef, useState } from "react";
import { revealNewItem } from "../../shared/reveal";
import { normalizePets, normalizeTaskTypes, TASK_TYPES, type PetAgentConfig } from "../../shared/tables";
import { normalizeProtocol, protocolLabel, providerProtocols, readProviders } from "../models";
import { useConfigState, useNotify, useSettingsStore, useShared } from "../store";
import { Switch } from "../ui";
import { PET_PRESETS } from "./presets";

export const PET_SAVE_DELAY_MS = 700;
export const PET_NAME_REQUIRED = "每只宠物都需要名称";
export const PETS_ALL_PRESENT = "预置宠物都已在列表中，无需补齐";

/** The presets whose id (any case) is not used yet, enabled and routed automatically. */
export function missingPresets(pets: readonly PetAgentConfig[]): PetAgentConfig[] {
  const used = new Set(pets.map((p) => p.id.trim().toLowerCase()));
  return PET_PRESETS.filter((p) => !used.has(p.id.toLowerCase())).map((p) => ({ ...p, auto_route_task_types: [...p.auto_route_task_types], enabled: true, auto_route_enabled: true }));
}

/** Custom task types typed in one field, split at commas (either width) and line breaks. */
export function splitTaskTypes(text: string): string[] {
  return normalizeTaskTypes(text.split(/[,，\n]/));
}

export default function PetAgentsSection() {
  const store = useSettingsStore();
  const notify = useNotify();
  useShared("config");
  const providersItem = useShared<unknown>("providers");
  const providers = readProviders(providersItem.data);
  const { config } = useConfigState();
  const [draft, setDraft] = useState<PetAgentConfig[] | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const baseJson = useRef<string | null>(null);
  const savedJson = useRef("");
  const nextNumber = useRef(1);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const draftRef = useRef<PetAgentConfig[] | null>(null);
  draftRef.current = draft;
  // The card of a pet just added: it is brought into view with its first field focused.
  const listRef = useRef<HTMLDivElement>(null);
  const [revealIndex, setRevealIndex] = useState<number | null>(null);
  useEffect(() => {
    if (revealIndex === null) return;
    revealNewItem(listRef.current?.querySelector<HTMLElement>(`[data-pet-index="${revealIndex}"]`) ?? null);
    setRevealIndex(null);
  }, [revealIndex]);

  // A list arriving from a load (or a reload) replaces the edits.
  useEffect(() => {
    if (!config) return;
    const json = JSON.stringify(config.pet_agents);
    if (json === baseJson.current) return;
    if (baseJson.current === null) nextNumber.current = config.pet_agents.length + 1;
    baseJson.current = json;
    savedJson.current = JSON.stringify(normalizePets(config.pet_agents));
    setDraft(config.pet_agents.map((p) => ({ ...p, auto_route_task_types: [...p.auto_route_task_types] })));
  }, [config]);

  useEffect(() => () => clearTimeout(timer.current), []);

  const save = async () => {
    const pets = draftRef.current;
    if (!pets) return;
    if (pets.some((p) => !p.name.trim())) {
      setProblem(PET_NAME_REQUIRED);
      return;
    }
    setProblem(null);
    const normalized = normalizePets(pets);
    const json = JSON.stringify(normalized);
    if (json === savedJson.current) return;
    // The copy takes this list at once; it is ours, so it must not replace the draft.
    baseJson.current = json;
    const r = await store.saveConfigWith((c) => ({ ...c, pet_agents: normalized }));
    if (r.ok) {
      savedJson.current = json;
      notify("success", "宠物配置已收好");
    } else {
      setProblem("保存失败，请稍后重试");
    }
  };

  const change = (next: PetAgentConfig[]) => {
    setDraft(next);
    draftRef.current = next;
    clearTimeout(timer.current);
    timer.current = setTimeout(() => void save(), PET_SAVE_DELAY_MS);
  };

  const editPet = (index: number, patch: Partial<PetAgentConfig>) => change((draft ?? []).map((p, i) => (i === index ? { ...p, ...patch } : p)));

  const addPet = () => {
    const n = nextNumber.current++;
    setRevealIndex((draft ?? []).length);
    change([
      ...(draft ?? []),
      { id: `pet_${n}`, name: `宠物${n}`, description: "", system_prompt: "", enabled: true, auto_route_enabled: false, auto_route_task_types: [], model_provider_id: "", model_protocol: "", model_id: "" },
    ]);
  };

  const fillPresets = () => {
    const missing = missingPresets(draft ?? []);
    if (missing.length === 0) {
      notify("success", PETS_ALL_PRESENT);
      return;
    }
    setRevealIndex((draft ?? []).length);
    change([...(draft ?? []), ...missing]);
  };

  return (
    <div className="pets-section">
      <p className="section-description">配置可复用的子 Agent。支持手动 /pet 指挥，也支持按任务类型自动路由召唤宠物，再把结果回传到主流程。</p>
      <div className="section-toolbar">
        <div className="toolbar-actions">
          <button type="button" className="btn btn-primary" disabled={!draft} onClick={addPet}>
            新增宠物
          </button>
          <button type="button" className="btn" disabled={!draft} onClick={fillPresets}>
            补齐预置宠物
          </button>
        </div>
      </div>
      {problem ? <div className="error-text" role="alert">{problem}</div> : null}
      {draft && draft.length === 0 ? (
        <div className="empty-state">
          <div>还没有宠物</div>
          <button type="button" className="btn" onClick={fillPresets}>
            一键填充预置宠物
          </button>
        </div>
      ) : null}
      <div ref={listRef}>
        {(draft ?? []).map((pet, i) => (
          <PetCard key={i} index={i} pet={pet} providers={providers} onEdit={(patch) => editPet(i, patch)} onDelete={() => change((draft ?? []).filter((_, j) => j !== i))} />
        ))}
      </div>
    </div>
  );
}

function PetCard({
  index,
  pet,
  providers,
  onEdit,
  onDelete,
}: {
  index: number;
  pet: PetAgentConfig;
  providers: ReturnType<typeof readProviders>;
  onEdit: (patch: Partial<PetAgentConfig>) => void;
  onDelete: () => void;
}) {
  const provider = providers.find((p) => p.id === pet.model_provider_id);
  const protocols = providerProtocols(provider);
  const storedProtocol = pet.model_protocol ? normalizeProtocol(pet.model_protocol) : "";
  const protocolGone = !!storedProtocol && !!provider && !protocols.includes(storedProtocol);
  const showProtocol = !!provider && (protocols.length > 1 || (protocols.length === 1 && !storedProtocol) || protocolGone);
  const modelGone = !!pet.model_id && !!provider && !provider.models.some((m) => m.id === pet.model_id);
  const [typesText, setTypesText] = useState(pet.auto_route_task_types.join(", "));
  useEffect(() => setTypesText(pet.auto_route_task_types.join(", ")), [pet.auto_route_task_types]);

  const chooseProvider = (id: string) => {
    const p = providers.find((x) => x.id === id);
    if (!p) onEdit({ model_provider_id: "", model_protocol: "", model_id: "" });
    else onEdit({ model_provider_id: p.id, model_protocol: providerProtocols(p)[0] ?? "", model_id: p.models[0]?.id ?? "" });
  };

  const toggleType = (id: string) => {
    const has = pet.auto_route_task_types.includes(id);
    onEdit({ auto_route_task_types: normalizeTaskTypes(has ? pet.auto_route_task_types.filter((t) => t !== id) : [...pet.auto_route_task_types, id]) });
  };

  return (
    <div className="settings-card pet-card" data-pet-index={index}>
      <h3>{pet.name.trim() || `宠物 ${index + 1}`}</h3>
      <label className="settings-field">
        <span className="settings-field-label">宠物 ID（命令名）</span>
        <input aria-label="宠物 ID（命令名）" value={pet.id} onChange={(e) => onEdit({ id: e.target.value })} />
        <span className="settings-field-hint">
          调用方式：<code>/pet {pet.id.trim() || "pet_id"} 任务内容</code>
        </span>
      </label>
      <label className="settings-field">
        <span className="settings-field-label">宠物名称</span>
        <input aria-label="宠物名称" value={pet.name} onChange={(e) => onEdit({ name: e.target.value })} />
      </label>
      <label className="settings-field">
        <span className="settings-field-label">职责说明</span>
        <input aria-label="职责说明" value={pet.description} onChange={(e) => onEdit({ description: e.target.value })} />
      </label>
      <label className="settings-field">
        <span className="settings-field-label">子 Agent 系统提示词</span>
        <textarea aria-label="子 Agent 系统提示词" rows={4} value={pet.system_prompt} onChange={(e) => onEdit({ system_prompt: e.target.value })} />
      </label>
      <div className="settings-field">
        <span className="settings-field-label">绑定模型（可选）</span>
        <span className="settings-field-hint">不绑定时默认使用 General。选择绑定后优先使用所选模型；若模型失效会自动回退 General。</span>
        <div className="inline-form">
          <select aria-label="绑定 Provider" value={pet.model_provider_id} onChange={(e) => chooseProvider(e.target.value)}>
            <option value="">未绑定（使用 General）</option>
            {providers.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
            {pet.model_provider_id && !provider ? <option value={pet.model_provider_id}>已失效: {pet.model_provider_id}</option> : null}
          </select>
          {showProtocol ? (
            <select aria-label="绑定协议" value={storedProtocol} onChange={(e) => onEdit({ model_protocol: e.target.value })}>
              {!storedProtocol ? <option value="">--</option> : null}
              {protocols.map((p) => (
                <option key={p} value={p}>
                  {protocolLabel(p)}
                </option>
              ))}
              {protocolGone ? <option value={storedProtocol}>已失效: {protocolLabel(storedProtocol)}</option> : null}
            </select>
          ) : null}
          <select aria-label="绑定模型" value={pet.model_id} disabled={!pet.model_provider_id} onChange={(e) => onEdit({ model_id: e.target.value })}>
            {!pet.model_provider_id ? <option value="">请先选择供应商</option> : null}
            {provider?.models.map((m) => (
              <option key={m.id} value={m.id}>
                {m.id}
              </option>
            ))}
            {modelGone || (pet.model_id && !provider) ? <option value={pet.model_id}>已失效: {pet.model_id}</option> : null}
          </select>
        </div>
      </div>
      <div className="settings-field">
        <span className="settings-field-label">启用状态</span>
        <Switch label="启用状态" checked={pet.enabled} onText="已启用" offText="已停用" onChange={(v) => onEdit({ enabled: v })} />
      </div>
      <div className="settings-field">
        <span className="settings-field-label">自动路由</span>
        <Switch label="自动路由" checked={pet.auto_route_enabled} onText="已开启" offText="已关闭" onChange={(v) => onEdit({ auto_route_enabled: v })} />
        {!pet.auto_route_enabled ? <span className="settings-field-hint">开启后可配置适配的任务类型，让系统自动匹配召唤。</span> : null}
      </div>
      {pet.auto_route_enabled ? (
        <div className="settings-field">
          <span className="settings-field-label">适配任务类型</span>
          <div className="chip-row">
            {TASK_TYPES.map((t) => (
              <button key={t.id} type="button" aria-pressed={pet.auto_route_task_types.includes(t.id)} className={pet.auto_route_task_types.includes(t.id) ? "chip is-active" : "chip"} onClick={() => toggleType(t.id)}>
                {t.label}
              </button>
            ))}
          </div>
          <input
            aria-label="适配任务类型"
            value={typesText}
            onChange={(e) => {
              setTypesText(e.target.value);
              onEdit({ auto_route_task_types: splitTaskTypes(e.target.value) });
            }}
            onBlur={() => setTypesText(pet.auto_route_task_types.join(", "))}
          />
        </div>
      ) : null}
      <div className="form-actions">
        <button type="button" className="btn btn-danger" onClick={onDelete}>
          删除宠物
        </button>
      </div>
    </div>
  );
}
