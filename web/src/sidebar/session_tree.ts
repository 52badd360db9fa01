// The session list of the sidebar as data: which rows are kept, when two lists are equal, and the
// tree of forks with pinned roots first.
import type { SessionListItem } from "../bridge/command_types";

/**
 * A row of the session list as the sidebar keeps it: the back end's row, its fork fields left out,
 * with the two that are left out when unset always present (null and false).
 */
export type SessionRow = Omit<SessionListItem, "parent_session_id" | "unlisted_sender" | "fork_at_message_index" | "child_session_ids"> & {
  parent_session_id: string | null;
  /** Set on a session an unlisted relay sender wrote in. */
  unlisted_sender: boolean;
};

export const LIST_LIMIT = 96;
export const UNPINNED_KEEP = 24;

const text = (v: unknown): string | null => (typeof v === "string" ? v : null);
const int = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function toRow(raw: unknown): SessionRow | null {
  if (!raw || typeof raw !== "object") return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.id !== "string" || !r.id) return null;
  return {
    id: r.id,
    state: text(r.state) ?? "",
    created_at: text(r.created_at),
    updated_at: text(r.updated_at),
    project_path: text(r.project_path),
    message_count: int(r.message_count),
    steps: int(r.steps),
    title: text(r.title),
    source: text(r.source),
    source_label: text(r.source_label),
    source_platform: text(r.source_platform),
    source_chat_id: text(r.source_chat_id),
    pinned: r.pinned === true,
    character_id: text(r.character_id),
    parent_session_id: text(r.parent_session_id),
    unlisted_sender: r.unlisted_sender === true,
  };
}

/** The rows of a `list_sessions` answer, whether it is a bare list or an object holding one. */
export function rowsOf(data: unknown): SessionRow[] {
  const list = Array.isArray(data)
    ? data
    : data && typeof data === "object"
      ? ((data as Record<string, unknown>).sessions ?? (data as Record<string, unknown>).items ?? [])
      : [];
  return (Array.isArray(list) ? list : []).map(toRow).filter((r): r is SessionRow => r !== null);
}

/** All pinned rows, and of the others the first max(0, 24 − pinned) in the order received. */
export function keepRows(rows: readonly SessionRow[]): SessionRow[] {
  const pinned = rows.filter((r) => r.pinned).length;
  let room = Math.max(0, UNPINNED_KEEP - pinned);
  return rows.filter((r) => {
    if (r.pinned) return true;
    if (room <= 0) return false;
    room--;
    return true;
  });
}

const FIELDS: (keyof SessionRow)[] = [
  "id",
  "state",
  "created_at",
  "updated_at",
  "project_path",
  "message_count",
  "steps",
  "title",
  "source",
  "source_label",
  "source_platform",
  "source_chat_id",
  "pinned",
  "character_id",
  "parent_session_id",
  "unlisted_sender",
];

export function rowsEqual(a: readonly SessionRow[], b: readonly SessionRow[]): boolean {
  if (a.length !== b.length) return false;
  return a.every((r, i) => FIELDS.every((f) => (r[f] ?? null) === (b[i][f] ?? null)));
}

export function shownTitle(row: { id: string; title?: string | null }): string {
  const t = row.title?.trim();
  return t ? t : `任务 ${Array.from(row.id).slice(0, 12).join("")}`;
}

export interface TreeNode {
  row: SessionRow;
  children: TreeNode[];
  /** The number of all descendants. */
  descendants: number;
  depth: number;
}

export const MAX_INDENT_LEVELS = 6;

export function buildTree(rows: readonly SessionRow[]): { pinned: TreeNode[]; others: TreeNode[]; byId: Map<string, TreeNode> } {
  const ids = new Set(rows.map((r) => r.id));
  const byId = new Map<string, TreeNode>();
  for (const row of rows) byId.set(row.id, { row, children: [], descendants: 0, depth: 0 });
  const roots: TreeNode[] = [];
  for (const row of rows) {
    const node = byId.get(row.id)!;
    const parent = row.parent_session_id && row.parent_session_id !== row.id && ids.has(row.parent_session_id) ? byId.get(row.parent_session_id)! : null;
    if (parent) parent.children.push(node);
    else roots.push(node);
  }
  // A cycle of parents would leave rows unreachable; such rows become roots.
  const seen = new Set<string>();
  const walk = (n: TreeNode, depth: number): number => {
    seen.add(n.row.id);
    n.depth = depth;
    n.children = n.children.filter((c) => !seen.has(c.row.id));
    let total = 0;
    for (const c of n.children) total += 1 + walk(c, depth + 1);
    n.descendants = total;
    return total;
  };
  for (const r of roots) walk(r, 0);
  for (const row of rows) {
    if (!seen.has(row.id)) {
      const n = byId.get(row.id)!;
      roots.push(n);
      walk(n, 0);
    }
  }
  return { pinned: roots.filter((n) => n.row.pinned), others: roots.filter((n) => !n.row.pinned), byId };
}

/** The ids of a node and all its descendants. */
export function subtreeIds(node: TreeNode): string[] {
  return [node.row.id, ...node.children.flatMap(subtreeIds)];
}
