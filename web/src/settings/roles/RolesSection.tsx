// The model roles tab: one card per role binding general, fast and pro to a provider, protocol and
// model, saved by itself shortly after a choice; a probe per role and a check of all three.
import { useEffect, useRef, useState } from "react";
import { useSearchParams } from "react-router-dom";
import { switchRole, testRole } from "./api";
import { normalizeProtocol, protocolLabel, providerProtocols, readProviders, type ActiveConfig, type Provider, type RoleBinding, type RoleId, type TestResult } from "../models";
import { useNotify, useSettingsStore, useShared } from "../store";
import { TestResultView } from "../ui";
import { oneAtATime } from "../../shared/one_at_a_time";

export const ROLE_SAVE_DELAY_MS = 220;

export const ROLES: readonly { id: RoleId; name: string; description: string }[] = [
  { id: "general", name: "通用 (General)", description: "日常对话与任务执行的主力模型，像主控猫脑一样必须配置" },
  { id: "fast", name: "快速 (Fast)", description: "用于轻量高频任务，如文件扫描、信息提取这类快进快出的工作" },
  { id: "pro", name: "专业 (Pro)", description: "用于复杂分析、长文档处理等高强度任务，适合需要更深推理的场景" },
];

const roleName = (role: RoleId) => ROLES.find((r) => r.id === role)!.name;

export interface RoleSelection {
  provider_id: string;
  protocol: string;
  model_id: string;
  custom_model: string;
  use_custom: boolean;
}

const EMPTY_SELECTION: RoleSelection = { provider_id: "", protocol: "", model_id: "", custom_model: "", use_custom: false };

/** The page's selection for a stored binding: a model the provider no longer lists goes to the manual field. */
export function selectionFromBinding(binding: RoleBinding | undefined, providers: readonly Provider[]): RoleSelection {
  if (!binding?.is_configured) return { ...EMPTY_SELECTION };
  const provider = providers.find((p) => p.id === binding.provider_id);
  const listed = provider?.models.some((m) => m.id === binding.model_id) ?? false;
  return {
    provider_id: binding.provider_id,
    protocol: normalizeProtocol(binding.protocol),
    model_id: listed ? binding.model_id : "",
    custom_model: listed ? "" : binding.model_id,
    use_custom: !listed,
  };
}

interface ProbeState {
  seq: number;
  status: "idle" | "running" | "done" | "failed";
  stateText: string;
  startedAt: number;
  durationMs: number | null;
  result: TestResult | null;
}

const IDLE_PROBE: ProbeState = { seq: 0, status: "idle", stateText: "尚未发起连通性测试", startedAt: 0, durationMs: null, result: null };

const MANUAL = "__manual_model__";

export default function RolesSection() {
  const store = useSettingsStore();
  const notify = useNotify();
  const providersItem = useShared<unknown>("providers");
  const rolesItem = useShared<ActiveConfig>("roles");
  const providers = readProviders(providersItem.data);
  const bindings = rolesItem.data ?? {};
  const generalConfigured = bindings.general?.is_configured === true;
  const [params, setParams] = useSearchParams();
  const focusGeneral = params.get("focus") === "general";
  const generalCard = useRef<HTMLDivElement>(null);

  const [selections, setSelections] = useState<Record<RoleId, RoleSelection>>({
    general: { ...EMPTY_SELECTION },
    fast: { ...EMPTY_SELECTION },
    pro: { ...EMPTY_SELECTION },
  });
  const selectionsRef = useRef(selections);
  selectionsRef.current = selections;
  const [saving, setSaving] = useState<Record<RoleId, boolean>>({ general: false, fast: false, pro: false });
  const timers = useRef<Partial<Record<RoleId, ReturnType<typeof setTimeout>>>>({});
  const [serial] = useState(oneAtATime);
  const [probes, setProbes] = useState<Record<RoleId, ProbeState>>({ general: IDLE_PROBE, fast: IDLE_PROBE, pro: IDLE_PROBE });
  const probeSeq = useRef<Record<RoleId, number>>({ general: 0, fast: 0, pro: 0 });
  const [checking, setChecking] = useState<{ done: number; total: number } | null>(null);

  useEffect(() => {
    const list = readProviders(providersItem.data);
    const b = rolesItem.data ?? {};
    setSelections({
      general: selectionFromBinding(b.general, list),
      fast: selectionFromBinding(b.fast, list),
      pro: selectionFromBinding(b.pro, list),
    });
  }, [providersItem.data, rolesItem.data]);

  useEffect(() => {
    if (focusGeneral) generalCard.current?.scrollIntoView?.({ block: "center" });
  }, [focusGeneral, rolesItem.loaded]);

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const t of Object.values(pending)) if (t !== undefined) clearTimeout(t);
    };
  }, []);

  const saveRole = async (role: RoleId) => {
    const s = selectionsRef.current[role];
    const modelId = s.use_custom ? s.custom_model.trim() : s.model_id;
    if (!s.provider_id || !s.protocol || !modelId) return;
    setSaving((v) => ({ ...v, [role]: true }));
    const r = await switchRole({ role, providerId: s.provider_id, protocol: s.protocol, modelId });
    setSaving((v) => ({ ...v, [role]: false }));
    if (!r.ok) {
      notify("error", r.error || "保存失败，请稍后再试");
      return;
    }
    notify("success", `${roleName(role)} 已自动收好`);
    void store.reload("roles");
  };

  const scheduleSave = (role: RoleId) => {
    const t = timers.current[role];
    if (t !== undefined) clearTimeout(t);
    timers.current[role] = setTimeout(() => {
      timers.current[role] = undefined;
      void serial(() => saveRole(role));
    }, ROLE_SAVE_DELAY_MS);
  };

  const change = (role: RoleId, next: RoleSelection, save = true) => {
    selectionsRef.current = { ...selectionsRef.current, [role]: next };
    setSelections(selectionsRef.current);
    if (save) scheduleSave(role);
  };

  const chooseProvider = async (role: RoleId, providerId: string) => {
    if (!providerId) {
      if (role === "general") {
        notify("error", "General 角色必须绑定供应商，不能清空");
        void store.reload("roles");
        return;
      }
      const t = timers.current[role];
      if (t !== undefined) clearTimeout(t);
      setSaving((v) => ({ ...v, [role]: true }));
      const r = await switchRole({ role, providerId: "", protocol: "openai", modelId: "" });
      setSaving((v) => ({ ...v, [role]: false }));
      if (!r.ok) {
        notify("error", r.error || "清空角色失败");
        return;
      }
      change(role, { ...EMPTY_SELECTION }, false);
      void store.reload("roles");
      notify("success", `${roleName(role)} 已清空，将跟随 General`);
      return;
    }
    const provider = providers.find((p) => p.id === providerId);
    change(role, {
      provider_id: providerId,
      protocol: providerProtocols(provider)[0] ?? "",
      model_id: provider?.models[0]?.id ?? "",
      custom_model: "",
      use_custom: false,
    });
  };

  /** One probe of a role; `quiet` leaves out the notices (the check of all roles counts instead). */
  const probe = async (role: RoleId, quiet = false): Promise<boolean> => {
    const seq = ++probeSeq.current[role];
    const startedAt = Date.now();
    setProbes((p) => ({
      ...p,
      [role]: { seq, status: "running", stateText: "正在探测链路，请稍候...", startedAt, durationMs: null, result: null },
    }));
    const r = await testRole(role);
    const durationMs = Date.now() - startedAt;
    const current = seq === probeSeq.current[role];
    if (r.ok && r.data) {
      const result = r.data;
      if (current) {
        setProbes((p) => ({
          ...p,
          [role]: { seq, status: "done", stateText: result.success ? "探针返回，连接正常" : "探针返回，连接失败", startedAt, durationMs, result },
        }));
        if (!quiet) notify(result.success ? "success" : "error", `${roleName(role)}：${result.message}`);
      }
      return result.success === true;
    }
    const message = `${roleName(role)} 链路测试失败`;
    if (current) {
      setProbes((p) => ({
        ...p,
        [role]: {
          seq,
          status: "failed",
          stateText: "链路请求失败，请检查配置后再试",
          startedAt,
          durationMs,
          result: { success: false, message, error_detail: r.error || "测试探针执行失败" },
        },
      }));
      if (!quiet) notify("error", r.error || message);
    }
    return false;
  };

  const checkAll = async () => {
    if (!generalConfigured) {
      notify("error", "请先配置 General 角色，再执行一键巡检");
      return;
    }
    const total = ROLES.length;
    let done = 0;
    setChecking({ done, total });
    const outcomes = await Promise.all(
      ROLES.map(async (r) => {
        const passed = await probe(r.id, true);
        done += 1;
        setChecking({ done, total });
        return passed;
      }),
    );
    setChecking(null);
    const passed = outcomes.filter(Boolean).length;
    if (passed === total) {
      notify("success", `一键巡检通过（${passed}/${total}）`);
    } else {
      const failed = ROLES.filter((_, i) => !outcomes[i]).map((r) => r.name);
      notify("error", `一键巡检完成：通过 ${passed}/${total}，失败：${failed.join("、")}`);
    }
  };

  return (
    <div className="roles-section">
      <div className="section-toolbar">
        <div>
          <h2 className="section-title">模型角色绑定</h2>
          <p className="section-description">选择后会自动保存；fast / pro 未单独配置时会先复用 general。</p>
          <p className="section-description" data-testid="chat-role-note">
            聊天页的消息都按代理模式发送：已绑定 Pro 时每条消息都由 Pro 回答，未绑定时由 General 回答；聊天对象设置了专属模型时使用该模型。每条回复下方会注明所用的角色。
          </p>
        </div>
        <div className="toolbar-actions">
          <button type="button" className="btn" disabled={checking !== null} onClick={() => void checkAll()}>
            {checking ? `验证中...（${checking.done}/${checking.total}）` : "一键巡检"}
          </button>
          <button
            type="button"
            className="btn"
            onClick={() => {
              void store.reload("providers");
              void store.reload("roles");
            }}
          >
            刷新
          </button>
        </div>
      </div>
      {providersItem.loaded && providers.length === 0 && (
        // Nothing to choose from yet: the way on is to add a provider first, which then takes the empty General role.
        <div className="settings-card roles-empty" role="note">
          <span>还没有可用的供应商。先接入一个供应商，第一个供应商会自动设为 General 角色。</span>
          <button
            type="button"
            className="btn btn-primary"
            onClick={() => {
              const next = new URLSearchParams(params);
              next.set("tab", "providers");
              next.delete("focus");
              setParams(next);
            }}
          >
            前往接入供应商
          </button>
        </div>
      )}
      {ROLES.map((role) => {
        const binding = bindings[role.id];
        const s = selections[role.id];
        const provider = providers.find((p) => p.id === s.provider_id);
        const protocols = providerProtocols(provider);
        const busy = saving[role.id];
        const probeState = probes[role.id];
        const badge = binding?.is_configured ? "已配置" : role.id === "general" ? "未配置" : "跟随 General";
        const focused = role.id === "general" && focusGeneral;
        return (
          <div
            key={role.id}
            ref={role.id === "general" ? generalCard : undefined}
            className={focused ? "settings-card role-card is-focused" : "settings-card role-card"}
            data-role={role.id}
          >
            <div className="role-card-head">
              <div>
                <div className="role-name">{role.name}</div>
                <div className="role-description">{role.description}</div>
              </div>
              <span className={binding?.is_configured ? "badge is-ok" : "badge"}>{badge}</span>
            </div>
            <div className="role-choices">
              {/* The selects stay enabled while a choice saves (a disabled select drops the focus), and
                  General's placeholder stays in the list once a provider is chosen, only no longer
                  choosable: taking it out while the pick is shown left the pick unpainted. */}
              <select aria-label={`${role.name} 供应商`} aria-busy={busy} value={s.provider_id} onChange={(e) => void chooseProvider(role.id, e.target.value)}>
                {role.id === "general" ? (
                  <option value="" disabled={!!s.provider_id}>
                    {providers.length ? "-- 选择供应商 --" : "-- 暂无可用供应商 --"}
                  </option>
                ) : (
                  <option value="">-- 跟随 General --</option>
                )}
                {providers.map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.name}
                  </option>
                ))}
              </select>
              <select aria-label={`${role.name} 协议`} value={s.protocol} disabled={!provider} onChange={(e) => change(role.id, { ...s, protocol: e.target.value })}>
                {!provider ? <option value="">-- 当前无可用协议 --</option> : null}
                {protocols.map((p) => (
                  <option key={p} value={p}>
                    {protocolLabel(p)}
                  </option>
                ))}
              </select>
              <select
                aria-label={`${role.name} 模型`}
                value={s.use_custom ? MANUAL : s.model_id}
                disabled={!provider}
                onChange={(e) => {
                  const v = e.target.value;
                  if (v === MANUAL) change(role.id, { ...s, use_custom: true }, false);
                  else change(role.id, { ...s, use_custom: false, model_id: v });
                }}
              >
                {!provider ? <option value="">-- 先选择供应商，再挑模型 --</option> : null}
                {provider?.models.map((m) => (
                  <option key={m.id} value={m.id}>
                    {m.id}
                  </option>
                ))}
                {provider ? <option value={MANUAL}>手动填写模型 ID</option> : null}
              </select>
              {s.use_custom && provider ? (
                <input
                  aria-label={`${role.name} 自定义模型`}
                  placeholder="填写自定义模型 ID"
                  value={s.custom_model}
                  onChange={(e) => change(role.id, { ...s, custom_model: e.target.value }, false)}
                  onBlur={() => scheduleSave(role.id)}
                  onKeyDown={(e) => {
                    if (e.key === "Enter") {
                      e.preventDefault();
                      scheduleSave(role.id);
                    }
                  }}
                />
              ) : null}
            </div>
            <div className="role-save-state">{busy ? "正在自动保存..." : "选择后会自动保存"}</div>
            <div className="role-probe">
              <button type="button" className="btn" disabled={!generalConfigured || probeState.status === "running"} onClick={() => void probe(role.id)}>
                {probeState.status === "running" ? "探测中..." : "测试当前角色"}
              </button>
              <div className="role-probe-state">
                请求状态：{probeState.stateText}
                {probeState.durationMs !== null && probeState.status !== "running" ? `（耗时 ${probeState.durationMs}ms）` : ""}
              </div>
              {probeState.status === "running" ? (
                <div className="role-probe-pending">探针已发出，正在等模型回声...</div>
              ) : probeState.result ? (
                <TestResultView result={probeState.result} />
              ) : null}
            </div>
          </div>
        );
      })}
    </div>
  );
}
