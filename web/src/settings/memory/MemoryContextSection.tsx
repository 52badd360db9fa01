// The memory and context tab: the retrieval strategy and the compression settings (both in the
// shared configuration copy, which saves itself), and the structured memory entries with their own
// commands: paged loading, search, filters, sorting, new, edit (saving itself) and delete.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { normalizeMemoryStrategy, type GlobalConfig, type MemoryStrategyConfig } from "../global_config";
import { CONFIG_SAVE_DELAY_MS, useConfigState, useNotify, useSettingsStore, useShared } from "../store";
import { askConfirm, Field, Highlight, Switch } from "../ui";
import { NumberField, SAFE_MAX, type NumberRule } from "../number_field";
import * as api from "./api";
import { formatDateTime } from "../../shared/format";
import { oneAtATime } from "../../shared/one_at_a_time";
import {
  activePreset,
  confidenceText,
  contentExcerpt,
  createBody,
  EMPTY_ENTRY_FORM,
  ENTRY_PAGE_SIZE,
  entryFormProblem,
  filterEntries,
  formOfEntry,
  isActive,
  MEMORY_SCOPES,
  MEMORY_TYPES,
  memorySearchTerms,
  mergeEntries,
  RETRIEVAL_PRESETS,
  scopeLabel,
  sortEntries,
  sourceLabel,
  typeLabel,
  updateBody,
  type EntryForm,
  type MemoryEntry,
  type MemoryEntryPage,
  type SortKey,
  type StatusFilter,
} from "./forms";

const SEARCH_DELAY_MS = 200;
const WINDOW_ABOVE = 80;
const CARD_ESTIMATE_PX = 320;
const OVERSCAN = 4;

/** The cards of a long list in view, by an estimated card height, with room kept for the rest. */
function WindowedList({ items, render }: { items: readonly MemoryEntry[]; render: (e: MemoryEntry) => ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const [top, setTop] = useState(0);
  const height = box.current?.clientHeight || 800;
  const first = Math.max(0, Math.floor(top / CARD_ESTIMATE_PX) - OVERSCAN);
  const last = Math.min(items.length, Math.ceil((top + height) / CARD_ESTIMATE_PX) + OVERSCAN);
  return (
    <div className="memory-window" ref={box} onScroll={(e) => setTop(e.currentTarget.scrollTop)} data-testid="memory-window">
      <div style={{ height: first * CARD_ESTIMATE_PX }} />
      {items.slice(first, last).map(render)}
      <div style={{ height: (items.length - last) * CARD_ESTIMATE_PX }} />
    </div>
  );
}

/** What a strategy field takes: its range, integers for counts, decimals for the rest. */
const strategyRule = (min: number, max: number, integer: boolean): NumberRule => ({ max, floor: min, empty: "ignore", fraction: !integer, above: "lower" });

// The summary counts are bounded only from below; the back end stores them as unsigned 64-bit.
const SUMMARY_MAX_RULE: NumberRule = { max: SAFE_MAX, floor: 10, empty: "ignore" };
const SUMMARY_KEEP_RULE: NumberRule = { max: SAFE_MAX, floor: 2, empty: "ignore" };

/**
 * A number of this tab with the range it offers. An emptied or unreadable text is ignored; a typed
 * value outside the range stands for what the save would make of it, so the field keeps the text
 * being typed instead of jumping to the bounded value under the cursor.
 */
function RangeField({
  label,
  value,
  offered,
  rule,
  disabled,
  onChange,
}: {
  label: string;
  value: number | undefined;
  offered: [number, number];
  rule: NumberRule;
  disabled?: boolean;
  onChange: (n: number) => void;
}) {
  const id = `mem-${label}`;
  return (
    <Field label={label} htmlFor={id} hint={`范围 ${offered[0]} ~ ${offered[1]}`}>
      <NumberField id={id} label={label} rule={rule} value={value} disabled={disabled} onValue={(n) => n !== null && onChange(n)} />
    </Field>
  );
}

function StrategyGroups({ config }: { config: GlobalConfig | null }) {
  const store = useSettingsStore();
  const strategy = normalizeMemoryStrategy(config?.memory_strategy);
  const current = activePreset(strategy);
  const disabled = !config;
  const set = (patch: Partial<MemoryStrategyConfig>) =>
    store.updateConfig((c) => ({ ...c, memory_strategy: { ...c.memory_strategy, ...patch } }));
  const setTop = (patch: Partial<GlobalConfig>) => store.updateConfig((c) => ({ ...c, ...patch }));
  const num = (key: keyof MemoryStrategyConfig, label: string, min: number, max: number, integer = false) => (
    <RangeField
      key={key}
      label={label}
      value={strategy[key] as number}
      offered={[min, max]}
      rule={strategyRule(min, max, integer)}
      disabled={disabled}
      onChange={(n) => set({ [key]: n })}
    />
  );
  return (
    <>
      <div className="settings-card" data-testid="memory-strategy">
        <h3 className="settings-card-title">记忆策略</h3>
        <div className="settings-field-label">记忆检索预设</div>
        <div className="memory-presets">
          {RETRIEVAL_PRESETS.map((p) => (
            <button
              key={p.key}
              type="button"
              className={current?.key === p.key ? "memory-preset is-active" : "memory-preset"}
              disabled={disabled}
              aria-pressed={current?.key === p.key}
              onClick={() => set(p.values)}
            >
              <span className="memory-preset-label">
                {p.business}（{p.label}）
              </span>
              <span className="memory-preset-desc">{p.description}</span>
              {current?.key === p.key ? <span className="memory-preset-mark">当前生效</span> : null}
            </button>
          ))}
        </div>
        <div className="memory-preset-row">
          <span data-testid="memory-current-mode">当前模式：{current ? `${current.business}（${current.label}）` : "自定义参数"}</span>
          <button type="button" className="btn" disabled={disabled} onClick={() => set(RETRIEVAL_PRESETS[1].values)}>
            恢复默认参数
          </button>
        </div>
        <h4 className="settings-subtitle">自动提取与记忆容量</h4>
        <Field label="自动提取记忆">
          <Switch label="自动提取记忆" checked={strategy.auto_extract_enabled} disabled={disabled} onChange={(v) => set({ auto_extract_enabled: v })} />
        </Field>
        {num("max_entry_content_chars", "单条记忆最大字符数", 100, 4000, true)}
        {num("hotness_decay_days", "热度衰减半衰期（天）", 1, 90)}
        <h4 className="settings-subtitle">检索参数</h4>
        <div className="memory-grid">
          {num("relevance_threshold", "相关性阈值", 0, 4)}
          {num("max_prompt_entries", "最大注入条数", 1, 24, true)}
          {num("max_prompt_chars", "注入字符预算", 200, 8000, true)}
          {num("procedural_quota", "程序性记忆配额", 1, 12, true)}
          {num("semantic_quota", "语义记忆配额", 1, 12, true)}
          {num("episodic_quota", "情景记忆配额", 1, 12, true)}
          {num("iteration_similarity_threshold", "迭代相似阈值", 0.3, 0.95)}
          {num("iteration_conflict_overlap_threshold", "冲突检测阈值", 0.1, 0.9)}
        </div>
      </div>
      <div className="settings-card" data-testid="memory-compression">
        <h3 className="settings-card-title">上下文压缩</h3>
        <Field label="对话摘要">
          <Switch label="对话摘要" checked={config?.summarization_enabled ?? false} disabled={disabled} onChange={(v) => setTop({ summarization_enabled: v })} />
        </Field>
        <RangeField
          label="摘要触发阈值"
          offered={[10, 200]}
          rule={SUMMARY_MAX_RULE}
          value={config?.summarization_max_messages}
          disabled={disabled}
          onChange={(n) => setTop({ summarization_max_messages: n })}
        />
        <RangeField
          label="保留最近消息数"
          offered={[2, 50]}
          rule={SUMMARY_KEEP_RULE}
          value={config?.summarization_keep_recent}
          disabled={disabled}
          onChange={(n) => setTop({ summarization_keep_recent: n })}
        />
        <Field label="冷存储归档">
          <Switch label="冷存储归档" checked={strategy.cold_archive_enabled} disabled={disabled} onChange={(v) => set({ cold_archive_enabled: v })} />
        </Field>
        {num("cold_archive_min_age_days", "归档最小年龄（天）", 1, 365, true)}
        {num("cold_archive_hotness_threshold", "归档热度阈值", 0.01, 1)}
      </div>
    </>
  );
}

function EntryFormFields({ form, onChange, prefix }: { form: EntryForm; onChange: (f: EntryForm) => void; prefix: string }) {
  const set = (patch: Partial<EntryForm>) => onChange({ ...form, ...patch });
  const id = (name: string) => `${prefix}-${name}`;
  return (
    <div className="memory-form">
      <Field label="标题" htmlFor={id("title")}>
        <input id={id("title")} placeholder="例如：项目构建方式" value={form.title} onChange={(e) => set({ title: e.target.value })} />
      </Field>
      <Field label="记忆内容" htmlFor={id("content")}>
        <textarea id={id("content")} rows={3} placeholder="例如：本项目使用 cmake --preset default 构建。" value={form.content} onChange={(e) => set({ content: e.target.value })} />
      </Field>
      <Field label="标签" htmlFor={id("tags")} hint="用逗号或换行分隔">
        <input id={id("tags")} placeholder="构建, cmake" value={form.tagsText} onChange={(e) => set({ tagsText: e.target.value })} />
      </Field>
      <div className="memory-grid">
        <Field label="类型" htmlFor={id("type")}>
          <select id={id("type")} value={form.memoryType} onChange={(e) => set({ memoryType: e.target.value })}>
            {MEMORY_TYPES.map(([k, l]) => (
              <option key={k} value={k}>
                {l}
              </option>
            ))}
          </select>
        </Field>
        <Field label="作用域" htmlFor={id("scope")}>
          <select id={id("scope")} value={form.scope} onChange={(e) => set({ scope: e.target.value, workspaceId: "" })}>
            {MEMORY_SCOPES.map(([k, l]) => (
              <option key={k} value={k}>
                {l}
              </option>
            ))}
          </select>
        </Field>
        <Field label="工作区" htmlFor={id("workspace")}>
          <input
            id={id("workspace")}
            placeholder="/home/me/project"
            disabled={form.scope !== "workspace"}
            value={form.workspaceId}
            onChange={(e) => set({ workspaceId: e.target.value })}
          />
        </Field>
        <Field label="显著性" htmlFor={id("salience")}>
          <input id={id("salience")} placeholder="0 ~ 1" value={form.salienceText} onChange={(e) => set({ salienceText: e.target.value })} />
        </Field>
        <Field label="置信度" htmlFor={id("confidence")}>
          <input id={id("confidence")} placeholder="0 ~ 1" value={form.confidenceText} onChange={(e) => set({ confidenceText: e.target.value })} />
        </Field>
      </div>
      <div className="memory-form-switches">
        <Field label="启用">
          <Switch label={`${prefix}-启用`} checked={form.enabled} onChange={(v) => set({ enabled: v, invalidate: v ? false : form.invalidate })} />
        </Field>
        {prefix === "edit" ? (
          <Field label="标记为失效">
            <Switch label="标记为失效" checked={form.invalidate} onChange={(v) => set({ invalidate: v, enabled: v ? false : form.enabled })} />
          </Field>
        ) : null}
      </div>
    </div>
  );
}

function EntryEditor({ entry, onSaved, onClose }: { entry: MemoryEntry; onSaved: () => void; onClose: () => void }) {
  const notify = useNotify();
  const [form, setForm] = useState<EntryForm>(() => formOfEntry(entry));
  const saved = useRef(JSON.stringify(formOfEntry(entry)));
  const [error, setError] = useState("");
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const [serial] = useState(oneAtATime);

  const save = (f: EntryForm): Promise<boolean> => serial(() => saveNow(f));
  const saveNow = async (f: EntryForm): Promise<boolean> => {
    const text = JSON.stringify(f);
    if (text === saved.current) return true;
    if (!entry.id.trim()) {
      setError("记忆 ID 不能为空");
      return false;
    }
    const problem = entryFormProblem(f);
    if (problem) {
      setError(problem);
      return false;
    }
    setError("");
    const r = await api.updateMemoryEntry(updateBody(entry.id, f));
    if (!r.ok) {
      setError(r.error || "更新记忆失败，请稍后再试");
      return false;
    }
    saved.current = text;
    notify("success", "记忆已更新");
    onSaved();
    return true;
  };

  useEffect(() => {
    if (timer.current !== undefined) clearTimeout(timer.current);
    if (JSON.stringify(form) === saved.current) return;
    timer.current = setTimeout(() => void save(form), CONFIG_SAVE_DELAY_MS);
    return () => {
      if (timer.current !== undefined) clearTimeout(timer.current);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [form]);

  return (
    <div className="memory-editor" data-testid="memory-editor">
      <EntryFormFields form={form} onChange={setForm} prefix="edit" />
      {error ? <div className="form-error">{error}</div> : null}
      <button
        type="button"
        className="btn"
        onClick={async () => {
          if (timer.current !== undefined) clearTimeout(timer.current);
          if (await save(form)) onClose();
        }}
      >
        取消编辑
      </button>
    </div>
  );
}

function EntryCard({ entry, terms, onEdit, onDelete }: { entry: MemoryEntry; terms: string[]; onEdit: () => void; onDelete: () => void }) {
  const status = entry.invalidated_at ? "已失效" : entry.enabled ? "已启用" : "已停用";
  return (
    <div className="memory-card" data-testid="memory-card">
      <div className="memory-card-head">
        <span className="memory-card-title">
          <Highlight text={entry.title || "未命名记忆"} terms={terms} />
        </span>
        <span className={isActive(entry) ? "tag is-on" : "tag"}>{status}</span>
        <span className="tag">{typeLabel(entry.memory_type)}</span>
        <span className="tag">{scopeLabel(entry.scope)}</span>
        {entry.workspace_id ? <span className="tag">{entry.workspace_id}</span> : null}
        <span className="tag">显著性 {confidenceText(entry.salience)}</span>
        <span className="tag">置信度 {confidenceText(entry.confidence)}</span>
      </div>
      <div className="memory-card-content">
        <Highlight text={contentExcerpt(entry.content, terms)} terms={terms} />
      </div>
      <div className="memory-card-meta">
        <span>{sourceLabel(entry.source)}</span>
        <span>更新于 {formatDateTime(entry.updated_at, "--")}</span>
        <span>命中 {entry.hit_count ?? 0} 次</span>
        <span>{entry.last_used_at ? `最近使用 ${formatDateTime(entry.last_used_at)}` : "尚未命中"}</span>
        {entry.invalidated_at ? <span>失效于 {formatDateTime(entry.invalidated_at)}</span> : null}
        {entry.source_session_id ? <span>来源会话 {entry.source_session_id}</span> : null}
      </div>
      <div className="memory-card-actions">
        <button type="button" className="btn" onClick={onEdit}>
          编辑记忆
        </button>
        <button type="button" className="btn btn-danger" onClick={onDelete}>
          删除记忆片段
        </button>
      </div>
    </div>
  );
}

function EntriesGroup() {
  const store = useSettingsStore();
  const notify = useNotify();
  const first = useShared<MemoryEntryPage>("memoryEntries");
  const [extra, setExtra] = useState<MemoryEntry[]>([]);
  const [loadingMore, setLoadingMore] = useState(false);
  const [form, setForm] = useState<EntryForm>(EMPTY_ENTRY_FORM);
  const [formError, setFormError] = useState("");
  const [creating, setCreating] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [terms, setTerms] = useState<string[]>([]);
  const [status, setStatus] = useState<StatusFilter>("all");
  const [memoryType, setMemoryType] = useState("");
  const [scope, setScope] = useState("");
  const [sortKey, setSortKey] = useState<SortKey>("updated");

  useEffect(() => {
    const t = setTimeout(() => setTerms(memorySearchTerms(query)), SEARCH_DELAY_MS);
    return () => clearTimeout(t);
  }, [query]);

  // A reloaded first page starts the list over.
  useEffect(() => setExtra([]), [first.data]);

  const loaded = useMemo(() => mergeEntries(first.data?.items ?? [], extra), [first.data, extra]);
  const total = first.data?.total_count ?? loaded.length;
  const filtering = terms.length > 0 || status !== "all" || memoryType !== "" || scope !== "";
  const shown = useMemo(() => sortEntries(filterEntries(loaded, { terms, status, memoryType, scope }), sortKey), [loaded, terms, status, memoryType, scope, sortKey]);

  const reloadAll = () => {
    void store.reload("memoryEntries");
    void store.refreshIfLoaded("info");
  };

  const loadMore = async () => {
    setLoadingMore(true);
    const r = await api.listMemoryEntriesPage(loaded.length, ENTRY_PAGE_SIZE);
    setLoadingMore(false);
    if (!r.ok || !r.data) {
      notify("error", r.error || "加载失败，请稍后再试");
      return;
    }
    setExtra((have) => mergeEntries(have, r.data!.items));
  };

  const create = async () => {
    const problem = entryFormProblem(form);
    if (problem) {
      setFormError(problem);
      return;
    }
    setFormError("");
    setCreating(true);
    const r = await api.createMemoryEntry(createBody(form));
    setCreating(false);
    if (!r.ok) {
      setFormError(r.error || "新增记忆失败，请稍后再试");
      return;
    }
    notify("success", "记忆已新增");
    setForm(EMPTY_ENTRY_FORM);
    reloadAll();
  };

  const remove = async (e: MemoryEntry) => {
    const title = e.title || "未命名记忆";
    const yes = await askConfirm({
      title: "删除记忆片段",
      text: `确定删除记忆「${title}」吗？删除后，该记忆将不再自动注入提示词上下文。`,
      confirmLabel: "删除",
    });
    if (!yes) return;
    const r = await api.deleteMemoryEntry(e.id);
    if (!r.ok) {
      notify("error", r.error || "删除记忆失败，请稍后再试");
      return;
    }
    notify("success", "记忆已删除");
    reloadAll();
  };

  const renderEntry = (e: MemoryEntry) =>
    editing === e.id ? (
      <EntryEditor key={e.id} entry={e} onSaved={reloadAll} onClose={() => setEditing(null)} />
    ) : (
      <EntryCard key={e.id} entry={e} terms={terms} onEdit={() => setEditing(e.id)} onDelete={() => void remove(e)} />
    );

  const count = filtering ? `${shown.length} / ${loaded.length}` : `${shown.length}`;
  return (
    <div className="settings-card" data-testid="memory-entries">
      <h3 className="settings-card-title">记忆条目</h3>
      <div className="memory-new">
        <h4 className="settings-subtitle">新增记忆</h4>
        <EntryFormFields form={form} onChange={setForm} prefix="new" />
        {formError ? <div className="form-error">{formError}</div> : null}
        <button type="button" className="btn btn-primary" disabled={creating} onClick={() => void create()}>
          新增记忆
        </button>
      </div>
      <div className="memory-filters">
        <input aria-label="搜索记忆" placeholder="搜索标题、内容、标签…" value={query} onChange={(e) => setQuery(e.target.value)} />
        <select aria-label="状态筛选" value={status} onChange={(e) => setStatus(e.target.value as StatusFilter)}>
          <option value="all">状态：全部</option>
          <option value="active">状态：仅有效</option>
          <option value="invalid">状态：仅已失效</option>
        </select>
        <select aria-label="类型筛选" value={memoryType} onChange={(e) => setMemoryType(e.target.value)}>
          <option value="">类型：全部</option>
          {MEMORY_TYPES.map(([k, l]) => (
            <option key={k} value={k}>
              {l}
            </option>
          ))}
        </select>
        <select aria-label="作用域筛选" value={scope} onChange={(e) => setScope(e.target.value)}>
          <option value="">作用域：全部</option>
          {MEMORY_SCOPES.map(([k, l]) => (
            <option key={k} value={k}>
              {l}
            </option>
          ))}
        </select>
        <select aria-label="排序" value={sortKey} onChange={(e) => setSortKey(e.target.value as SortKey)}>
          <option value="updated">按更新时间（新到旧）</option>
          <option value="hits">按命中次数（高到低）</option>
          <option value="used">按最近使用（近到远）</option>
        </select>
        <button
          type="button"
          className="btn"
          onClick={() => {
            setQuery("");
            setTerms([]);
            setStatus("all");
            setMemoryType("");
            setScope("");
          }}
        >
          重置筛选
        </button>
      </div>
      <h4 className="settings-subtitle" data-testid="memory-list-title">
        结构化记忆列表（{count}）
      </h4>
      {loaded.length < total ? (
        <div className="memory-more">
          <span className="settings-field-hint">当前仅加载最近 {loaded.length} 条记忆，搜索和筛选仅覆盖已加载条目。</span>
          <button type="button" className="btn" disabled={loadingMore} onClick={() => void loadMore()}>
            {loadingMore ? "正在加载更多记忆..." : "继续加载更多记忆"}
          </button>
        </div>
      ) : null}
      {first.loaded && loaded.length === 0 ? <div className="empty-state">暂无结构化记忆。新增并启用后，会在后续对话中自动生效。</div> : null}
      {loaded.length > 0 && shown.length === 0 ? (
        <div className="empty-state">{terms.length > 0 && status === "all" && !memoryType && !scope ? "没搜到匹配记忆，试试换个关键词。" : "当前筛选条件下没有记忆，试试调整筛选。"}</div>
      ) : null}
      {shown.length > WINDOW_ABOVE && editing === null ? (
        <>
          <div className="settings-field-hint">列表已切换为按需渲染，滚动时再加载其余卡片。</div>
          <WindowedList items={shown} render={renderEntry} />
        </>
      ) : (
        <div className="memory-list">{shown.map(renderEntry)}</div>
      )}
    </div>
  );
}

export default function MemoryContextSection() {
  useShared("config");
  const { config } = useConfigState();
  return (
    <div className="memory-section">
      <h2 className="section-title">记忆与上下文</h2>
      <p className="section-description">统一管理记忆检索策略、对话摘要压缩和结构化记忆条目，让维萨洛的长期记忆更精准、上下文更高效。</p>
      <StrategyGroups config={config} />
      <EntriesGroup />
    </div>
  );
}
