// The speech-input tab: recognition providers built from vendor templates, one form for a new or an
// edited provider (an edited one saves itself), the default provider, the configuration check, the
// connection test and deletion, and the unified schema for reference.
import { Pencil, Trash2 } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { formatDateTime } from "../../shared/format";
import { oneAtATime } from "../../shared/one_at_a_time";
import { useNotify } from "../store";
import { askConfirm, Field, Switch, TestResultView } from "../ui";
import * as api from "./api";
import {
  ASR_MODES,
  asrUpsertBody,
  credentialKeys,
  defaultTemplate,
  emptyForm,
  firstMode,
  formOfProvider,
  HEADERS_LABEL,
  modeLabel,
  PARAMS_LABEL,
  switchVendor,
  validationDetail,
  type AsrForm,
  type AsrProvider,
  type AsrSettings,
  type AsrTemplate,
  type AsrTestResult,
  type AsrValidation,
} from "./forms";

/** An edited provider saves itself this long after the last change. */
export const ASR_SAVE_DELAY_MS = 800;

interface Editing {
  form: AsrForm;
  isNew: boolean;
}

function ProviderForm({
  editing,
  templates,
  stored,
  onChange,
  onSaveNew,
  onClose,
  error,
  saving,
}: {
  editing: Editing;
  templates: AsrTemplate[];
  stored?: AsrProvider;
  onChange: (f: AsrForm) => void;
  onSaveNew: () => void;
  onClose: () => void;
  error: string;
  saving: boolean;
}) {
  const f = editing.form;
  const template = templates.find((t) => t.vendor === f.vendor);
  const set = (patch: Partial<AsrForm>) => onChange({ ...f, ...patch });
  const keys = credentialKeys(template, stored?.auth);
  const id = (n: string) => `asr-form-${n}`;
  return (
    <div className="settings-card asr-form" data-testid="asr-form">
      <div className="card-head">
        <h3>{editing.isNew ? "新增 ASR 供应商" : `编辑 ASR 供应商：${stored?.name ?? f.name}`}</h3>
        {template?.docs_url ? (
          <a className="muted" href={template.docs_url} target="_blank" rel="noreferrer">
            接入文档
          </a>
        ) : null}
      </div>
      <div className="cron-fields">
        <Field label="供应商名称" htmlFor={id("name")}>
          <input id={id("name")} value={f.name} onChange={(e) => set({ name: e.target.value })} />
        </Field>
        <Field label="服务商" htmlFor={id("vendor")}>
          <select id={id("vendor")} value={f.vendor} onChange={(e) => onChange(switchVendor(f, templates.find((t) => t.vendor === e.target.value)))}>
            {templates.map((t) => (
              <option key={t.vendor} value={t.vendor}>
                {t.label}
              </option>
            ))}
          </select>
        </Field>
        <Field label="启用">
          <Switch label="启用 ASR 供应商" checked={f.enabled} onChange={(v) => set({ enabled: v })} />
        </Field>
        <Field label="设为默认">
          <Switch label="设为默认 ASR 供应商" checked={f.setActive} onChange={(v) => set({ setActive: v })} onText="是" offText="否" />
        </Field>
      </div>
      <div className="settings-field-label">识别模式</div>
      <div className="asr-modes">
        {ASR_MODES.map((m) => (
          <div key={m.id} className="asr-mode">
            <Switch label={m.label} checked={f.modes[m.id]} onChange={(v) => set({ modes: { ...f.modes, [m.id]: v } })} onText={m.label} offText={m.label} />
            <span className="muted">{m.hint}</span>
          </div>
        ))}
      </div>
      <div className="asr-endpoints">
        {ASR_MODES.filter((m) => f.modes[m.id]).map((m) => {
          const placeholder = template?.endpoint_mapping.find((e) => e.mode === m.id)?.default_url ?? "";
          return (
            <Field key={m.id} label={`${m.label} Endpoint`} htmlFor={id(`endpoint-${m.id}`)}>
              <input
                id={id(`endpoint-${m.id}`)}
                placeholder={placeholder}
                value={f.endpoints[m.id]}
                onChange={(e) => set({ endpoints: { ...f.endpoints, [m.id]: e.target.value } })}
              />
            </Field>
          );
        })}
      </div>
      {keys.length > 0 ? (
        <>
          <div className="settings-field-label">认证信息（留空表示保持已保存值）</div>
          <div className="cron-fields">
            {keys.map(({ key, label, secret }) => (
              <Field key={key} label={label} htmlFor={id(`auth-${key}`)} hint={stored?.auth && key in stored.auth ? "已配置" : undefined}>
                <input
                  id={id(`auth-${key}`)}
                  type={secret ? "password" : "text"}
                  autoComplete="off"
                  value={f.auth[key] ?? ""}
                  onChange={(e) => set({ auth: { ...f.auth, [key]: e.target.value } })}
                />
              </Field>
            ))}
          </div>
        </>
      ) : null}
      <div className="asr-json-fields">
        <Field label={PARAMS_LABEL} htmlFor={id("params")}>
          <textarea id={id("params")} rows={5} spellCheck={false} value={f.params} onChange={(e) => set({ params: e.target.value })} />
        </Field>
        <Field label={HEADERS_LABEL} htmlFor={id("headers")}>
          <textarea id={id("headers")} rows={5} spellCheck={false} value={f.headers} onChange={(e) => set({ headers: e.target.value })} />
        </Field>
      </div>
      {error ? (
        <div className="form-error" role="alert">
          {error}
        </div>
      ) : null}
      <div className="toolbar-actions">
        {editing.isNew ? (
          <button type="button" className="btn btn-primary" disabled={saving} onClick={onSaveNew}>
            保存 ASR 配置
          </button>
        ) : null}
        <button type="button" className="btn" onClick={onClose}>
          关闭
        </button>
      </div>
    </div>
  );
}

interface CardResult {
  check?: AsrValidation;
  test?: AsrTestResult;
}

function ProviderCard({
  provider,
  active,
  label,
  result,
  testing,
  onEdit,
  onActivate,
  onValidate,
  onTest,
  onDelete,
}: {
  provider: AsrProvider;
  active: boolean;
  label: string;
  result?: CardResult;
  testing: boolean;
  onEdit: () => void;
  onActivate: () => void;
  onValidate: () => void;
  onTest: () => void;
  onDelete: () => void;
}) {
  const detail = result?.check ? validationDetail(result.check) : "";
  return (
    <div className="settings-card" data-testid="asr-provider">
      <div className="card-head">
        <h3 className="asr-card-title">
          <span className="asr-card-name" title={provider.name}>
            {provider.name}
          </span>{" "}
          <span className="tag">{label}</span>
          {active ? <span className="tag is-active">默认</span> : null}
          {!provider.enabled ? <span className="tag">已停用</span> : null}
        </h3>
        <div className="asr-card-actions">
          <button type="button" className="icon-button" aria-label={`编辑 ${provider.name}`} title="编辑" onClick={onEdit}>
            <Pencil size={15} />
          </button>
          <button type="button" className="icon-button" aria-label={`删除 ${provider.name}`} title="删除" onClick={onDelete}>
            <Trash2 size={15} />
          </button>
        </div>
      </div>
      <div className="memory-card-meta">
        <span>模式：{(provider.supported_modes ?? []).map(modeLabel).join("、") || "—"}</span>
        <span>认证状态：{provider.configured ? "已完成" : "待补全"}</span>
        {provider.missing_auth_fields?.length ? <span>缺少 {provider.missing_auth_fields.join(", ")}</span> : null}
        {provider.updated_at ? <span>最后更新 {formatDateTime(provider.updated_at)}</span> : null}
      </div>
      {provider.warnings?.length ? <div className="error-text">风险提示：{provider.warnings.join("；")}</div> : null}
      {result?.check ? (
        <div className={result.check.success ? "test-result is-success" : "test-result is-error"} data-testid="asr-check">
          <div className="test-result-message">
            {result.check.message}
            {result.check.mode ? ` · 模式：${result.check.mode}` : ""}
          </div>
          {detail ? <div className="test-result-line">{detail}</div> : null}
        </div>
      ) : null}
      {result?.test ? <TestResultView result={result.test} /> : null}
      <div className="toolbar-actions">
        <button type="button" className="btn" disabled={active} onClick={onActivate}>
          {active ? "已激活" : "设为默认"}
        </button>
        <button type="button" className="btn" onClick={onValidate}>
          校验配置
        </button>
        <button type="button" className="btn" disabled={testing} onClick={onTest}>
          {testing ? "测试中..." : "连接测试"}
        </button>
      </div>
    </div>
  );
}

export default function AsrProvidersSection() {
  const notify = useNotify();
  const [settings, setSettings] = useState<AsrSettings | null>(null);
  const [templates, setTemplates] = useState<AsrTemplate[]>([]);
  const [schema, setSchema] = useState<unknown>(null);
  const [loadError, setLoadError] = useState("");
  const [editing, setEditing] = useState<Editing | null>(null);
  const [formError, setFormError] = useState("");
  const [saving, setSaving] = useState(false);
  const [results, setResults] = useState<Record<string, CardResult>>({});
  const [testing, setTesting] = useState<Record<string, boolean>>({});
  const savedForm = useRef("");
  const referenceLoaded = useRef(false);

  const load = useCallback(async (force = false) => {
    const reference =
      force || !referenceLoaded.current
        ? Promise.all([api.listTemplates(), api.getSchema()]).then(([t, s]) => {
            if (t.ok && Array.isArray(t.data)) setTemplates(t.data);
            if (s.ok) setSchema(s.data);
            referenceLoaded.current = t.ok;
          })
        : Promise.resolve();
    const r = await api.getAsrSettings();
    await reference;
    if (!r.ok || !r.data) {
      setLoadError(r.error || "读取 ASR 配置失败");
      return;
    }
    setLoadError("");
    setSettings(r.data);
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const runTest = async (id: string, mode: string) => {
    setTesting((t) => ({ ...t, [id]: true }));
    const r = await api.testProvider(id, mode);
    setTesting((t) => ({ ...t, [id]: false }));
    if (!r.ok || !r.data) {
      notify("error", r.error || "ASR 连接测试失败");
      return;
    }
    const test = r.data;
    setResults((all) => ({ ...all, [id]: { ...all[id], test } }));
    notify(test.success ? "success" : "error", test.message);
  };

  // An edited provider saves itself after the last change, silently and without closing.
  const [serial] = useState(oneAtATime);
  const saveEdited = useCallback(async (form: AsrForm): Promise<boolean> => {
    const body = asrUpsertBody(form);
    if (!body.ok) {
      setFormError(body.error);
      return false;
    }
    setFormError("");
    const r = await api.upsertProvider(body.req);
    if (!r.ok) {
      setFormError(r.error || "保存 ASR 供应商失败");
      return false;
    }
    savedForm.current = JSON.stringify(form);
    return true;
  }, []);

  useEffect(() => {
    if (!editing || editing.isNew) return;
    if (JSON.stringify(editing.form) === savedForm.current) return;
    const t = setTimeout(() => void serial(() => saveEdited(editing.form)), ASR_SAVE_DELAY_MS);
    return () => clearTimeout(t);
  }, [editing, saveEdited, serial]);

  const openNew = () => {
    setFormError("");
    setEditing({ form: emptyForm(defaultTemplate(templates)), isNew: true });
  };

  const openEdit = (p: AsrProvider) => {
    const form = formOfProvider(p, templates.find((t) => t.vendor === p.vendor), settings?.active_provider_id ?? "");
    savedForm.current = JSON.stringify(form);
    setFormError("");
    setEditing({ form, isNew: false });
  };

  const saveNew = async () => {
    if (!editing) return;
    const body = asrUpsertBody(editing.form);
    if (!body.ok) {
      setFormError(body.error);
      return;
    }
    setFormError("");
    setSaving(true);
    const r = await api.upsertProvider(body.req);
    setSaving(false);
    if (!r.ok || typeof r.data !== "string") {
      setFormError(r.error || "保存 ASR 供应商失败");
      return;
    }
    notify("success", "ASR 供应商配置已保存");
    setEditing(null);
    await load();
    const modes = body.req.supported_modes as string[];
    await runTest(r.data, modes[0] ?? "realtime");
  };

  const close = async () => {
    if (editing && !editing.isNew && JSON.stringify(editing.form) !== savedForm.current) {
      if (!(await saveEdited(editing.form))) return;
    }
    setEditing(null);
    setFormError("");
    void load();
  };

  const activate = async (p: AsrProvider) => {
    const r = await api.setActiveProvider(p.id);
    if (!r.ok) {
      notify("error", r.error || "切换 ASR 供应商失败");
      return;
    }
    notify("success", "默认 ASR 供应商已切换");
    void load();
  };

  const validate = async (p: AsrProvider) => {
    const r = await api.validateProvider(p.id, firstMode(p));
    if (!r.ok || !r.data) {
      notify("error", r.error || "ASR 配置校验失败");
      return;
    }
    const check = r.data;
    setResults((all) => ({ ...all, [p.id]: { ...all[p.id], check } }));
  };

  const remove = async (p: AsrProvider) => {
    const yes = await askConfirm({ title: "删除 ASR 供应商", text: `确定删除 ASR 供应商「${p.name}」吗？该操作不可恢复。`, confirmLabel: "删除" });
    if (!yes) return;
    const r = await api.deleteProvider(p.id);
    if (!r.ok) {
      notify("error", r.error || "删除 ASR 供应商失败");
      return;
    }
    notify("success", "ASR 供应商已删除");
    if (editing?.form.providerId === p.id) setEditing(null);
    void load();
  };

  const labelOf = (vendor: string) => templates.find((t) => t.vendor === vendor)?.label ?? vendor;
  const providers = settings?.providers ?? [];
  return (
    <div className="asr-section">
      <div className="section-toolbar">
        <h2 className="section-title">语音输入识别（ASR）</h2>
        <div className="toolbar-actions">
          <button type="button" className="btn" onClick={() => void load(true)}>
            刷新
          </button>
          <button type="button" className="btn btn-primary" disabled={templates.length === 0} onClick={openNew}>
            新增 ASR 供应商
          </button>
        </div>
      </div>
      <p className="section-description">统一配置国内主流 ASR 服务商，支持在设置中切换默认语音输入引擎，并在保存后直接执行连接测试。</p>
      {loadError ? <div className="error-text">{loadError}</div> : null}
      {editing ? (
        <ProviderForm
          editing={editing}
          templates={templates}
          stored={editing.isNew ? undefined : providers.find((p) => p.id === editing.form.providerId)}
          onChange={(form) => setEditing({ ...editing, form })}
          onSaveNew={() => void saveNew()}
          onClose={() => void close()}
          error={formError}
          saving={saving}
        />
      ) : null}
      {settings && providers.length === 0 ? <div className="empty-state">暂无 ASR 供应商</div> : null}
      {providers.map((p) => (
        <ProviderCard
          key={p.id}
          provider={p}
          active={settings?.active_provider_id === p.id}
          label={labelOf(p.vendor)}
          result={results[p.id]}
          testing={!!testing[p.id]}
          onEdit={() => openEdit(p)}
          onActivate={() => void activate(p)}
          onValidate={() => void validate(p)}
          onTest={() => void runTest(p.id, firstMode(p))}
          onDelete={() => void remove(p)}
        />
      ))}
      {schema ? (
        <details className="settings-card asr-schema">
          <summary>统一 ASR Provider JSON Schema</summary>
          <pre>{JSON.stringify(schema, null, 2)}</pre>
        </details>
      ) : null}
    </div>
  );
}
