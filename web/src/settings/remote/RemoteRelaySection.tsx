// The remote relay tab: one platform at a time (switching resets the screen), credentials with the
// sender allow-list, the onboarding receipt, start and stop, the state panel and the relay log.
// When the relay's commands are not served by this build, the tab says so and offers nothing.
import { useCallback, useEffect, useRef, useState, type MouseEvent } from "react";
import { useNotify } from "../store";
import { interceptExternalLink } from "../../shared/links";
import { formatDateTime } from "../../shared/format";
import { approvalModeLabel } from "../../shared/tables";
import { askConfirm, Field } from "../ui";
import { ErrorExplain } from "../../shared/ErrorExplain";
import * as api from "./api";
import {
  CUSTOM_BASE,
  directionOf,
  logCounts,
  logStatusLabel,
  relayText,
  logTime,
  type DirectionFilter,
  directionLabel,
  emptyForm,
  FEISHU_INTL,
  GUIDE,
  guideMarks,
  LOG_PLATFORM_FILTERS,
  LOG_ROW_PX,
  logPlatformArg,
  logWindow,
  otherFeishuBase,
  type LogPlatformFilter,
  formFromConfig,
  LOG_PAGE,
  logIdentity,
  mergeLogs,
  modeLabel,
  onboardBody,
  PLATFORM,
  startNotice,
  type LogItem,
  type OnboardResult,
  type Platform,
  type RelayConfig,
  type RelayForm,
  type RelayState,
} from "./relay";

export const POLL_MS = 5000;

export const ALLOW_LIST_HINT =
  "只有列在这里的发送者（每行一个 ID）发来的消息才可能进入代理工作模式、调度本地工具；列表为空时，所有远程消息都只按对话模式回答。";

export default function RemoteRelaySection() {
  const notify = useNotify();
  const [platform, setPlatform] = useState<Platform>("feishu");
  const [form, setForm] = useState<RelayForm>(() => emptyForm("feishu"));
  const [config, setConfig] = useState<RelayConfig | null>(null);
  const [unavailable, setUnavailable] = useState<string | null>(null);
  const [state, setState] = useState<RelayState | null>(null);
  const [logs, setLogs] = useState<LogItem[]>([]);
  const [total, setTotal] = useState(0);
  const [receipt, setReceipt] = useState<OnboardResult | null>(null);
  // The last onboarding's failure, kept under the button with its explanation (the notice fades).
  const [onboardError, setOnboardError] = useState("");
  const [busy, setBusy] = useState(false);
  const [direction, setDirection] = useState<DirectionFilter>("all");
  const [logPlatform, setLogPlatform] = useState<LogPlatformFilter>("feishu");
  const logFilter = useRef<LogPlatformFilter>("feishu");
  const [scrollTop, setScrollTop] = useState(0);
  const logBox = useRef<HTMLDivElement>(null);
  const seq = useRef(0);
  const logSeq = useRef(0);
  const t = PLATFORM[platform];

  const load = useCallback(
    async (p: Platform) => {
      const mine = ++seq.current;
      const [c, s, l] = await Promise.all([api.getConfig(p), api.getState(p), api.listLogs(p, 0, LOG_PAGE, logPlatformArg(logFilter.current))]);
      if (mine !== seq.current) return;
      logSeq.current++;
      if (!c.ok || !c.data) {
        setUnavailable(c.error || PLATFORM[p].configFailed);
        notify("error", c.error || PLATFORM[p].configFailed);
        return;
      }
      setUnavailable(null);
      setConfig(c.data);
      setForm((f) => formFromConfig(p, c.data!, f));
      if (s.ok && s.data) setState(s.data);
      else notify("error", s.error || "远程处理状态读取失败，请稍后再试");
      if (l.ok && l.data) {
        setLogs(mergeLogs([], l.data.items, "back"));
        setTotal(l.data.total);
      } else notify("error", l.error || "远程日志读取失败，请稍后再试");
    },
    [notify],
  );

  useEffect(() => {
    void load(platform);
  }, [platform, load]);

  // A reset load of the log alone, for a change of the platform filter.
  const reloadLogs = async (p: Platform, f: LogPlatformFilter) => {
    const mine = ++logSeq.current;
    const l = await api.listLogs(p, 0, LOG_PAGE, logPlatformArg(f));
    if (mine !== logSeq.current) return;
    if (l.ok && l.data) {
      setLogs(mergeLogs([], l.data.items, "back"));
      setTotal(l.data.total);
    } else notify("error", l.error || "远程日志读取失败，请稍后再试");
  };

  const chooseLogPlatform = (f: LogPlatformFilter) => {
    logFilter.current = f;
    setLogPlatform(f);
    setScrollTop(0);
    void reloadLogs(platform, f);
  };

  const switchPlatform = (p: Platform) => {
    logFilter.current = p;
    setLogPlatform(p);
    setScrollTop(0);
    setPlatform(p);
    setForm(emptyForm(p));
    setReceipt(null);
    setOnboardError("");
    setState(null);
    setConfig(null);
    setLogs([]);
    setTotal(0);
    setDirection("all");
  };

  const running = Boolean(state?.running);
  const onboard = async () => {
    const body = onboardBody(platform, form, { running, hasSecret: Boolean(config?.has_app_secret) });
    if (!body.ok) {
      notify("error", body.error);
      return;
    }
    notify("success", t.progress);
    setBusy(true);
    setOnboardError("");
    const r = await api.onboard(platform, body.req);
    setBusy(false);
    if (!r.ok || !r.data) {
      setOnboardError(r.error || t.failed);
      notify("error", r.error || t.failed);
      return;
    }
    setReceipt(r.data);
    if (!r.data.connected) setOnboardError(r.data.message || t.failed);
    notify(r.data.connected ? "success" : "error", r.data.message || t.failed);
    setForm((f) => ({ ...f, appSecret: "" }));
    void load(platform);
  };

  const startRelay = async () => {
    if (!config?.configured) {
      notify("error", t.notConfigured);
      return;
    }
    notify("success", "正在唤起远程处理链路，小猫马上回来汇报...");
    setBusy(true);
    const r = await api.start(platform);
    setBusy(false);
    if (!r.ok || !r.data) {
      notify("error", r.error || "远程处理启动失败，请稍后再试");
      const s = await api.getState(platform);
      if (s.ok && s.data) setState(s.data);
      return;
    }
    setState(r.data);
    notify("success", startNotice(platform, r.data));
  };

  const stopRelay = async () => {
    notify("success", "正在收爪停止远程处理，小猫先把链路放下来...");
    setBusy(true);
    const r = await api.stop(platform);
    setBusy(false);
    if (!r.ok) {
      notify("error", r.error || "远程处理停止失败，请稍后再试");
      return;
    }
    if (r.data) setState(r.data);
    notify("success", "远程处理已停止，小猫先回到待命状态");
    // The periodic read stops with the relay: read the log once more for the stop's own entries.
    void reloadLogs(platform, logFilter.current);
  };

  const loadMore = async () => {
    const r = await api.listLogs(platform, logs.length, LOG_PAGE, logPlatformArg(logFilter.current));
    if (!r.ok || !r.data) {
      notify("error", r.error || "远程日志读取失败，请稍后再试");
      return;
    }
    setLogs((have) => mergeLogs(have, r.data!.items, "back"));
    setTotal(r.data.total);
  };

  // While the relay runs and the page is visible, the state and the newest log page are read every 5 s.
  useEffect(() => {
    if (!running) return;
    const poll = async () => {
      if (document.visibilityState === "hidden") return;
      const [s, l] = await Promise.all([api.getState(platform), api.listLogs(platform, 0, LOG_PAGE, logPlatformArg(logFilter.current))]);
      if (s.ok && s.data) setState(s.data);
      if (l.ok && l.data) {
        setLogs((have) => mergeLogs(have, l.data!.items, "front"));
        setTotal(l.data.total);
      }
    };
    const timer = setInterval(() => void poll(), POLL_MS);
    const onVisible = () => void poll();
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [running, platform]);

  const cleanup = async (keepDays?: number) => {
    const yes = await askConfirm({
      title: "远程日志",
      text: keepDays === undefined ? "确认清空全部远程日志吗？这个动作不可恢复。" : `确认整理 ${keepDays} 天前的远程日志吗？`,
    });
    if (!yes) return;
    const r = await api.cleanupLogs(platform, keepDays);
    if (!r.ok || !r.data) {
      notify("error", r.error || "远程日志清理失败，请稍后再试");
      return;
    }
    notify(
      "success",
      keepDays === undefined ? `远程日志已清空（删掉 ${r.data.removed} 条）` : `远程日志已整理完成（删掉 ${r.data.removed} 条，还剩 ${r.data.remaining} 条）`,
    );
    void load(platform);
  };

  const set = (patch: Partial<RelayForm>) => setForm((f) => ({ ...f, ...patch }));
  const off = unavailable !== null;
  const counts = logCounts(logs);
  const shownLogs = direction === "all" ? logs : logs.filter((e) => directionOf(e) === direction);
  const win = logWindow(shownLogs.length, scrollTop, logBox.current?.clientHeight || 800);
  const guide = GUIDE[platform];
  const marks = guideMarks(form, config, state);
  const openLink = (e: MouseEvent<HTMLAnchorElement>, url: string) =>
    interceptExternalLink(e, url, (r) => {
      if (!r.ok) notify("error", r.error || "打开链接失败，请稍后重试");
    });
  return (
    <div className="remote-section plugins-section">
      <h2 className="section-title">远程对话接入</h2>
      <p className="section-description">
        只有在「全部自动通过」这类可无人值守的审批策略下，远程链路才会进入代理工作模式；否则会自动回退为对话模式，避免后台工具审批超时。
      </p>
      <div className="settings-card">
        <Field label="接入渠道" htmlFor="relay-platform">
          <select id="relay-platform" value={platform} onChange={(e) => switchPlatform(e.target.value as Platform)}>
            <option value="feishu">飞书</option>
            <option value="dingtalk">钉钉</option>
          </select>
        </Field>
        {off ? (
          <div className="error-text" data-testid="relay-unavailable">
            远程接入当前不可用：{unavailable}
          </div>
        ) : null}
      </div>
      <fieldset className="task-fields" disabled={off}>
        <div className="settings-card" data-testid="relay-guide">
          <h3>{t.label}接入指引</h3>
          <ol className="relay-guide-steps">
            {guide.steps.map((text, i) => (
              <li key={text} data-done={marks[i] ? "true" : "false"}>
                <span className="tag">{marks[i] ? "✓ 已完成" : "待完成"}</span> {text}
              </li>
            ))}
          </ol>
          <p className="muted">
            记得在开放平台的事件订阅里订阅消息事件 <code>{guide.event}</code>，否则收不到远程消息。
          </p>
          <div className="toolbar-actions">
            {guide.links.map(([label, url]) => (
              <a key={url} href={url} target="_blank" rel="noreferrer" onClick={(e) => openLink(e, url)}>
                {label}
              </a>
            ))}
            {platform === "feishu" ? (
              <button type="button" className="btn" onClick={() => set({ base: otherFeishuBase(form.base) })}>
                {form.base === FEISHU_INTL ? "切换到飞书中国站" : "切换到 Lark 国际站"}
              </button>
            ) : null}
          </div>
        </div>
        <div className="settings-card" data-testid="relay-form">
          <h3>{t.label}接入配置</h3>
          <Field label="开放平台地址" htmlFor="relay-base">
            <select id="relay-base" value={form.base} onChange={(e) => set({ base: e.target.value })}>
              {t.bases.map(([u, l]) => (
                <option key={u} value={u}>
                  {l}
                </option>
              ))}
              <option value={CUSTOM_BASE}>自定义域名</option>
            </select>
          </Field>
          {form.base === CUSTOM_BASE ? (
            <Field label="自定义域名" htmlFor="relay-custom">
              <input id="relay-custom" value={form.customBase} placeholder="https://open.example.com" onChange={(e) => set({ customBase: e.target.value })} />
            </Field>
          ) : null}
          <Field label={t.idLabel} htmlFor="relay-app-id">
            <input id="relay-app-id" value={form.appId} onChange={(e) => set({ appId: e.target.value })} />
          </Field>
          <Field label={t.secretLabel} htmlFor="relay-secret" hint={config?.has_app_secret ? "已保存，留空表示保持不变" : undefined}>
            <input id="relay-secret" type="password" autoComplete="off" value={form.appSecret} onChange={(e) => set({ appSecret: e.target.value })} />
          </Field>
          <Field label="允许调度工具的发送者" htmlFor="relay-allowed" hint={ALLOW_LIST_HINT}>
            <textarea id="relay-allowed" rows={3} placeholder={"ou_xxxxxxxx\nou_yyyyyyyy"} value={form.allowedText} onChange={(e) => set({ allowedText: e.target.value })} />
          </Field>
          <div className="toolbar-actions">
            <button type="button" className="btn btn-primary" disabled={off || running || busy || !form.appId.trim()} onClick={() => void onboard()}>
              校验并接入
            </button>
          </div>
          {onboardError ? (
            <div className="error-text" data-testid="relay-onboard-error">
              <ErrorExplain detail={onboardError} />
            </div>
          ) : null}
          {receipt ? (
            <div className="muted" data-testid="relay-receipt">
              最近一次接入结果回执 · 状态：{receipt.connected ? "成功" : "失败"} · 连接 ID：{receipt.connection_id || "--"} · 服务 ID：{receipt.service_id || "--"} · Endpoint：
              {receipt.endpoint_url || "--"}
            </div>
          ) : null}
        </div>
        <div className="settings-card" data-testid="relay-state">
          <div className="card-head">
            <h3>远程处理状态</h3>
            <div className="toolbar-actions">
              <button type="button" className="btn btn-primary" disabled={off || busy || running} onClick={() => void startRelay()}>
                启动远程处理
              </button>
              <button type="button" className="btn" disabled={busy || !running} onClick={() => void stopRelay()}>
                停止
              </button>
            </div>
          </div>
          <div className="memory-card-meta">
            <span>{running ? "运行中" : "未启动"}</span>
            <span>{state?.connected ? `已连上${t.channel}` : "未连接"}</span>
            <span>当前模式：{modeLabel(state?.relay_mode)}</span>
            <span>保存的模式：{modeLabel(config?.relay_mode)}</span>
            <span>审批策略：{approvalModeLabel(state?.approval_mode)}</span>
            <span>已处理 {state?.processed_messages ?? 0} 条 · 已忽略 {state?.ignored_messages ?? 0} 条</span>
            <span>最近事件：{formatDateTime(state?.last_event_at, "--")}</span>
            <span>最近回复：{formatDateTime(state?.last_reply_at, "--")}</span>
            {state?.last_message_preview ? <span>最近消息：{state.last_message_preview}</span> : null}
            {state?.last_error ? <span className="error-text">最近错误：{state.last_error}</span> : null}
          </div>
        </div>
        <div className="settings-card" data-testid="relay-log">
          <div className="card-head">
            <h3>远程消息轨迹</h3>
            <div className="toolbar-actions">
              <button type="button" className="btn" disabled={off} onClick={() => void cleanup(7)}>
                清理 7 天前
              </button>
              <button type="button" className="btn btn-danger" disabled={off} onClick={() => void cleanup()}>
                清空日志
              </button>
            </div>
          </div>
          <div className="inline-form">
            <select aria-label="渠道筛选" value={logPlatform} onChange={(e) => chooseLogPlatform(e.target.value as LogPlatformFilter)}>
              {LOG_PLATFORM_FILTERS.map(([v, l]) => (
                <option key={v} value={v}>
                  {l}
                </option>
              ))}
            </select>
            <select aria-label="方向筛选" value={direction} onChange={(e) => setDirection(e.target.value as DirectionFilter)}>
              {(["all", "incoming", "outgoing", "error", "system"] as const).map((d) => (
                <option key={d} value={d}>
                  {d === "all" ? "全部" : directionLabel(d)}（{counts[d]}）
                </option>
              ))}
            </select>
            <span className="muted" data-testid="relay-log-count">
              当前匹配 {shownLogs.length} / 已加载 {logs.length} / 总计 {total} · 飞书 {counts.feishu} · 钉钉 {counts.dingtalk}
            </span>
          </div>
          <div
            ref={logBox}
            className={win.windowed ? "relay-log-window" : undefined}
            style={win.windowed ? { maxHeight: 20 * LOG_ROW_PX, overflowY: "auto" } : undefined}
            onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
            data-testid="relay-log-list"
          >
            {win.above ? <div style={{ height: win.above }} /> : null}
            {shownLogs.slice(win.start, win.end).map((e) => (
              <div key={logIdentity(e)} className="list-row relay-log-row">
                <span className="muted">{logTime(e.timestamp)}</span>
                <span className="tag">{e.platform === "dingtalk" ? "钉钉" : "飞书"}</span>
                <span className="tag">{directionLabel(e.direction)}</span>
                <span className="tag">{logStatusLabel(e.status)}</span>
                <span className="relay-log-preview">{e.direction === "incoming" || e.direction === "outgoing" ? e.preview : relayText(e.preview)}</span>
                <span className="muted relay-log-ids">
                  {[e.chat_id && `会话：${e.chat_id}`, e.message_id && `消息：${e.message_id}`, e.event_id && `事件：${e.event_id}`].filter(Boolean).join(" | ")}
                </span>
              </div>
            ))}
            {win.below ? <div style={{ height: win.below }} /> : null}
          </div>
          {logs.length < total ? (
            <button type="button" className="btn" onClick={() => void loadMore()}>
              继续加载
            </button>
          ) : null}
        </div>
      </fieldset>
    </div>
  );
}
