// The tests' stored sessions for the task tab, and `list_sessions` answered like the back end.
import type { SessionListItem } from "../../bridge/command_types";
import { sessionRow } from "../../test/fixtures";
import { okEnv } from "../../test/settings_rig";

/** Session `i` of a long list: completed, two messages, its id's number padded to `digits`. */
export const listedSession = (i: number, extra: Partial<SessionListItem> = {}, digits = 4) =>
  sessionRow({
    id: `s-${String(i).padStart(digits, "0")}-abcdefgh`,
    state: "completed",
    created_at: "2026-01-01T00:00:00Z",
    updated_at: "2026-01-01T00:00:00Z",
    project_path: `/p/${i}`,
    message_count: 2,
    steps: 1,
    title: `会话 ${i}`,
    source: "",
    source_label: "",
    source_chat_id: "",
    pinned: false,
    character_id: "vexalo",
    ...extra,
  });

/** Answers `list_sessions` like the back end: one page from the cursor, the limit clamped to 1..500. */
export function pagedSessions(all: SessionListItem[]) {
  return (a: Record<string, unknown> | undefined) => {
    const limit = Math.min(500, Math.max(1, Number(a?.limit ?? 80)));
    const cursor = Number(a?.cursor ?? 0);
    return okEnv(all.slice(cursor, cursor + limit));
  };
}
