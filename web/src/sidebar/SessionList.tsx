// The session list of the selected character: the default session, "新建任务", and the history as a
// tree of forks with pinning, renaming, archiving and deleting.
import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router-dom";
import { ChevronDown, ChevronRight, GitFork, MoreHorizontal, Plus } from "lucide-react";
import { archiveSession, deleteSession, getDefaultSession, listSessions, onSessionListChanged, renameSession, setSessionPinned } from "./api";
import { onCharacterChanged, onSessionChanged, onSessionLifecycle, readActiveCharacterId, readCurrentSessionId } from "../page_state/events";
import { readFlag, STORAGE_KEYS, writeFlag } from "../page_state/storage";
import { uuidV4 } from "../shared/uuid";
import { askConfirm } from "./ConfirmBox";
import { unlistedSenderLabel } from "../shared/unlisted_sender";
import { buildTree, keepRows, LIST_LIMIT, MAX_INDENT_LEVELS, rowsEqual, rowsOf, shownTitle, subtreeIds, toRow, type SessionRow, type TreeNode } from "./session_tree";

export const LIFECYCLE_REFRESH_DELAY_MS = 120;
export const SIDEBAR_NOTICE_MS = 2200;
export const RENAME_MAX = 80;

const isDefaultSession = (id: string) => id.startsWith("default_");

/**
 * One load at a time: a request made while a load runs is remembered and runs once that load ends;
 * a load overtaken by a newer request drops its result.
 */
function useSerialLoader(run: (isCurrent: () => boolean) => Promise<void>) {
  const running = useRef(false);
  const again = useRef(false);
  const seq = useRef(0);
  const runRef = useRef(run);
  runRef.current = run;
  const request = useCallback(async () => {
    seq.current++;
    if (running.current) {
      again.current = true;
      return;
    }
    running.current = true;
    try {
      do {
        again.current = false;
        const mine = seq.current;
        await runRef.current(() => mine === seq.current);
      } while (again.current);
    } finally {
      running.current = false;
    }
  }, []);
  return request;
}

export function SessionList() {
  const navigate = useNavigate();
  const [rows, setRows] = useState<SessionRow[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [defaultRow, setDefaultRow] = useState<SessionRow | null>(null);
  const [current, setCurrent] = useState<string | null>(readCurrentSessionId);
  const [newTaskMarked, setNewTaskMarked] = useState(false);
  const [collapsed, setCollapsed] = useState(() => readFlag("local", STORAGE_KEYS.sessionListCollapsed));
  const [folded, setFolded] = useState<Set<string>>(new Set());
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const closeMenu = (id: string, refocus: boolean) => {
    setMenuFor((m) => (m === id ? null : m));
    if (!refocus) return;
    const buttons = listRef.current?.querySelectorAll<HTMLButtonElement>("[data-menu-for]") ?? [];
    [...buttons].find((b) => b.dataset.menuFor === id)?.focus();
  };
  const [busy, setBusy] = useState<Record<string, "pin" | "archive" | "delete" | "rename">>({});
  const [editing, setEditing] = useState<{ id: string; value: string } | null>(null);
  // The row whose rename box just closed: its title takes the focus back, not the page body.
  const [focusRow, setFocusRow] = useState<string | null>(null);
  const [notice, setNotice] = useState<{ id: number; text: string } | null>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const noticeSeq = useRef(0);
  const rowsRef = useRef<SessionRow[] | null>(null);
  rowsRef.current = rows;

  const noticeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const notify = useCallback((text: string) => {
    const id = ++noticeSeq.current;
    setNotice({ id, text });
    if (noticeTimer.current !== undefined) clearTimeout(noticeTimer.current);
    noticeTimer.current = setTimeout(() => setNotice((n) => (n?.id === id ? null : n)), SIDEBAR_NOTICE_MS);
  }, []);
  useEffect(() => () => clearTimeout(noticeTimer.current), []);
  useEffect(() => {
    if (!focusRow || editing) return;
    const row = [...(listRef.current?.querySelectorAll<HTMLElement>("[data-session-id]") ?? [])].find((el) => el.dataset.sessionId === focusRow);
    const title = row?.querySelector<HTMLElement>(".session-title");
    if (title) {
      title.focus();
      setFocusRow(null);
    }
  }, [focusRow, editing, rows]);
  const closeRename = (id: string) => {
    setEditing(null);
    setFocusRow(id);
  };

  const loadList = useSerialLoader(async (isCurrent) => {
    try {
      const r = await listSessions({ limit: LIST_LIMIT, cursor: 0, characterId: readActiveCharacterId() });
      if (!isCurrent()) return;
      if (!r.ok) {
        setRows([]);
        setError(r.error || "加载任务列表失败");
        return;
      }
      const next = keepRows(rowsOf(r.data));
      setError(null);
      setRows((prev) => (prev && rowsEqual(prev, next) ? prev : next));
    } catch {
      if (isCurrent()) {
        setRows([]);
        setError("未知错误");
      }
    } finally {
      setLoading(false);
    }
  });

  const loadDefault = useCallback(async () => {
    const r = await getDefaultSession(readActiveCharacterId());
    setDefaultRow(r.ok ? toRow(r.data) : null);
  }, []);

  // Start, character change, focus and visibility, and every change of the stored sessions.
  useEffect(() => {
    void loadList();
    void loadDefault();
    const offCharacter = onCharacterChanged(() => {
      void loadList();
      void loadDefault();
      listRef.current?.scrollTo?.({ top: 0 });
    });
    const onFocus = () => void loadList();
    const onVisible = () => document.visibilityState === "visible" && void loadList();
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    // A burst of changes (a turn saves its session a few times) is one load, 120 ms after the last.
    let changeTimer: ReturnType<typeof setTimeout> | undefined;
    const loadSoon = () => {
      if (changeTimer !== undefined) clearTimeout(changeTimer);
      changeTimer = setTimeout(() => void loadList(), LIFECYCLE_REFRESH_DELAY_MS);
    };
    const offLifecycle = onSessionLifecycle(loadSoon);
    // The back end's own changes, whoever made them (this page's turns, a relayed message, a
    // scheduled run): the list follows them rather than asking on a timer while the window idles.
    const offListChanged = onSessionListChanged(loadSoon);
    const offSession = onSessionChanged((id) => {
      setCurrent(id);
      if (id) {
        setNewTaskMarked(false);
        void loadList();
      }
    });
    return () => {
      offCharacter();
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
      offLifecycle();
      offListChanged();
      offSession();
      if (changeTimer !== undefined) clearTimeout(changeTimer);
    };
  }, [loadList, loadDefault]);

  const tree = buildTree((rows ?? []).filter((r) => r.id !== defaultRow?.id));

  const removeRows = (ids: string[]) => {
    setRows((prev) => (prev ? prev.filter((r) => !ids.includes(r.id)) : prev));
    if (editing && ids.includes(editing.id)) setEditing(null);
    if (current && ids.includes(current)) navigate(`/?new_task=${uuidV4()}`);
  };

  const setBusyFor = (id: string, what: "pin" | "archive" | "delete" | "rename" | null) =>
    setBusy((b) => {
      const next = { ...b };
      if (what) next[id] = what;
      else delete next[id];
      return next;
    });

  const togglePin = async (row: SessionRow) => {
    setMenuFor(null);
    setBusyFor(row.id, "pin");
    const r = await setSessionPinned(row.id, !row.pinned);
    setBusyFor(row.id, null);
    if (!r.ok) return notify(r.error || "更新置顶状态失败，请稍后重试");
    setRows((prev) => prev?.map((x) => (x.id === row.id ? { ...x, pinned: !row.pinned } : x)) ?? prev);
    notify(row.pinned ? `已取消置顶「${shownTitle(row)}」` : `已置顶「${shownTitle(row)}」`);
  };

  const archive = async (node: TreeNode) => {
    setMenuFor(null);
    const t = shownTitle(node.row);
    const cascade = node.descendants > 0;
    if (cascade) {
      const yes = await askConfirm({
        title: "归档会话",
        question: `确定归档会话「${t}」吗？`,
        warnings: [`该会话包含 ${node.descendants} 个分叉子会话，将一并归档。`],
        action: `归档全部 ${node.descendants + 1} 个会话`,
      });
      if (!yes) return;
    }
    setBusyFor(node.row.id, "archive");
    const r = await archiveSession(node.row.id, cascade);
    setBusyFor(node.row.id, null);
    if (!r.ok) return notify(r.error || "归档失败，请稍后重试");
    removeRows(cascade ? subtreeIds(node) : [node.row.id]);
    notify(`已归档「${t}」${cascade ? "及其所有子会话" : ""}`);
  };

  const remove = async (node: TreeNode) => {
    setMenuFor(null);
    const t = shownTitle(node.row);
    const cascade = node.descendants > 0;
    const yes = await askConfirm({
      title: "删除会话",
      question: `确定删除会话「${t}」吗？`,
      warnings: [...(cascade ? [`该会话包含 ${node.descendants} 个分叉子会话，将一并删除。`] : []), "该操作不可恢复。"],
      action: cascade ? `删除全部 ${node.descendants + 1} 个会话` : "删除",
      danger: true,
    });
    if (!yes) return;
    setBusyFor(node.row.id, "delete");
    const r = await deleteSession(node.row.id, cascade);
    setBusyFor(node.row.id, null);
    if (!r.ok) return notify(r.error || "删除失败，请稍后重试");
    removeRows(cascade ? subtreeIds(node) : [node.row.id]);
    notify(`已删除「${t}」${cascade ? "及其所有子会话" : ""}`);
  };

  const saveRename = async () => {
    if (!editing) return;
    const title = editing.value.trim();
    if (!title) return notify("会话名称不能为空");
    const id = editing.id;
    setBusyFor(id, "rename");
    const r = await renameSession(id, title);
    setBusyFor(id, null);
    if (!r.ok) return notify(r.error || "重命名失败，请稍后重试");
    setRows((prev) => prev?.map((x) => (x.id === id ? { ...x, title } : x)) ?? prev);
    closeRename(id);
    notify("会话已重命名");
  };

  const open = (id: string) => {
    setNewTaskMarked(false);
    navigate(`/?session=${encodeURIComponent(id)}&switch_token=${uuidV4()}`);
  };

  const renderNode = (node: TreeNode): React.ReactNode => {
    const row = node.row;
    const isBusy = !!busy[row.id];
    const isFolded = folded.has(row.id);
    const indent = Math.min(node.depth, MAX_INDENT_LEVELS) * 14;
    const isEditing = editing?.id === row.id;
    return (
      <div key={row.id} className="session-node">
        <div
          className={row.id === current && !newTaskMarked ? "session-row is-current" : "session-row"}
          style={{ paddingLeft: 8 + indent }}
          data-session-id={row.id}
          aria-disabled={isBusy || undefined}
        >
          {/* One fixed slot before every title, holding the fold chevron, the fork mark or nothing, so
              rows of one depth line up whatever they hold and only the depth indents. */}
          <span className="session-lead">
            {node.children.length > 0 ? (
              <button
                type="button"
                className="icon-button small"
                aria-label={isFolded ? `展开 ${node.descendants} 个子会话` : "收起子会话"}
                title={isFolded ? `展开 ${node.descendants} 个子会话` : "收起子会话"}
                onClick={() =>
                  setFolded((f) => {
                    const next = new Set(f);
                    if (next.has(row.id)) next.delete(row.id);
                    else next.add(row.id);
                    return next;
                  })
                }
              >
                {isFolded ? <ChevronRight size={12} /> : <ChevronDown size={12} />}
              </button>
            ) : node.depth > 0 ? (
              <GitFork size={12} className="fork-mark" aria-label="分叉" />
            ) : null}
          </span>
          {isEditing ? (
            <span className="session-rename">
              <input
                autoFocus
                value={editing.value}
                maxLength={RENAME_MAX}
                onChange={(e) => setEditing({ id: row.id, value: e.target.value.slice(0, RENAME_MAX) })}
                onKeyDown={(e) => {
                  if (e.key === "Escape") closeRename(row.id);
                  if (e.key === "Enter" && !e.nativeEvent.isComposing) void saveRename();
                }}
              />
              <button type="button" className="btn-link" disabled={isBusy} onClick={() => void saveRename()}>
                保存
              </button>
              <button type="button" className="btn-link" onClick={() => closeRename(row.id)}>
                取消
              </button>
            </span>
          ) : (
            <button type="button" className="session-title" disabled={isBusy} onClick={() => open(row.id)}>
              {shownTitle(row)}
              {row.unlisted_sender && (
                <span className="session-unlisted" title="此会话只能以 chat 模式继续">
                  {unlistedSenderLabel(row)}
                </span>
              )}
            </button>
          )}
          <button
            type="button"
            className="icon-button small"
            aria-label="更多操作"
            title="更多操作"
            aria-haspopup="menu"
            aria-expanded={menuFor === row.id}
            data-menu-for={row.id}
            disabled={isBusy}
            onClick={() => setMenuFor(menuFor === row.id ? null : row.id)}
          >
            <MoreHorizontal size={14} />
          </button>
          {menuFor === row.id && (
            <RowMenu onClose={(refocus) => closeMenu(row.id, refocus)}>
              <button type="button" role="menuitem" disabled={isBusy} onClick={() => void togglePin(row)}>
                {busy[row.id] === "pin" ? "处理中..." : row.pinned ? "取消置顶" : "置顶"}
              </button>
              <button
                type="button"
                role="menuitem"
                onClick={() => {
                  setMenuFor(null);
                  setEditing({ id: row.id, value: row.title ?? "" });
                }}
              >
                重命名
              </button>
              {!isDefaultSession(row.id) && (
                <>
                  <button type="button" role="menuitem" disabled={isBusy} onClick={() => void archive(node)}>
                    {busy[row.id] === "archive" ? "归档中..." : "归档"}
                  </button>
                  <button type="button" role="menuitem" disabled={isBusy} onClick={() => void remove(node)}>
                    删除
                  </button>
                </>
              )}
            </RowMenu>
          )}
        </div>
        {!isFolded && node.children.map(renderNode)}
      </div>
    );
  };

  const count = rows === null || loading ? "…" : String(tree.pinned.length + tree.others.length + tree.pinned.concat(tree.others).reduce((n, x) => n + x.descendants, 0));
  return (
    <div className="session-list" ref={listRef}>
      {defaultRow && (
        <button
          type="button"
          className={defaultRow.id === current && !newTaskMarked ? "session-default is-current" : "session-default"}
          onClick={() => open(defaultRow.id)}
        >
          {defaultRow.title?.trim() || "默认会话"}
        </button>
      )}
      <button
        type="button"
        className="btn session-new"
        onClick={() => {
          setNewTaskMarked(true);
          navigate(`/?new_task=${uuidV4()}`);
        }}
      >
        <Plus size={14} /> 新建任务
      </button>
      <button
        type="button"
        className="session-list-fold"
        aria-expanded={!collapsed}
        onClick={() => {
          writeFlag("local", STORAGE_KEYS.sessionListCollapsed, !collapsed);
          setCollapsed(!collapsed);
        }}
      >
        {collapsed ? <ChevronRight size={12} /> : <ChevronDown size={12} />} 历史会话 <span className="muted">{count}</span>
      </button>
      {!collapsed && (
        <div className="session-history">
          {newTaskMarked && <div className="session-row is-current session-placeholder">新建任务</div>}
          {rows === null && loading ? (
            <div className="muted">正在加载任务...</div>
          ) : error ? (
            <div className="session-error">{error}</div>
          ) : tree.pinned.length + tree.others.length === 0 ? (
            <div className="muted">暂无历史会话</div>
          ) : (
            <>
              {tree.pinned.length > 0 && (
                <>
                  <div className="session-group-title">
                    置顶会话 <span className="muted">{tree.pinned.length}</span>
                  </div>
                  {tree.pinned.map(renderNode)}
                  <hr className="session-divider" />
                </>
              )}
              {tree.others.map(renderNode)}
            </>
          )}
        </div>
      )}
      {notice && (
        <div className="sidebar-notice" role="status">
          {notice.text}
        </div>
      )}
    </div>
  );
}

/**
 * A row's menu: its first item takes the focus, ↑ ↓ Home End move through the items, Escape closes
 * it with the focus back on its ⋯ button, and a press anywhere outside closes it.
 */
function RowMenu({ onClose, children }: { onClose: (refocus: boolean) => void; children: React.ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const box = ref.current;
    box?.querySelector<HTMLButtonElement>('[role="menuitem"]:not(:disabled)')?.focus();
    const onDown = (e: PointerEvent | MouseEvent) => {
      const t = e.target as Node | null;
      if (!box || (t && box.contains(t))) return;
      // The ⋯ button toggles the menu itself.
      if (t instanceof Element && t.closest("[data-menu-for]") && box.parentElement?.contains(t)) return;
      close.current(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, []);
  const onKeyDown = (e: React.KeyboardEvent) => {
    const items = [...(ref.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]:not(:disabled)') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    let next = -1;
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close.current(true);
      return;
    }
    if (e.key === "ArrowDown") next = (at + 1) % items.length;
    else if (e.key === "ArrowUp") next = (at - 1 + items.length) % items.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = items.length - 1;
    else return;
    e.preventDefault();
    items[next]?.focus();
  };
  return (
    <div className="row-menu" role="menu" ref={ref} onKeyDown={onKeyDown}>
      {children}
    </div>
  );
}
