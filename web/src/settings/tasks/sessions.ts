// Reading the session list for the task tab: every page of `list_sessions`, and the labels of a row.
import { listSessions } from "../../bridge/api";
import type { ApiResponse } from "../../bridge/ipc";

export interface TaskRow {
  id: string;
  state: string;
  created_at: string;
  updated_at: string;
  project_path: string;
  message_count: number;
  steps: number;
  title: string;
  source: string;
  source_label: string;
  source_chat_id: string;
  pinned: boolean;
  character_id: string;
}

/** The first page: enough rows to fill the tab, drawn while the rest is read. */
export const SESSION_PAGE_SIZE = 100;
/** The pages after the first: the most the command answers in one call. */
export const SESSION_BULK_PAGE_SIZE = 500;
/** How many of those pages are asked for at a time, so no call waits for the page before it. */
export const SESSION_PAGES_IN_FLIGHT = 3;

const str = (v: unknown) => (typeof v === "string" ? v : "");
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function readTaskRow(raw: unknown): TaskRow {
  const r = (raw ?? {}) as Record<string, unknown>;
  return {
    id: str(r.id),
    state: str(r.state),
    created_at: str(r.created_at),
    updated_at: str(r.updated_at),
    project_path: str(r.project_path),
    message_count: num(r.message_count),
    steps: num(r.steps),
    title: str(r.title),
    source: str(r.source),
    source_label: str(r.source_label),
    source_chat_id: str(r.source_chat_id),
    pinned: r.pinned === true,
    character_id: str(r.character_id),
  };
}

/** Resolves after the next frame was drawn, or after 100 ms where the page draws none (hidden). */
function afterNextFrame(): Promise<void> {
  if (typeof requestAnimationFrame !== "function") return Promise.resolve();
  return new Promise((resolve) => {
    const limit = setTimeout(resolve, 100);
    requestAnimationFrame(() => setTimeout(() => (clearTimeout(limit), resolve()), 0));
  });
}

type PageRead = { ok: true; page: unknown[] } | { ok: false; error: string | null };

async function readPage(cursor: number, limit: number): Promise<PageRead> {
  const r = await listSessions<unknown[]>({ limit, cursor });
  return r.ok ? { ok: true, page: Array.isArray(r.data) ? r.data : [] } : { ok: false, error: r.error };
}

// The first page asked for by the click that opens the tab, before the tab renders; the listing
// its mount starts takes it. Not taken by then, it is dropped after the next frame, so a later
// listing never shows an answer older than itself.
let earlyFirstPage: Promise<PageRead> | null = null;

/** Asks for the first page now, for the listing the tab is about to start. */
export function readFirstSessionPage(): void {
  const page = readPage(0, SESSION_PAGE_SIZE);
  earlyFirstPage = page;
  void afterNextFrame().then(() => {
    if (earlyFirstPage === page) earlyFirstPage = null;
  });
}

/**
 * Every stored session, read page by page with the cursor until a page comes back short: the
 * command answers at most one page per call, and the tab promises all of them. The first page is
 * small and handed to `onFirstPage` when more follow, so the tab can draw it at once; the rest are
 * read in the largest pages the command answers, a few calls at a time.
 */
export async function listAllSessions(onFirstPage?: (rows: TaskRow[]) => void): Promise<ApiResponse<TaskRow[]>> {
  const early = earlyFirstPage;
  earlyFirstPage = null;
  const first = await (early ?? readPage(0, SESSION_PAGE_SIZE));
  if (!first.ok) return { ok: false, data: null, error: first.error };
  const rows = first.page.map(readTaskRow);
  if (first.page.length < SESSION_PAGE_SIZE) return { ok: true, data: rows, error: null };
  onFirstPage?.([...rows]);
  // The rest is asked for once the first page had its frame: its answers, read and parsed on the
  // page's thread, would otherwise come before the first rows are painted.
  if (onFirstPage) await afterNextFrame();
  const second = await readPage(rows.length, SESSION_BULK_PAGE_SIZE);
  if (!second.ok) return { ok: false, data: null, error: second.error };
  for (const raw of second.page) rows.push(readTaskRow(raw));
  if (second.page.length < SESSION_BULK_PAGE_SIZE) return { ok: true, data: rows, error: null };

  // A list longer than that: the pages after, asked for in order with a few in flight; the list
  // ends at the first short page, and pages asked for past it are dropped.
  const pages: Promise<PageRead>[] = [];
  const from = rows.length;
  const ask = () => pages.push(readPage(from + pages.length * SESSION_BULK_PAGE_SIZE, SESSION_BULK_PAGE_SIZE));
  for (let i = 0; i < SESSION_PAGES_IN_FLIGHT; i++) ask();
  for (let next = 0; ; next++) {
    const r = await pages[next];
    if (!r.ok) {
      await Promise.allSettled(pages.slice(next + 1));
      return { ok: false, data: null, error: r.error };
    }
    for (const raw of r.page) rows.push(readTaskRow(raw));
    if (r.page.length < SESSION_BULK_PAGE_SIZE) {
      await Promise.allSettled(pages.slice(next + 1));
      return { ok: true, data: rows, error: null };
    }
    ask();
  }
}

export const STATE_LABELS: Record<string, string> = { active: "进行中", paused: "已暂停", completed: "已完成", crashed: "异常" };

/**
 * A row's state as shown: a stored "active" session is only 进行中 while a turn of it runs; between
 * turns it waits for the user and reads 空闲.
 */
export type ShownState = "active" | "idle" | "paused" | "completed" | "crashed" | "unknown";
export function shownState(row: Pick<TaskRow, "id" | "state">, running: ReadonlySet<string>): ShownState {
  if (row.state === "active") return running.has(row.id) ? "active" : "idle";
  return row.state in STATE_LABELS ? (row.state as ShownState) : "unknown";
}
export const SHOWN_STATE_LABELS: Record<ShownState, string> = { ...STATE_LABELS, idle: "空闲", unknown: "未知" } as Record<ShownState, string>;

export const stateLabel = (state: string) => STATE_LABELS[state] ?? "未知";

export const isRemote = (row: Pick<TaskRow, "source">) => row.source.endsWith("_remote");

export function remoteLabel(row: Pick<TaskRow, "source" | "source_label">): string {
  if (row.source_label.trim()) return row.source_label;
  if (row.source === "feishu_remote") return "远程·飞书";
  if (row.source === "dingtalk_remote") return "远程·钉钉";
  return "远程来源";
}

export const taskTitle = (row: Pick<TaskRow, "title" | "id">) => row.title || `任务 ${row.id.slice(0, 12)}`;

// A row's searched fields in lower case, made once per row object: a keystroke in the search box
// compares the query with them and lower-cases nothing else.
const searchKeys = new WeakMap<TaskRow, readonly string[]>();
function searchKey(row: TaskRow): readonly string[] {
  let key = searchKeys.get(row);
  if (!key) {
    key = [row.title, row.project_path, row.id, row.source_chat_id].map((f) => f.toLowerCase());
    searchKeys.set(row, key);
  }
  return key;
}

/** A test of whether the search text occurs in a row's title, path, id or remote chat id, any case. */
export function taskMatcher(query: string): (row: TaskRow) => boolean {
  const q = query.trim().toLowerCase();
  if (!q) return () => true;
  return (row) => searchKey(row).some((f) => f.includes(q));
}

/** Whether the search text occurs in the title, path, id or remote chat id, any case. */
export const taskMatches = (row: TaskRow, query: string): boolean => taskMatcher(query)(row);
