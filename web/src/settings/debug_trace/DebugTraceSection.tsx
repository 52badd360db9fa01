// The debug trace tab: the recording switch (part of the shared configuration copy) and a browser of
// recorded traces: sessions, the traces of one session, the events of one trace.
import { useEffect, useRef, useState } from "react";
import { getDebugTraceDetail, listDebugTraces } from "../../bridge/api";
import { getSessionDetail } from "../../bridge/api";
import { cleanupDebugTraces, getDebugTraceStats, listDebugTraceSessions, type TraceSession, type TraceStats } from "./api";
import { useConfigState, useSettingsStore, useShared } from "../store";
import { Switch } from "../ui";
import { formatDateTime } from "../../shared/format";

interface TraceFile {
  request_id: string;
  event_count: number;
  size_bytes: number;
  modified_at: string;
}
interface TraceEvent {
  ts?: string;
  kind: string;
  target?: string;
  data?: Record<string, unknown> | null;
}

/** Below 1024 "N B", below 1 MiB "N.N KB", otherwise "N.N MB". */
export function traceSize(bytes: unknown): string {
  const n = typeof bytes === "number" && Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (n < 1024) return `${Math.round(n)} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

/** A trace's time as the page shows times; "-" when absent. */
export function traceTime(value: unknown): string {
  return formatDateTime(value);
}

const show = (v: unknown) => (v === undefined || v === null || v === "" ? "?" : String(v));

const FINISH_STATUS: Readonly<Record<string, string>> = {
  success: "成功",
  completed: "已完成",
  error: "失败",
  failed: "失败",
  cancelled: "已取消",
  max_rounds: "达到轮数上限",
};

/** How a trace's session is named: its title (or 未命名会话), then the start of its id. */
export function traceSessionName(id: string, title: string | null | undefined): string {
  const short = id.length > 8 ? id.slice(0, 8) : id;
  return `${title?.trim() || "未命名会话"} · ${short}`;
}

/** An event's kind in words; the stored kind itself for one this page does not know. */
export const EVENT_KINDS: Readonly<Record<string, string>> = {
  setup: "准备",
  llm_request: "请求模型",
  llm_response: "模型回复",
  tool_call: "工具调用",
  tool_result: "工具结果",
  finish: "结束",
};

const MODES: Readonly<Record<string, string>> = { agent: "代理模式", chat: "对话模式" };
const ROLES: Readonly<Record<string, string>> = { general: "General", fast: "Fast", pro: "Pro" };
const roleWord = (v: unknown) => (typeof v === "string" && ROLES[v]) || show(v);

/** The one-line summary of an event by its kind; null for kinds without one. */
export function eventSummary(event: TraceEvent): string | null {
  const d = event.data ?? {};
  switch (event.kind) {
    case "setup": {
      // The role that answered: a Fast or Pro request without its own binding is answered by General.
      const used = d.effective_role || d.role;
      const asked = d.effective_role && d.role && d.effective_role !== d.role ? `（请求 ${roleWord(d.role)}，未绑定时由 ${roleWord(used)} 回答）` : "";
      return `${(typeof d.mode === "string" && MODES[d.mode]) || show(d.mode)} · ${roleWord(used)} 角色 → ${show(d.model_id)}${asked}`;
    }
    case "llm_request":
      return `第 ${show(d.round)} 轮，${show(d.messages_count)} 条消息`;
    case "llm_response":
      return `第 ${show(d.round)} 轮，${Array.isArray(d.tool_calls) ? d.tool_calls.length : 0} 个工具调用`;
    case "tool_call":
      return `${show(d.name)}（${d.requires_approval === true || d.needs_approval === true ? "需要审批" : "自动执行"}）`;
    case "tool_result":
      return `${show(d.name)}：${d.success === true ? "成功" : "失败"}`;
    case "finish":
      return `${FINISH_STATUS[show(d.status)] ?? show(d.status)}，${typeof d.tool_rounds === "number" ? d.tool_rounds : 0} 轮工具调用`;
    default:
      return null;
  }
}

type View = { kind: "sessions" } | { kind: "traces"; sessionId: string } | { kind: "events"; sessionId: string; requestId: string };

export default function DebugTraceSection() {
  const store = useSettingsStore();
  useShared("config");
  const { config } = useConfigState();
  const enabled = config?.debug_trace_enabled === true;
  const [view, setView] = useState<View>({ kind: "sessions" });
  const [loading, setLoading] = useState(false);
  const [stats, setStats] = useState<TraceStats | null>(null);
  const [sessions, setSessions] = useState<TraceSession[]>([]);
  const [titles, setTitles] = useState<Record<string, string | null>>({});
  // A trace names its session by id only; the list shows each session's title beside it.
  const readTitles = async (list: TraceSession[]) => {
    const found: Record<string, string | null> = {};
    await Promise.all(
      list.map(async (t) => {
        const r = await getSessionDetail<{ info?: { title?: unknown } }>(t.session_id, 0).catch(() => null);
        const title = r?.ok ? r.data?.info?.title : undefined;
        found[t.session_id] = typeof title === "string" ? title : null;
      }),
    );
    setTitles((old) => ({ ...old, ...found }));
  };
  const [traces, setTraces] = useState<TraceFile[]>([]);
  const [events, setEvents] = useState<TraceEvent[]>([]);
  const [unfolded, setUnfolded] = useState<Set<number>>(new Set());
  const seq = useRef(0);

  const enter = async (next: View) => {
    const mine = ++seq.current;
    setView(next);
    setLoading(true);
    if (next.kind === "sessions") {
      const [s, st] = await Promise.all([listDebugTraceSessions(), getDebugTraceStats()]);
      if (mine !== seq.current) return;
      const list = s.ok && Array.isArray(s.data) ? s.data : [];
      setSessions(list);
      void readTitles(list);
      setStats(st.ok ? st.data : null);
    } else if (next.kind === "traces") {
      const r = await listDebugTraces<TraceFile[]>(next.sessionId);
      if (mine !== seq.current) return;
      setTraces(r.ok && Array.isArray(r.data) ? r.data : []);
    } else {
      const r = await getDebugTraceDetail<TraceEvent[]>(next.sessionId, next.requestId);
      if (mine !== seq.current) return;
      setEvents(r.ok && Array.isArray(r.data) ? r.data : []);
      setUnfolded(new Set());
    }
    setLoading(false);
  };

  useEffect(() => {
    void enter({ kind: "sessions" });
  }, []);

  const cleanup = async () => {
    await cleanupDebugTraces();
    setSessions([]);
    setTraces([]);
    setEvents([]);
    setStats(null);
    void enter({ kind: "sessions" });
  };

  const hasData = !!stats && (stats.session_count > 0 || stats.total_traces > 0 || stats.total_size_bytes > 0);

  return (
    <div className="debug-trace-section">
      <div className="settings-card">
        <h3>追踪开关</h3>
        <div className="settings-field">
          <span className="settings-field-label">调试追踪</span>
          <Switch label="调试追踪" checked={enabled} disabled={!config} onChange={(v) => store.updateConfig((c) => ({ ...c, debug_trace_enabled: v }))} />
          <span className="settings-field-hint">开启后每次对话请求都会完整记录到本地 traces 目录（调用链路、请求与响应、工具执行），仅建议在排查问题时开启。</span>
        </div>
      </div>
      <div className="settings-card">
        <div className="card-head">
          <h3>追踪数据</h3>
          <div className="toolbar-actions">
            <button type="button" className="btn" onClick={() => void enter({ kind: "sessions" })}>
              刷新
            </button>
            <button type="button" className="btn btn-danger" disabled={sessions.length === 0} onClick={() => void cleanup()}>
              清理
            </button>
          </div>
        </div>
        {/* What the records hold; said here rather than under the tab's own subtitle, which it repeats. */}
        <p className="muted">Agent 调用链路追踪、完整请求/响应记录与执行日志回放</p>
        {hasData && stats ? (
          <div className="muted" data-testid="trace-stats">
            会话: {stats.session_count} · 追踪: {stats.total_traces} · 占用: {traceSize(stats.total_size_bytes)}
          </div>
        ) : null}
        <nav className="chip-row" aria-label="追踪路径">
          <button type="button" className="chip" onClick={() => void enter({ kind: "sessions" })}>
            全部会话
          </button>
          {view.kind !== "sessions" ? (
            <button type="button" className="chip" title={view.sessionId} onClick={() => void enter({ kind: "traces", sessionId: view.sessionId })}>
              {traceSessionName(view.sessionId, titles[view.sessionId])}
            </button>
          ) : null}
          {view.kind === "events" ? <span className="chip">{view.requestId.slice(0, 12)}...</span> : null}
        </nav>
        {loading ? (
          <div className="muted">加载中...</div>
        ) : view.kind === "sessions" ? (
          sessions.length === 0 ? (
            <div className="empty-state">
              <div>暂无追踪数据</div>
              <div className="muted">{enabled ? "开启追踪后，新的对话请求将自动记录调用链路。" : "请先开启调试追踪开关。"}</div>
            </div>
          ) : (
            sessions.map((s) => (
              <button key={s.session_id} type="button" className="list-row trace-row" onClick={() => void enter({ kind: "traces", sessionId: s.session_id })}>
                <span title={s.session_id}>{traceSessionName(s.session_id, titles[s.session_id])}</span>
                <span className="muted">
                  {s.trace_count} 条追踪 · {traceTime(s.latest_modified_at)}
                </span>
              </button>
            ))
          )
        ) : view.kind === "traces" ? (
          traces.length === 0 ? (
            <div className="muted">该会话暂无追踪记录</div>
          ) : (
            traces.map((t) => (
              <button key={t.request_id} type="button" className="list-row trace-row" onClick={() => void enter({ kind: "events", sessionId: view.sessionId, requestId: t.request_id })}>
                <span>{t.request_id}</span>
                <span className="muted">
                  {t.event_count} 事件 · {traceSize(t.size_bytes)} · {traceTime(t.modified_at)}
                </span>
              </button>
            ))
          )
        ) : events.length === 0 ? (
          <div className="muted">该追踪无事件记录</div>
        ) : (
          events.map((e, i) => {
            const summary = eventSummary(e);
            const open = unfolded.has(i);
            return (
              <div key={i} className="trace-event">
                <button
                  type="button"
                  className="list-row trace-row"
                  aria-expanded={open}
                  onClick={() =>
                    setUnfolded((u) => {
                      const next = new Set(u);
                      if (next.has(i)) next.delete(i);
                      else next.add(i);
                      return next;
                    })
                  }
                >
                  <span className="badge" title={e.kind}>
                    {EVENT_KINDS[e.kind] ?? e.kind}
                  </span>
                  {summary ? <span className="trace-summary">{summary}</span> : null}
                  <span className="muted">{traceTime(e.ts)}</span>
                </button>
                {open ? <pre className="trace-data">{JSON.stringify(e.data ?? null, null, 2)}</pre> : null}
              </div>
            );
          })
        )}
      </div>
    </div>
  );
}
