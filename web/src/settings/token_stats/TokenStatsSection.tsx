// The usage statistics tab: token usage and estimated cost over a time window, with summaries kept
// per window, and the price rules that override the default prices.
import { useEffect, useRef, useState } from "react";
import type { ApiResponse } from "../../bridge/ipc";
import { getTokenStatStorage, getTokenUsageSummary, listTokenPricing, upsertTokenPricing, type PricingRule, type UsageSummary } from "./api";
import { formatCount, formatDateTime } from "../../shared/format";
import { PROTOCOLS, protocolLabel } from "../models";
import { useNotify } from "../store";

// Costs are priced when usage is recorded; saving a rule does not reprice what is already stored.
export const RULES_APPLY_FORWARD = "价格规则只作用于保存之后记录的用量，已记录的用量保持原来的费用估算。";

export const WINDOWS = [7, 30, 90, 180] as const;

/** A window value floored and at least 1; unreadable values are 30. */
export function windowDays(raw: unknown): number {
  const n = typeof raw === "number" ? raw : Number(raw);
  if (!Number.isFinite(n)) return 30;
  return Math.max(1, Math.floor(n));
}

interface RuleForm {
  provider_name: string;
  protocol: string;
  model_id: string;
  currency: string;
  prompt: string;
  completion: string;
  note: string;
}

const EMPTY_FORM: RuleForm = { provider_name: "", protocol: "", model_id: "", currency: "CNY", prompt: "", completion: "", note: "" };

/** A price as typed, when it reads as a number of at least 0. */
function readPrice(text: string): number | null {
  if (!text.trim()) return null;
  const n = Number(text);
  return Number.isFinite(n) && n >= 0 ? n : null;
}

/** The `req` of a rule save, or the text that refuses it. Empty provider, protocol and note stay out. */
export function buildPricingRequest(form: RuleForm): { req: Record<string, unknown> } | { error: string } {
  const model = form.model_id.trim();
  if (!model) return { error: "模型 ID 不能为空" };
  const prompt = readPrice(form.prompt);
  if (prompt === null) return { error: "输入价格（每百万）必须是大于等于 0 的数字" };
  const completion = readPrice(form.completion);
  if (completion === null) return { error: "输出价格（每百万）必须是大于等于 0 的数字" };
  const req: Record<string, unknown> = {};
  if (form.provider_name.trim()) req.provider_name = form.provider_name.trim();
  if (form.protocol.trim()) req.protocol = form.protocol.trim();
  req.model_id = model;
  req.prompt_price_per_million = prompt;
  req.completion_price_per_million = completion;
  req.currency = form.currency.trim() || "CNY";
  if (form.note.trim()) req.note = form.note.trim();
  return { req };
}

// A cost without a currency is no cost: the back end sums unpriced events to 0 and leaves the
// currency empty, which is shown as unmatched rather than as a free "0".
const money = (cost: number | null | undefined, currency: string | null | undefined) =>
  typeof cost === "number" && Number.isFinite(cost) && currency ? `${cost.toLocaleString("zh-CN", { maximumFractionDigits: 4 })} ${currency}` : null;

export default function TokenStatsSection() {
  const notify = useNotify();
  const [days, setDays] = useState(30);
  const [storage, setStorage] = useState<{ db_path?: string } | null>(null);
  const [rules, setRules] = useState<PricingRule[]>([]);
  const [summaries, setSummaries] = useState<Record<number, UsageSummary>>({});
  const [errors, setErrors] = useState<{ storage?: string; summary?: string; rules?: string }>({});
  const [refreshing, setRefreshing] = useState(false);
  const [form, setForm] = useState<RuleForm>(EMPTY_FORM);
  const [formError, setFormError] = useState<string | null>(null);
  const inflight = useRef(new Map<number, Promise<ApiResponse<UsageSummary>>>());
  const cache = useRef(new Map<number, UsageSummary>());
  const generation = useRef(0);

  const loadSummary = (d: number, force = false): Promise<ApiResponse<UsageSummary>> => {
    if (!force) {
      const cached = cache.current.get(d);
      if (cached) return Promise.resolve({ ok: true, data: cached, error: null });
      const running = inflight.current.get(d);
      if (running) return running;
    }
    const gen = generation.current;
    const p = getTokenUsageSummary(d).then((r) => {
      if (inflight.current.get(d) === p) inflight.current.delete(d);
      // An answer from before the caches were cleared does not replace a newer one.
      if (gen === generation.current && r.ok && r.data) {
        cache.current.set(d, r.data);
        setSummaries((s) => ({ ...s, [d]: r.data as UsageSummary }));
      }
      setErrors((e) => ({ ...e, summary: r.ok ? undefined : r.error || "读取用量统计失败" }));
      return r;
    });
    inflight.current.set(d, p);
    return p;
  };

  const loadStorage = () =>
    getTokenStatStorage().then((r) => {
      if (r.ok) setStorage(r.data);
      setErrors((e) => ({ ...e, storage: r.ok ? undefined : r.error || "读取统计存储位置失败" }));
      return r;
    });

  const loadRules = () =>
    listTokenPricing().then((r) => {
      if (r.ok) setRules(Array.isArray(r.data) ? r.data : []);
      setErrors((e) => ({ ...e, rules: r.ok ? undefined : r.error || "读取价格规则失败" }));
      return r;
    });

  const reloadAll = () => {
    generation.current += 1;
    cache.current.clear();
    inflight.current.clear();
    setSummaries({});
    return Promise.all([loadStorage(), loadSummary(days, true), loadRules()]);
  };

  useEffect(() => {
    void Promise.all([loadStorage(), loadSummary(days), loadRules()]);
  }, []);

  const chooseWindow = (d: number) => {
    const w = windowDays(d);
    setDays(w);
    void loadSummary(w);
  };

  const refresh = async () => {
    setRefreshing(true);
    const results = await reloadAll();
    setRefreshing(false);
    if (results.every((r) => r.ok)) notify("success", "用量统计已刷新");
    else notify("error", "刷新用量统计失败，请稍后重试");
  };

  const saveRule = async () => {
    const built = buildPricingRequest(form);
    if ("error" in built) {
      setFormError(built.error);
      return;
    }
    setFormError(null);
    const r = await upsertTokenPricing(built.req);
    if (!r.ok) {
      // The reason stays beside the form as well, after the notice has gone.
      const why = r.error ? `保存价格规则失败：${r.error}` : "保存价格规则失败";
      setFormError(why);
      notify("error", r.error || "保存价格规则失败");
      return;
    }
    notify("success", "价格规则已保存");
    setForm((f) => ({ ...f, model_id: "", prompt: "", completion: "" }));
    void reloadAll();
  };

  const summary = summaries[days];
  const [main, ...others] = summary?.currency_costs ?? [];
  const set = (patch: Partial<RuleForm>) => setForm((f) => ({ ...f, ...patch }));

  return (
    <div className="token-stats-section">
      <div className="section-toolbar">
        <p className="section-description">统计本地会话的 Token 消耗与费用估算。默认按 OpenRouter 价格换算人民币（CNY），你也可以在下方手动覆盖单价规则。</p>
        <div className="toolbar-actions">
          <select aria-label="统计时间窗" value={days} onChange={(e) => chooseWindow(Number(e.target.value))}>
            {WINDOWS.map((w) => (
              <option key={w} value={w}>
                最近 {w} 天
              </option>
            ))}
          </select>
          <button type="button" className="btn" disabled={refreshing} onClick={() => void refresh()}>
            {refreshing ? "刷新中..." : "刷新统计"}
          </button>
        </div>
      </div>
      {Object.values(errors).filter(Boolean).map((e) => (
        <div key={e} className="error-text">
          {e}
        </div>
      ))}
      <div className="settings-card">
        <h3>统计概览</h3>
        <div className="stat-grid">
          <Cell label="总请求数" value={formatCount(summary?.total_events)} />
          <Cell label="输入 Tokens" value={formatCount(summary?.total_prompt_tokens)} />
          <Cell label="输出 Tokens" value={formatCount(summary?.total_completion_tokens)} />
          <Cell label="总 Tokens" value={formatCount(summary?.total_tokens)} />
          <Cell label="费用估算（主币种）" value={money(main?.total_cost, main?.currency) ?? "暂无"} />
          {others.map((c) => (
            <Cell key={c.currency} label={c.currency} value={money(c.total_cost, c.currency) ?? "暂无"} />
          ))}
        </div>
        <dl className="info-rows">
          <div className="info-row">
            <dt>统计时间窗</dt>
            <dd>最近 {summary?.days ?? days} 天</dd>
          </div>
          <div className="info-row">
            <dt>汇总生成时间</dt>
            <dd>{formatDateTime(summary?.generated_at)}</dd>
          </div>
          <div className="info-row">
            <dt>统计数据库</dt>
            <dd>{storage?.db_path ?? "-"}</dd>
          </div>
        </dl>
      </div>
      <div className="settings-card">
        <h3>模型用量明细（Top 20）</h3>
        {!summary || summary.models.length === 0 ? (
          <div className="muted">暂无可展示的模型统计。先发起一些对话后再来查看。</div>
        ) : (
          summary.models.map((m, i) => (
            <div key={`${m.provider_name}-${m.protocol}-${m.model_id}-${i}`} className="list-row">
              <div>
                <div>
                  #{i + 1} {m.model_id || "未识别模型"}
                </div>
                <div className="muted">
                  请求 {formatCount(m.events)} · 输入 {formatCount(m.prompt_tokens)} · 输出 {formatCount(m.completion_tokens)} · 总计 {formatCount(m.total_tokens)}
                  {m.provider_name ? ` · Provider: ${m.provider_name}` : ""}
                  {m.protocol ? ` · 协议: ${protocolLabel(m.protocol)}` : ""}
                </div>
              </div>
              <div>{money(m.total_cost, m.currency) ?? "未匹配价格"}</div>
            </div>
          ))
        )}
      </div>
      <div className="settings-card">
        <h3>价格规则（覆盖默认）</h3>
        <div className="inline-form">
          <input aria-label="Provider（可选）" placeholder="Provider（可选）" value={form.provider_name} onChange={(e) => set({ provider_name: e.target.value })} />
          <select aria-label="协议（可选）" value={form.protocol} onChange={(e) => set({ protocol: e.target.value })}>
            <option value="">任意协议</option>
            {PROTOCOLS.map((p) => (
              <option key={p.id} value={p.id}>
                {p.label}
              </option>
            ))}
          </select>
          <input aria-label="模型 ID（必填）" placeholder="模型 ID（必填）" value={form.model_id} onChange={(e) => set({ model_id: e.target.value })} />
          <input aria-label="币种" value={form.currency} onChange={(e) => set({ currency: e.target.value })} />
          <input aria-label="输入单价（每百万 Tokens）" placeholder="输入单价（每百万 Tokens）" value={form.prompt} onChange={(e) => set({ prompt: e.target.value })} />
          <input aria-label="输出单价（每百万 Tokens）" placeholder="输出单价（每百万 Tokens）" value={form.completion} onChange={(e) => set({ completion: e.target.value })} />
          <input aria-label="备注（可选）" placeholder="备注（可选）" value={form.note} onChange={(e) => set({ note: e.target.value })} />
          <button type="button" className="btn btn-primary" onClick={() => void saveRule()}>
            保存规则
          </button>
        </div>
        {formError ? (
          <div className="error-text" role="alert">
            {formError}
          </div>
        ) : null}
        <p className="muted">{RULES_APPLY_FORWARD}</p>
        <p className="muted">未设置规则时，按默认价格表（OpenRouter）换算为人民币（CNY）估算，价格表在本地缓存。</p>
        {rules.length === 0 ? (
          <div className="muted">尚未设置自定义价格规则，当前将优先使用默认定价逻辑。</div>
        ) : (
          rules.map((r, i) => (
            <div key={`${r.provider_name}-${r.protocol}-${r.model_id}-${i}`} className="list-row">
              <div>
                <div>
                  {r.model_id} · {r.provider_name || r.protocol ? [r.provider_name, r.protocol].filter(Boolean).join(" / ") : "通用（任意 Provider/协议）"}
                </div>
                <div className="muted">
                  输入 {r.prompt_price_per_million} / 输出 {r.completion_price_per_million} {r.currency}
                  {r.note ? ` · ${r.note}` : ""} · 更新于 {formatDateTime(r.updated_at)}
                </div>
              </div>
            </div>
          ))
        )}
      </div>
    </div>
  );
}

function Cell({ label, value }: { label: string; value: string }) {
  return (
    <div className="stat-cell">
      <div className="stat-cell-label">{label}</div>
      <div className="stat-cell-value">{value}</div>
    </div>
  );
}
