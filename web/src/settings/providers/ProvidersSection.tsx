// The model providers tab: adding a provider from a preset or by hand, and per provider its models,
// its basic data and custom headers (both saving themselves), deletion and a connectivity test.
import { useEffect, useRef, useState } from "react";
import { interceptExternalLink } from "../../shared/links";
import { oneAtATime } from "../../shared/one_at_a_time";
import { addModelToProvider, addProvider, bindGeneralIfEmpty, deleteModelFromProvider, deleteProvider, testProvider, updateProviderBasic, updateProviderHeaders } from "./api";
import { newProviderProblem, providerBasicProblem } from "./forms";
import { normalizeProtocol, PROTOCOLS, protocolLabel, providerProtocols, readProviders, splitModels, type Provider, type TestResult } from "../models";
import { useNotify, useSettingsStore, useShared } from "../store";
import { askConfirm, TestResultView } from "../ui";
import { CUSTOM_PROVIDER, findPreset, PROVIDER_PRESETS } from "./presets";

export const SELF_SAVE_DELAY_MS = 700;

export default function ProvidersSection() {
  const store = useSettingsStore();
  const providersItem = useShared<unknown>("providers");
  const providers = readProviders(providersItem.data);
  const [adding, setAdding] = useState(false);
  // The provider just added: its card takes the focus once it shows (the form that had it is gone).
  const [added, setAdded] = useState("");

  return (
    <div className="providers-section">
      <div className="section-toolbar">
        <button type="button" className="btn btn-primary" onClick={() => setAdding((v) => !v)}>
          接入供应商
        </button>
        <button type="button" className="btn" disabled={providersItem.loading} onClick={() => void store.reload("providers")}>
          刷新
        </button>
      </div>
      {adding ? (
        <AddProviderForm
          onDone={(id) => {
            setAdding(false);
            setAdded(id);
          }}
        />
      ) : null}
      {providers.length === 0 && providersItem.loaded ? <div className="empty-state">还没有接入任何供应商</div> : null}
      <div className="provider-list">
        {providers.map((p) => (
          <ProviderCard key={p.id} provider={p} focusFirst={p.id === added} onFocused={() => setAdded("")} />
        ))}
      </div>
    </div>
  );
}

interface AddForm {
  presetId: string;
  name: string;
  apiKey: string;
  protocol: string;
  baseUrl: string;
  models: string;
}

const EMPTY_ADD_FORM: AddForm = { presetId: CUSTOM_PROVIDER, name: "", apiKey: "", protocol: "openai", baseUrl: "", models: "" };

function AddProviderForm({ onDone }: { onDone: (providerId: string) => void }) {
  const store = useSettingsStore();
  const notify = useNotify();
  const [form, setForm] = useState<AddForm>(EMPTY_ADD_FORM);
  const [busy, setBusy] = useState(false);
  const preset = findPreset(form.presetId);
  const set = (patch: Partial<AddForm>) => setForm((f) => ({ ...f, ...patch }));

  const choosePreset = (id: string) => {
    const p = findPreset(id);
    if (!p) {
      // What the preset filled in goes with it; a key the user typed stays.
      setForm((f) => ({ ...EMPTY_ADD_FORM, apiKey: f.apiKey }));
      return;
    }
    set({ presetId: p.id, name: p.providerName, protocol: p.protocol, baseUrl: p.baseUrl, models: p.models.join(", ") });
  };

  const submit = async () => {
    const problem = newProviderProblem(form);
    if (problem) {
      notify("error", problem);
      return;
    }
    setBusy(true);
    const r = await addProvider({
      name: form.name.trim(),
      apiKey: form.apiKey.trim(),
      protocol: form.protocol,
      baseUrl: form.baseUrl.trim(),
      models: splitModels(form.models),
    });
    setBusy(false);
    if (!r.ok) {
      notify("error", r.error || "添加供应商失败，请稍后再试");
      return;
    }
    notify("success", "供应商已接好线");
    const models = splitModels(form.models);
    const protocol = form.protocol;
    setForm(EMPTY_ADD_FORM);
    const providerId = typeof r.data === "string" ? r.data : "";
    onDone(providerId);
    void store.reload("providers");
    // The first provider goes to the empty General role at once: chat is open without a trip to 模型角色.
    void bindGeneralIfEmpty(providerId, protocol, models[0] ?? "")
      .catch(() => false)
      .then((bound) => {
        if (!bound) return;
        notify("success", `供应商已接好线，已设为 General 角色（模型 ${models[0]}），可以开始对话了`);
        void store.reload("roles");
      });
  };

  return (
    <form
      className="settings-card provider-add-form"
      onSubmit={(e) => {
        // Enter in any field adds the provider, as the 添加 button does.
        e.preventDefault();
        if (!busy) void submit();
      }}
    >
      <h3>接入新供应商</h3>
      <label className="settings-field-label" htmlFor="provider-preset">
        供应商预设
      </label>
      <select id="provider-preset" aria-label="供应商预设" value={form.presetId} onChange={(e) => choosePreset(e.target.value)}>
        <option value={CUSTOM_PROVIDER}>自定义（手动填写）</option>
        <optgroup label="国内主流供应商">
          {PROVIDER_PRESETS.filter((p) => p.group === "official").map((p) => (
            <option key={p.id} value={p.id}>
              {p.label}
            </option>
          ))}
        </optgroup>
        <optgroup label="常用聚合平台">
          {PROVIDER_PRESETS.filter((p) => p.group === "aggregator").map((p) => (
            <option key={p.id} value={p.id}>
              {p.label}
            </option>
          ))}
        </optgroup>
      </select>
      <div className="settings-field-hint">
        {preset ? (
          <>
            推荐模型：{preset.models.join("、")}。{" "}
            <a href={preset.docsUrl} target="_blank" rel="noreferrer" onClick={(e) => interceptExternalLink(e, preset.docsUrl)}>
              官方文档
            </a>
          </>
        ) : (
          "自定义模式下，你可以手动接入任意兼容 OpenAI / Anthropic / Gemini 的接口。"
        )}
      </div>
      <input aria-label="供应商名称" placeholder="供应商名称" value={form.name} onChange={(e) => set({ name: e.target.value })} />
      <input
        aria-label="API Key"
        type="password"
        placeholder={preset?.keyPlaceholder ?? "API Key"}
        value={form.apiKey}
        onChange={(e) => set({ apiKey: e.target.value })}
      />
      <select aria-label="协议" value={form.protocol} disabled={!!preset} onChange={(e) => set({ protocol: e.target.value })}>
        {PROTOCOLS.map((p) => (
          <option key={p.id} value={p.id}>
            {p.label}
          </option>
        ))}
      </select>
      <input aria-label="Base URL" placeholder="Base URL" value={form.baseUrl} readOnly={!!preset} onChange={(e) => set({ baseUrl: e.target.value })} />
      <input aria-label="模型 ID" placeholder="模型 ID，多个用逗号分隔" value={form.models} onChange={(e) => set({ models: e.target.value })} />
      {preset ? (
        <button type="button" className="btn" onClick={() => set({ models: preset.models.join(", ") })}>
          恢复推荐模型
        </button>
      ) : null}
      <div className="form-actions">
        <button type="submit" className="btn btn-primary" disabled={busy}>
          添加
        </button>
      </div>
    </form>
  );
}

/** Replaces one provider in the shared list, so an edit shows without reloading. */
function patchProvider(store: ReturnType<typeof useSettingsStore>, id: string, change: (p: Provider) => Provider): void {
  const list = readProviders(store.item("providers").data);
  store.setItem(
    "providers",
    list.map((p) => (p.id === id ? change(p) : p)),
  );
}

function ProviderCard({ provider, focusFirst = false, onFocused }: { provider: Provider; focusFirst?: boolean; onFocused?: () => void }) {
  const store = useSettingsStore();
  const notify = useNotify();
  const [modelInput, setModelInput] = useState("");
  const firstField = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!focusFirst || !firstField.current) return;
    firstField.current.focus();
    firstField.current.scrollIntoView?.({ block: "nearest" });
    onFocused?.();
  }, [focusFirst, onFocused]);
  const [editingBasic, setEditingBasic] = useState(false);
  const [editingHeaders, setEditingHeaders] = useState(false);
  const basicCloser = useRef<(() => Promise<boolean>) | null>(null);
  const headersCloser = useRef<(() => Promise<boolean>) | null>(null);

  const addModel = async () => {
    const modelId = modelInput.trim();
    if (!modelId) return;
    const r = await addModelToProvider(provider.id, modelId);
    if (!r.ok) {
      notify("error", r.error || "添加模型失败，请稍后再试");
      return;
    }
    notify("success", "模型已挂到供应商名下");
    setModelInput("");
    void store.reload("providers");
  };

  const removeModel = async (modelId: string) => {
    const r = await deleteModelFromProvider(provider.id, modelId);
    if (!r.ok) {
      notify("error", r.error || "删除模型失败，请稍后再试");
      return;
    }
    notify("success", "模型已从供应商名下移除");
    void store.reload("providers");
    void store.refreshIfLoaded("roles");
  };

  const remove = async () => {
    const yes = await askConfirm({
      title: "删除供应商配置",
      text: `确定删除供应商「${provider.name}」吗？删掉后，相关角色的模型绑定会一起失效。`,
      confirmLabel: "删除",
    });
    if (!yes) return;
    const r = await deleteProvider(provider.id);
    if (!r.ok) {
      notify("error", r.error || "删除供应商失败，请稍后再试");
      return;
    }
    notify("success", "供应商已移出配置台");
    void store.reload("providers");
    void store.reload("roles");
  };

  const toggle = async (which: "basic" | "headers") => {
    const open = which === "basic" ? editingBasic : editingHeaders;
    const setOpen = which === "basic" ? setEditingBasic : setEditingHeaders;
    if (!open) {
      setOpen(true);
      return;
    }
    const closer = (which === "basic" ? basicCloser : headersCloser).current;
    if (!closer || (await closer())) setOpen(false);
  };

  const headerEntries = Object.entries(provider.custom_headers);

  return (
    <div className="settings-card provider-card" data-provider-id={provider.id}>
      <div className="provider-card-head">
        <div>
          <div className="provider-name">{provider.name}</div>
          <div className="provider-id">{provider.id}</div>
        </div>
        <div className="provider-protocols">
          {providerProtocols(provider).map((p) => (
            <span key={p} className="tag">
              {protocolLabel(p)}
            </span>
          ))}
        </div>
      </div>
      <div className="provider-models">
        {provider.models.map((m) => (
          <span key={m.id} className="tag">
            {m.id}
            <button type="button" className="tag-remove" aria-label={`移除模型 ${m.id}`} onClick={() => void removeModel(m.id)}>
              ×
            </button>
          </span>
        ))}
      </div>
      <div className="inline-form">
        <input
          ref={firstField}
          aria-label="补充模型 ID"
          placeholder="补充模型 ID"
          value={modelInput}
          onChange={(e) => setModelInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              void addModel();
            }
          }}
        />
        <button type="button" className="btn" onMouseDown={(e) => e.preventDefault()} onClick={() => void addModel()}>
          添加模型
        </button>
      </div>
      {headerEntries.length ? (
        <div className="provider-headers">
          {headerEntries.map(([k, v]) => (
            <span key={k} className="tag">
              {k}: {v}
            </span>
          ))}
        </div>
      ) : null}
      <div className="provider-actions">
        <button type="button" className="btn" onClick={() => void toggle("basic")}>
          编辑配置
        </button>
        <button type="button" className="btn" onClick={() => void toggle("headers")}>
          {editingHeaders ? "取消编辑 Headers" : "编辑自定义 Headers"}
        </button>
        <button type="button" className="btn btn-danger" onClick={() => void remove()}>
          删除
        </button>
      </div>
      {editingBasic ? (
        <BasicForm provider={provider} closerRef={basicCloser} onClose={() => void toggle("basic")} patch={(c) => patchProvider(store, provider.id, c)} />
      ) : null}
      {editingHeaders ? <HeadersForm provider={provider} closerRef={headersCloser} patch={(c) => patchProvider(store, provider.id, c)} /> : null}
      <ProviderTest provider={provider} />
    </div>
  );
}

/**
 * Runs `save` 700 ms after the last change of `content` whenever it differs from what was saved
 * last, and hands the parent a closer that saves at once (with notices) before the form may close.
 */
function useSelfSave<T>(content: T, save: (value: T, shown: boolean) => Promise<boolean>, closerRef: React.MutableRefObject<(() => Promise<boolean>) | null>) {
  const saved = useRef(JSON.stringify(content));
  const latest = useRef(content);
  latest.current = content;
  const text = JSON.stringify(content);

  const [serial] = useState(oneAtATime);
  const run = (shown: boolean): Promise<boolean> =>
    serial(async () => {
      const value = latest.current;
      const valueText = JSON.stringify(value);
      if (valueText === saved.current) return true;
      const done = await save(value, shown);
      if (done) saved.current = valueText;
      return done;
    });

  useEffect(() => {
    if (text === saved.current) return;
    const t = setTimeout(() => void run(false), SELF_SAVE_DELAY_MS);
    return () => clearTimeout(t);
  }, [text]);

  closerRef.current = () => run(true);
  useEffect(() => () => {
    closerRef.current = null;
  }, [closerRef]);
}

interface BasicContent {
  name: string;
  apiKey: string;
  urls: string[];
}

function BasicForm({
  provider,
  closerRef,
  onClose,
  patch,
}: {
  provider: Provider;
  closerRef: React.MutableRefObject<(() => Promise<boolean>) | null>;
  onClose: () => void;
  patch: (change: (p: Provider) => Provider) => void;
}) {
  const notify = useNotify();
  const [content, setContent] = useState<BasicContent>(() => ({ name: provider.name, apiKey: "", urls: provider.endpoints.map((e) => e.base_url) }));

  const save = async (value: BasicContent, shown: boolean): Promise<boolean> => {
    const problem = (text: string) => {
      if (shown) notify("error", text);
      return false;
    };
    const refused = providerBasicProblem(value, provider.endpoints.length);
    if (refused) return problem(refused);
    const name = value.name.trim();
    const endpoints = provider.endpoints.map((e, i) => ({ protocol: normalizeProtocol(e.protocol), base_url: (value.urls[i] ?? "").trim() }));
    const r = await updateProviderBasic({ providerId: provider.id, name, endpoints, apiKey: value.apiKey.trim() || undefined });
    if (!r.ok) {
      notify("error", r.error || "更新失败，请稍后再试");
      return false;
    }
    if (shown) notify("success", "供应商配置已更新");
    patch((p) => ({ ...p, name, endpoints: p.endpoints.map((e, i) => ({ ...e, base_url: endpoints[i]?.base_url ?? e.base_url })) }));
    return true;
  };

  useSelfSave(content, save, closerRef);

  return (
    <div className="provider-edit-form">
      <h4>编辑基础信息</h4>
      <input aria-label="供应商名称" value={content.name} onChange={(e) => setContent((c) => ({ ...c, name: e.target.value }))} />
      <input
        aria-label="API Key（留空不修改）"
        placeholder="API Key（留空不修改）"
        type="password"
        value={content.apiKey}
        onChange={(e) => setContent((c) => ({ ...c, apiKey: e.target.value }))}
      />
      {provider.endpoints.length === 0 ? <div className="empty-state">无可编辑端点</div> : null}
      {provider.endpoints.map((e, i) => (
        <label key={i} className="settings-field">
          <span className="settings-field-label">{protocolLabel(e.protocol)}</span>
          <input
            aria-label={`${protocolLabel(e.protocol)} Base URL`}
            value={content.urls[i] ?? ""}
            onChange={(ev) => {
              const v = ev.target.value;
              setContent((c) => ({ ...c, urls: c.urls.map((u, j) => (j === i ? v : u)) }));
            }}
          />
        </label>
      ))}
      <button type="button" className="btn" onClick={onClose}>
        关闭
      </button>
    </div>
  );
}

interface HeaderRow {
  key: string;
  value: string;
}

/** The header map of the rows with a non-blank key, both trimmed; a later row with the same key wins. */
export function headersFromRows(rows: readonly HeaderRow[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const row of rows) {
    const key = row.key.trim();
    if (key) out[key] = row.value.trim();
  }
  return out;
}

function HeadersForm({
  provider,
  closerRef,
  patch,
}: {
  provider: Provider;
  closerRef: React.MutableRefObject<(() => Promise<boolean>) | null>;
  patch: (change: (p: Provider) => Provider) => void;
}) {
  const notify = useNotify();
  const [rows, setRows] = useState<HeaderRow[]>(() => Object.entries(provider.custom_headers).map(([key, value]) => ({ key, value })));
  // A row added by 添加 Header takes the focus in its key field.
  const [newRow, setNewRow] = useState(-1);
  const form = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (newRow < 0) return;
    form.current?.querySelectorAll<HTMLInputElement>('input[aria-label="Header Key"]')[newRow]?.focus();
    setNewRow(-1);
  }, [newRow]);

  const save = async (value: HeaderRow[], shown: boolean): Promise<boolean> => {
    const headers = headersFromRows(value);
    const r = await updateProviderHeaders(provider.id, headers);
    if (!r.ok) {
      notify("error", r.error || "更新 Headers 失败，请稍后再试");
      return false;
    }
    if (shown) notify("success", "Headers 已更新");
    patch((p) => ({ ...p, custom_headers: headers }));
    return true;
  };

  useSelfSave(rows, save, closerRef);

  const setRow = (i: number, change: Partial<HeaderRow>) => setRows((rs) => rs.map((r, j) => (j === i ? { ...r, ...change } : r)));

  return (
    <div className="provider-edit-form" ref={form}>
      {rows.map((row, i) => (
        <div key={i} className="inline-form">
          <input aria-label="Header Key" placeholder="Header Key" value={row.key} onChange={(e) => setRow(i, { key: e.target.value })} />
          <input aria-label="Header Value" placeholder="Header Value" value={row.value} onChange={(e) => setRow(i, { value: e.target.value })} />
          <button type="button" className="btn" aria-label="移除 Header" onClick={() => setRows((rs) => rs.filter((_, j) => j !== i))}>
            ×
          </button>
        </div>
      ))}
      <button
        type="button"
        className="btn"
        onClick={() => {
          setNewRow(rows.length);
          setRows((rs) => [...rs, { key: "", value: "" }]);
        }}
      >
        添加 Header
      </button>
    </div>
  );
}

const MANUAL_MODEL = "__manual__";

function ProviderTest({ provider }: { provider: Provider }) {
  const notify = useNotify();
  const protocols = providerProtocols(provider);
  const [protocol, setProtocol] = useState(protocols[0] ?? "openai");
  const [model, setModel] = useState(provider.models[0]?.id ?? MANUAL_MODEL);
  const [manual, setManual] = useState("");
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<TestResult | null>(null);
  // A silent server keeps the probe waiting up to its time-out: the button counts the seconds, and
  // 取消 stops the page waiting (the probe ends on its own in the back end, its answer dropped).
  const [waited, setWaited] = useState(0);
  const probe = useRef(0);
  useEffect(() => {
    if (!running) return;
    setWaited(0);
    const started = Date.now();
    const timer = setInterval(() => setWaited(Math.floor((Date.now() - started) / 1000)), 1000);
    return () => clearInterval(timer);
  }, [running]);

  const cancel = () => {
    probe.current += 1;
    setRunning(false);
    notify("success", "已取消等待探测结果");
  };

  const run = async () => {
    const modelId = model === MANUAL_MODEL ? manual.trim() : model;
    if (!modelId) {
      notify("error", "请选择或输入模型 ID");
      return;
    }
    const mine = ++probe.current;
    setRunning(true);
    const r = await testProvider(provider.id, protocol, modelId);
    if (mine !== probe.current) return;
    setRunning(false);
    if (!r.ok || !r.data) {
      notify("error", r.error || "连通性测试失败，请检查配置");
      return;
    }
    setResult(r.data);
  };

  return (
    <div className="provider-test">
      <select aria-label="测试协议" value={protocol} onChange={(e) => setProtocol(e.target.value)}>
        {protocols.map((p) => (
          <option key={p} value={p}>
            {protocolLabel(p)}
          </option>
        ))}
      </select>
      <select aria-label="测试模型" value={model} onChange={(e) => setModel(e.target.value)}>
        {provider.models.map((m) => (
          <option key={m.id} value={m.id}>
            {m.id}
          </option>
        ))}
        <option value={MANUAL_MODEL}>手动输入</option>
      </select>
      {model === MANUAL_MODEL ? <input aria-label="模型 ID" placeholder="模型 ID" value={manual} onChange={(e) => setManual(e.target.value)} /> : null}
      <button type="button" className="btn" disabled={running} onClick={() => void run()}>
        {running ? `探测中... 已等待 ${waited} 秒` : "连通性测试"}
      </button>
      {running ? (
        <button type="button" className="btn" onClick={cancel}>
          取消
        </button>
      ) : null}
      {result ? <TestResultView result={result} /> : null}
    </div>
  );
}
