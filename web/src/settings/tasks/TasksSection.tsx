// The task management tab: every session of every character with filters, details, pinning,
// deletion and a way back into the chat.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { useNavigate } from "react-router-dom";
import { deleteSession, getSessionDetail, setSessionPinned } from "../../bridge/api";
import { listCharacters } from "../characters/api";
import { formatDateTime } from "../../shared/format";
import { windowRange } from "../../shared/windowing";
import { runningSessions, subscribeRunningSessions } from "../../shared/running_sessions";
import { LoadGate, useTabLoad, type LoadAnswer } from "../TabLoad";
import { useNotify } from "../store";
import { askConfirm } from "../ui";
import { isRemote, listAllSessions, remoteLabel, SHOWN_STATE_LABELS, shownState, stateLabel, taskMatcher, taskTitle, type TaskRow } from "./sessions";

const STATE_FILTERS = [
  ["all", "全部"],
  ["completed", "已完成"],
  ["active", "进行中"],
  ["idle", "空闲"],
  ["paused", "已暂停"],
  ["crashed", "异常"],
] as const;
const SOURCE_FILTERS = [
  ["all", "来源不限"],
  ["remote", "仅远程"],
  ["local", "仅本地"],
] as const;

// Where a shown state and a source are counted among the filters' chips ("all" is the first).
const STATE_INDEX = new Map<string, number>(STATE_FILTERS.map(([id], i) => [id, i] as [string, number]).filter(([id]) => id !== "all"));
const SOURCE_REMOTE = SOURCE_FILTERS.findIndex(([id]) => id === "remote");
const SOURCE_LOCAL = SOURCE_FILTERS.findIndex(([id]) => id === "local");

const DETAIL_FIELDS: [string, string][] = [
  ["id", "任务编号"],
  ["state", "状态"],
  ["project_path", "工作目录"],
  ["character_id", "聊天对象"],
  ["created_at", "创建时间"],
  ["updated_at", "更新时间"],
];
// Long lists draw only the rows around the visible part of the settings panel, as the chat's message
// list does; a row's height is measured from the rows on screen, starting from an estimate.
export const TASK_WINDOW_FROM = 60;
export const ESTIMATED_TASK_ROW_PX = 64;
export const TASK_WINDOW_OVERSCAN = 8;
// The row height last measured in this window: a tab opened again starts from it, and its first
// drawing needs no second one for a corrected height.
let measuredRowPx: number | null = null;

/** The nearest ancestor that scrolls vertically, or null. */
function scrollParent(el: HTMLElement | null): HTMLElement | null {
  for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
    const y = getComputedStyle(p).overflowY;
    if (y === "auto" || y === "scroll") return p;
  }
  return null;
}

const ROLE_LABELS: Record<string, string> = { user: "用户", assistant: "助手", system: "系统", tool: "工具" };

interface DetailMessage {
  role?: string;
  content?: string;
  timestamp?: string;
  source?: string;
}

interface SessionDetail {
  info?: Record<string, unknown>;
  messages?: DetailMessage[];
  messages_truncated?: boolean;
  omitted_message_count?: number;
}

export default function TasksSection() {
  const notify = useNotify();
  const navigate = useNavigate();
  // The first page is drawn as soon as it comes; the rest of a long list follows in one change.
  const list = useTabLoad(async (show): Promise<LoadAnswer<TaskRow[]>> => {
    const r = await listAllSessions(show);
    return r.ok && r.data ? { data: r.data } : { error: r.error || "任务列表加载失败，请稍后再试" };
  });
  const rows = list.data;
  const [stateFilter, setStateFilter] = useState("all");
  const [sourceFilter, setSourceFilter] = useState("all");
  const [query, setQuery] = useState("");
  const [detailId, setDetailId] = useState<string | null>(null);
  const [detail, setDetail] = useState<{ loading: boolean; data: SessionDetail | null; error: string | null }>({ loading: false, data: null, error: null });
  const detailSeq = useRef(0);
  const listRef = useRef<HTMLDivElement>(null);
  const running = useSyncExternalStore(subscribeRunningSessions, runningSessions);

  useEffect(() => {
    if (listRef.current) listRef.current.scrollTop = 0;
  }, [stateFilter, sourceFilter, query]);

  // A turn that ends changes its task's state and message count: read the list again then, rather
  // than showing it idle with its old count until the next refresh.
  const wasRunning = useRef<ReadonlySet<string>>(running);
  useEffect(() => {
    const ended = [...wasRunning.current].some((id) => !running.has(id));
    wasRunning.current = running;
    if (ended) void list.load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [running]);

  // Chat characters by id, for the detail's 聊天对象 row.
  const [characterNames, setCharacterNames] = useState<Record<string, string>>({});
  useEffect(() => {
    void listCharacters().then((r) => {
      if (!r.ok || !Array.isArray(r.data)) return;
      const names: Record<string, string> = {};
      for (const c of r.data as { id?: unknown; name?: unknown }[]) {
        if (typeof c?.id === "string" && typeof c.name === "string" && c.name.trim()) names[c.id] = c.name.trim();
      }
      setCharacterNames(names);
    });
  }, []);

  const all = useMemo(() => rows ?? [], [rows]);
  const bySource = (r: TaskRow) => sourceFilter === "all" || (sourceFilter === "remote" ? isRemote(r) : !isRemote(r));
  const byState = (r: TaskRow) => stateFilter === "all" || shownState(r, running) === stateFilter;
  // The filtered list and the counts are read again only when the rows, the filters or the running
  // turns change, not on every scroll step of the windowed list.
  // Each is one pass over the rows: with ten thousand sessions a pass per count or per part of the
  // order is work the page's thread does again at every turn that starts or ends.
  const ordered = useMemo(() => {
    const matches = taskMatcher(query);
    const pinned: TaskRow[] = [];
    const rest: TaskRow[] = [];
    for (const r of all) if (byState(r) && bySource(r) && matches(r)) (r.pinned ? pinned : rest).push(r);
    return pinned.length ? pinned.concat(rest) : rest;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [all, stateFilter, sourceFilter, query, running]);
  const counts = useMemo(() => {
    const states = STATE_FILTERS.map(() => 0);
    const sources = SOURCE_FILTERS.map(() => 0);
    let pinned = 0;
    let remote = 0;
    for (const r of all) {
      const state = shownState(r, running);
      const fromRemote = isRemote(r);
      if (r.pinned) pinned++;
      if (fromRemote) remote++;
      if (sourceFilter === "all" || (sourceFilter === "remote") === fromRemote) {
        states[0]++;
        const i = STATE_INDEX.get(state);
        if (i !== undefined) states[i]++;
      }
      if (stateFilter === "all" || state === stateFilter) {
        sources[0]++;
        sources[fromRemote ? SOURCE_REMOTE : SOURCE_LOCAL]++;
      }
    }
    return { pinned, remote, states, sources };
  }, [all, stateFilter, sourceFilter, running]);

  // The visible part of the list: how far into it the scrolling panel's top is and how tall the
  // panel is. Without a laid-out panel (no height) every row is drawn.
  const sectionRef = useRef<HTMLDivElement>(null);
  const scroller = useRef<HTMLElement | null>(null);
  const [view, setView] = useState({ offset: 0, height: 0 });
  const [rowPx, setRowPx] = useState(() => measuredRowPx ?? ESTIMATED_TASK_ROW_PX);
  const windowed = ordered.length > TASK_WINDOW_FROM && view.height > 0;
  const range = windowed ? windowRange(ordered.length, view.offset, view.height, rowPx, TASK_WINDOW_OVERSCAN) : { start: 0, end: ordered.length, perView: 0 };
  const measure = useCallback(() => {
    const sc = scroller.current;
    if (!sc) return;
    const list = listRef.current;
    const offset = list ? sc.getBoundingClientRect().top - list.getBoundingClientRect().top : 0;
    const height = sc.clientHeight;
    // A render only when the visible part moved by two rows or more (the overscan covers the rest):
    // at the end of the list a window moved by one row can change the list's height by the
    // difference between the drawn rows and the estimate, which would move the panel back by a row
    // and so on without end.
    setView((v) => {
      const step = (x: number) => Math.floor(x / Math.max(1, rowPx));
      return Math.abs(step(v.offset) - step(offset)) < 2 && v.height === height ? v : { offset, height };
    });
  }, [rowPx]);
  useLayoutEffect(() => {
    scroller.current = scrollParent(sectionRef.current);
    const sc = scroller.current;
    if (!sc) return;
    measure();
    sc.addEventListener("scroll", measure, { passive: true });
    window.addEventListener("resize", measure);
    return () => {
      sc.removeEventListener("scroll", measure);
      window.removeEventListener("resize", measure);
    };
  }, [measure]);
  // And after every drawing: a list that grew or shrank under a panel scrolled to its end moves the
  // panel without a scroll event.
  useLayoutEffect(measure);
  // The height of a row as drawn: the rows inside the visible part, measured from the first one's
  // top to the last one's bottom (rows off screen may not be laid out yet).
  useLayoutEffect(() => {
    const sc = scroller.current;
    const list = listRef.current;
    if (!windowed || !sc || !list) return;
    const box = sc.getBoundingClientRect();
    const seen = [...list.querySelectorAll<HTMLElement>(".task-row")]
      .map((el) => el.getBoundingClientRect())
      .filter((r) => r.bottom > box.top && r.top < box.bottom);
    if (seen.length < 2) return;
    const px = (seen[seen.length - 1].bottom - seen[0].top) / seen.length;
    if (px > 0 && Math.abs(px - rowPx) >= 1) {
      measuredRowPx = px;
      setRowPx(px);
    }
  });
  const drawn = windowed ? ordered.slice(range.start, range.end) : ordered;

  const replaceRow = (id: string, change: (r: TaskRow) => TaskRow) => {
    list.update((rs) => (rs ?? []).map((r) => (r.id === id ? change(r) : r)));
  };

  const togglePin = async (row: TaskRow) => {
    const pinned = !row.pinned;
    const r = await setSessionPinned(row.id, pinned);
    if (!r.ok) {
      notify("error", r.error || "更新置顶状态失败，请稍后再试");
      return;
    }
    replaceRow(row.id, (x) => ({ ...x, pinned }));
    if (detailId === row.id) setDetail((d) => (d.data ? { ...d, data: { ...d.data, info: { ...d.data.info, pinned } } } : d));
    notify("success", pinned ? `已置顶「${taskTitle(row)}」` : `已取消置顶「${taskTitle(row)}」`);
  };

  const remove = async (row: TaskRow) => {
    const yes = await askConfirm({ title: "删除任务档案", text: `确定把任务「${taskTitle(row)}」从档案里移除吗？这个动作不可恢复。`, confirmLabel: "删除" });
    if (!yes) return;
    const r = await deleteSession(row.id, false);
    if (!r.ok) {
      notify("error", r.error || "任务删除失败，请稍后再试");
      return;
    }
    list.update((rs) => (rs ?? []).filter((x) => x.id !== row.id));
    if (detailId === row.id) {
      detailSeq.current += 1;
      setDetailId(null);
    }
    notify("success", "任务档案已移除");
  };

  const openDetail = async (row: TaskRow) => {
    const seq = ++detailSeq.current;
    setDetailId(row.id);
    setDetail({ loading: true, data: null, error: null });
    const r = await getSessionDetail<SessionDetail>(row.id, 200);
    if (seq !== detailSeq.current) return;
    if (!r.ok || !r.data) setDetail({ loading: false, data: null, error: r.error || "任务详情加载失败，请稍后再试" });
    else setDetail({ loading: false, data: r.data, error: null });
  };

  const detailRow = detailId === null ? undefined : all.find((r) => r.id === detailId);

  // The rows' buttons call the latest handlers through one unchanging object, so a row is drawn
  // again only when its session or its shown state changes, not on every scroll step or keystroke.
  const handlers = useRef<RowActions>(null!);
  handlers.current = { pin: togglePin, open: (row) => navigate(`/?session=${encodeURIComponent(row.id)}`), detail: openDetail, remove };
  const actions = useMemo<RowActions>(
    () => ({
      pin: (row) => handlers.current.pin(row),
      open: (row) => handlers.current.open(row),
      detail: (row) => handlers.current.detail(row),
      remove: (row) => handlers.current.remove(row),
    }),
    [],
  );

  return (
    <div className="tasks-section" ref={sectionRef}>
      <div className="section-toolbar">
        <p className="section-description">每条任务都是一段协作轨迹，你可以在这里翻看细节、继续推进，或把旧记录收起来。</p>
        <button type="button" className="btn" disabled={list.loading} onClick={() => void list.load()}>
          刷新任务列表
        </button>
      </div>
      <div className="stat-grid" data-testid="task-counts">
        <Stat label="总任务" value={all.length} />
        <Stat label="已置顶" value={counts.pinned} />
        <Stat label="远程任务" value={counts.remote} />
        <Stat label="本地任务" value={all.length - counts.remote} />
      </div>
      <div className="chip-row">
        {STATE_FILTERS.map(([id, label], i) => (
          <button key={id} type="button" className={stateFilter === id ? "chip is-active" : "chip"} onClick={() => setStateFilter(id)}>
            {label} ({counts.states[i]})
          </button>
        ))}
      </div>
      <div className="chip-row">
        {SOURCE_FILTERS.map(([id, label], i) => (
          <button key={id} type="button" className={sourceFilter === id ? "chip is-active" : "chip"} onClick={() => setSourceFilter(id)}>
            {label} ({counts.sources[i]})
          </button>
        ))}
      </div>
      <input aria-label="搜索任务" placeholder="搜索任务标题、路径、远程 ID 或任务编号..." value={query} onChange={(e) => setQuery(e.target.value)} />
      <LoadGate loading={list.loading} error={list.error} hasData={!!rows} loadingText="维萨洛正在翻找任务记录..." onRetry={() => void list.load()}>
        <div className="task-list" ref={listRef}>
          {rows && ordered.length === 0 ? (
            <div className="empty-state" data-testid="tasks-empty">
              {all.length === 0 ? "还没有任务记录" : query.trim() ? `没有与「${query.trim()}」匹配的任务` : "没有符合筛选条件的任务"}
            </div>
          ) : null}
          {windowed && range.start > 0 ? <div className="task-spacer" style={{ height: range.start * rowPx }} aria-hidden /> : null}
          {drawn.map((row) => (
            <TaskListRow key={row.id} row={row} stateText={SHOWN_STATE_LABELS[shownState(row, running)]} actions={actions} />
          ))}
          {windowed && range.end < ordered.length ? <div className="task-spacer" style={{ height: (ordered.length - range.end) * rowPx }} aria-hidden /> : null}
        </div>
      </LoadGate>
      {detailId ? (
        <div className="settings-card task-detail" data-testid="task-detail">
          <div className="card-head">
            <h3>{detailRow ? taskTitle(detailRow) : detailId}</h3>
            <div className="toolbar-actions">
              <button type="button" className="btn" onClick={() => navigate(`/?session=${encodeURIComponent(detailId)}`)}>
                继续任务
              </button>
              <button
                type="button"
                className="btn"
                onClick={() => {
                  detailSeq.current += 1;
                  setDetailId(null);
                }}
              >
                关闭详情
              </button>
            </div>
          </div>
          {detail.loading ? (
            <div className="muted">维萨洛正在展开任务详情...</div>
          ) : detail.error ? (
            <div className="error-text">{detail.error}</div>
          ) : detail.data ? (
            <TaskDetailBody
              characterNames={characterNames}
              detail={detail.data}
              remote={detailRow ? isRemote(detailRow) : false}
              stateText={detailRow ? SHOWN_STATE_LABELS[shownState(detailRow, running)] : null}
            />
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

interface RowActions {
  pin: (row: TaskRow) => unknown;
  open: (row: TaskRow) => unknown;
  detail: (row: TaskRow) => unknown;
  remove: (row: TaskRow) => unknown;
}

const TaskListRow = memo(function TaskListRow({ row, stateText, actions }: { row: TaskRow; stateText: string; actions: RowActions }) {
  return (
    <div className="list-row task-row" data-session-id={row.id}>
      <div>
        <div className="task-title">
          {taskTitle(row)} <span className="badge">{stateText}</span>
          {row.pinned ? <span className="badge">已置顶</span> : null}
          {isRemote(row) ? <span className="badge">{remoteLabel(row)}</span> : null}
        </div>
        <div className="muted task-meta">
          <span>{row.message_count} 条消息</span>
          <span>{row.steps} 步</span>
          <span>创建 {formatDateTime(row.created_at)}</span>
          <span>更新 {formatDateTime(row.updated_at)}</span>
        </div>
      </div>
      <div className="toolbar-actions">
        <button type="button" className="btn" onClick={() => void actions.pin(row)}>
          {row.pinned ? "取消置顶任务" : "置顶任务"}
        </button>
        <button type="button" className="btn" onClick={() => actions.open(row)}>
          继续这条任务
        </button>
        <button type="button" className="btn" onClick={() => void actions.detail(row)}>
          查看任务档案
        </button>
        <button type="button" className="btn btn-danger" onClick={() => void actions.remove(row)}>
          删除任务档案
        </button>
      </div>
    </div>
  );
});

function TaskDetailBody({
  detail,
  remote,
  stateText,
  characterNames,
}: {
  detail: SessionDetail;
  remote: boolean;
  stateText: string | null;
  characterNames: Readonly<Record<string, string>>;
}) {
  const info = detail.info ?? {};
  const messages = Array.isArray(detail.messages) ? detail.messages : [];
  return (
    <>
      <dl className="info-rows">
        {DETAIL_FIELDS.map(([k, label]) =>
          info[k] !== undefined && info[k] !== null && info[k] !== "" ? (
            <div key={k} className="info-row">
              <dt>{label}</dt>
              <dd>
                {k === "state"
                  ? (stateText ?? stateLabel(String(info[k])))
                  : k.endsWith("_at")
                    ? formatDateTime(info[k])
                    : k === "character_id"
                      ? (characterNames[String(info[k])] ?? String(info[k]))
                      : String(info[k])}
              </dd>
            </div>
          ) : null,
        )}
      </dl>
      {detail.messages_truncated ? (
        <p className="muted">
          当前仅展示最近 {messages.length} 条消息，前面还有 {detail.omitted_message_count ?? 0} 条未展开。如需完整上下文，点击上方“继续任务”进入对话页查看。
        </p>
      ) : null}
      {messages.length === 0 ? (
        <div className="muted">这条任务还没有消息记录</div>
      ) : (
        messages.map((m, i) => (
          <div key={i} className="list-row task-message">
            <div>
              <div className="muted">
                {ROLE_LABELS[m.role ?? ""] ?? m.role}
                {remote && m.role === "user" ? " · 入站" : remote && m.role === "assistant" ? " · 出站" : ""} · {formatDateTime(m.timestamp)}
              </div>
              <div className="task-message-content">{m.content ? m.content : "（空内容）"}</div>
            </div>
          </div>
        ))
      )}
    </>
  );
}

function Stat({ label, value }: { label: string; value: number }) {
  return (
    <div className="stat-cell">
      <div className="stat-cell-label">{label}</div>
      <div className="stat-cell-value">{value}</div>
    </div>
  );
}
