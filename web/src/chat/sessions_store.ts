// The chat view's sessions: one immutable snapshot of every session entry the page knows (its
// messages, cached history, queue, running turn and live panels), replaced on every change and read
// by the components through `subscribe`/`getSnapshot`, with the notice line and the fixed texts.
// Changes to an entry go through `putEntry`, so a change that alters nothing publishes nothing; the
// pure `updateMessage`/`updateSegments` edit one message of an entry, for the store and the stream
// reducer alike. The controller holds one store and hands it to the parts that change it.
import { isDesktop } from "../bridge/ipc";
import { uuidV4 } from "../shared/uuid";
import type { PetAgentConfig } from "../shared/tables";
import { WELCOME_ID } from "./ids";
import { DEFAULT_PERSONA, welcomeContent, type Persona } from "./persona";
import { emptyPanels, type ChatMessage, type HistoryEntry, type LivePanels, type RunningRequest, type Segment, type SendJob } from "./types";
import { setSessionRunning } from "../shared/running_sessions";

// ---- fixed texts, limits and delays ----

export const MAX_ATTACHMENTS = 12;
export const CHUNK_FLUSH_MS = 48;
export const USER_DONE_DELAY_MS = 300;
export const NOTICE_MS = 2200;
export const CLARIFICATION_CLOSE_MS = 600;
export const PET_CLARIFICATION_CLOSE_MS = 500;
export const DETAIL_MESSAGE_LIMIT = 200;
export const OLDER_PAGE_SIZE = 50;

export const TEXTS = {
  guidePending: "请先完成首次风险确认并配置审批模式",
  tooManyAttachments: "附件最多支持 12 个，请移除后重试",
  attachmentsOnly: "请基于我上传的附件继续处理任务",
  scheduleCreated: "定时任务已创建",
  stopped: "当前执行已停止",
  sendFailedNoReply: "发送失败，未获取到模型回复。",
  // The back end's words for a stream cut in the middle of an event: the text shown so far stays.
  streamCut: "回复可能不完整（连接中断）",
  sendFailedNoContext: "发送失败，未能补全完整上下文。",
  unknownError: "未知错误",
  contextReadFailed: "读取完整上下文失败，请稍后重试",
  sessionRemoved: "任务已被移除，无法继续发送",
  nothingToStop: "当前执行即将结束，无需停止",
  stopFailed: "停止失败，请重试",
  approveFailed: "批准失败，请重试",
  rejectFailed: "拒绝失败，请重试",
  scopeSameCommand: "已生效：本次运行内同命令将自动执行",
  scopeAllCommands: "已生效：本次运行内全部命令将自动执行",
  switchFailed: "切换任务失败，请稍后重试",
  switchedDetached: "已切换任务，原任务在后台继续执行",
  newTaskDetached: "已新建任务，原任务转入后台继续执行",
  clearedToNew: "历史任务已清空，已切到新任务",
  deletedToNew: "当前任务已删除，已切到新任务",
  archivedToNew: "当前任务已归档，已切到新任务",
  forkBadIndex: "无法在此位置分叉",
  forkNoSession: "当前没有活跃会话，无法分叉",
  forkDone: "对话已分叉，正在跳转...",
  forkFailed: "分叉失败，请稍后重试",
  modelReadFailed: "模型配置读取失败，请重试，或前往设置检查链路。",
} as const;

// ---- state ----

export interface SessionEntry {
  id: string;
  messages: ChatMessage[];
  history: HistoryEntry[] | null;
  partial: boolean;
  omittedCount: number;
  /** True once the back end knows the session (loaded from it, or a turn of it returned). */
  stored: boolean;
  parentSessionId: string | null;
  /**
   * The mark of a session a relayed sender off the owner's list wrote in ("来自未授权的飞书用户"):
   * such a session is continued as a chat only. Null or absent for every other session.
   */
  unlistedSender?: string | null;
  /** The session was opened with part of its history left out (the hint then tells when all is in). */
  everPartial: boolean;
  running: RunningRequest | null;
  panels: LivePanels;
  queue: SendJob[];
}

export interface ModelState {
  checked: boolean;
  configured: boolean;
  error: string | null;
  /** A Pro model is bound, so the chat's agent turns go to it rather than to General. */
  proBound?: boolean;
}

export interface Notice {
  id: number;
  text: string;
}

export interface ChatState {
  /** The stored session in view, or null for a new task. */
  inView: string | null;
  /** The id prepared for the new task in view. */
  pendingId: string;
  sessions: ReadonlyMap<string, SessionEntry>;
  removed: ReadonlySet<string>;
  notice: Notice | null;
  persona: Persona;
  pets: PetAgentConfig[];
  model: ModelState;
  loadingOlder: boolean;
  /** Bumped whenever the composer should take the focus. */
  focusToken: number;
  /** Bumped at each of the user's own sends: the list goes back to its bottom and sticks there. */
  sentToken: number;
}

/** What the composer holds for one session and has not sent yet. */
export interface Draft {
  text: string;
  attachments: string[];
}

export const str = (v: unknown): string => (typeof v === "string" ? v : "");
export const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

export function welcomeMessage(persona: Persona): ChatMessage {
  return { id: WELCOME_ID, role: "assistant", content: welcomeContent(persona), timestamp: Date.now(), status: "done", segments: [] };
}

export function newEntry(id: string, persona: Persona): SessionEntry {
  return {
    id,
    messages: [welcomeMessage(persona)],
    history: null,
    partial: false,
    omittedCount: 0,
    stored: false,
    parentSessionId: null,
    everPartial: false,
    running: null,
    panels: emptyPanels(),
    queue: [],
  };
}

/** The entry with one message replaced by `update`'s answer; the same entry when nothing changed. */
export function updateMessage(e: SessionEntry, id: string, update: (m: ChatMessage) => ChatMessage): SessionEntry {
  const i = e.messages.findIndex((m) => m.id === id);
  if (i < 0) return e;
  const next = update(e.messages[i]);
  if (next === e.messages[i]) return e;
  const messages = [...e.messages];
  messages[i] = next;
  return { ...e, messages };
}

/** The entry with one message's segments replaced by `update`'s answer; the same entry when nothing changed. */
export function updateSegments(e: SessionEntry, id: string, update: (s: Segment[]) => Segment[]): SessionEntry {
  return updateMessage(e, id, (m) => {
    const before = m.segments ?? [];
    const after = update(before);
    return after === before ? m : { ...m, segments: after };
  });
}

export class SessionsStore {
  private snapshot: ChatState;
  private listeners = new Set<() => void>();
  private noticeTimer: ReturnType<typeof setTimeout> | undefined;
  private noticeSeq = 0;

  constructor() {
    const pendingId = uuidV4();
    const sessions = new Map<string, SessionEntry>([[pendingId, newEntry(pendingId, DEFAULT_PERSONA)]]);
    this.snapshot = {
      inView: null,
      pendingId,
      sessions,
      removed: new Set(),
      notice: null,
      persona: DEFAULT_PERSONA,
      pets: [],
      model: { checked: false, configured: !isDesktop(), error: null },
      loadingOlder: false,
      focusToken: 0,
      sentToken: 0,
    };
  }

  // ---- store plumbing ----

  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };

  getSnapshot = (): ChatState => this.snapshot;

  /** The state now; a change goes through `set` or `putEntry`. */
  get state(): ChatState {
    return this.snapshot;
  }

  set(patch: Partial<ChatState>): void {
    this.snapshot = { ...this.snapshot, ...patch };
    if (this.held) {
      this.heldChanged = true;
      return;
    }
    for (const l of [...this.listeners]) l();
  }

  /** While held, changes go on in the state but the view is told of them only at the release. */
  private held = false;
  private heldChanged = false;

  holdRenders(): void {
    this.held = true;
  }

  releaseRenders(): void {
    if (!this.held) return;
    this.held = false;
    if (!this.heldChanged) return;
    this.heldChanged = false;
    for (const l of [...this.listeners]) l();
  }

  /** The id of the session shown: the stored one in view, else the prepared new-task id. */
  viewKey(): string {
    return this.state.inView ?? this.state.pendingId;
  }

  viewEntry(): SessionEntry {
    return this.state.sessions.get(this.viewKey()) ?? newEntry(this.viewKey(), this.state.persona);
  }

  entry(key: string): SessionEntry | undefined {
    return this.state.sessions.get(key);
  }

  putEntry(key: string, update: (e: SessionEntry) => SessionEntry): void {
    const current = this.state.sessions.get(key);
    if (!current) return;
    const next = update(current);
    if (next === current) return;
    const sessions = new Map(this.state.sessions);
    sessions.set(key, next);
    this.set({ sessions });
    if (!!current.running !== !!next.running) setSessionRunning(key, !!next.running);
  }

  ensureEntry(key: string): SessionEntry {
    let e = this.state.sessions.get(key);
    if (!e) {
      e = newEntry(key, this.state.persona);
      const sessions = new Map(this.state.sessions);
      sessions.set(key, e);
      this.set({ sessions });
    }
    return e;
  }

  setMessageSegments(key: string, id: string, segments: Segment[]): void {
    this.putEntry(key, (e) => updateSegments(e, id, () => segments));
  }

  notify(text: string): void {
    if (this.noticeTimer !== undefined) clearTimeout(this.noticeTimer);
    const notice = { id: ++this.noticeSeq, text };
    this.set({ notice });
    this.noticeTimer = setTimeout(() => {
      if (this.state.notice?.id === notice.id) this.set({ notice: null });
    }, NOTICE_MS);
  }

  focusComposer(): void {
    this.set({ focusToken: this.state.focusToken + 1 });
  }

  // The composer's unsent text and attachments per session; kept out of the state, since a key
  // typed changes nothing another component draws.
  private drafts = new Map<string, Draft>();

  draft(key: string): Draft | undefined {
    return this.drafts.get(key);
  }

  keepDraft(key: string, draft: Draft): void {
    if (!draft.text && draft.attachments.length === 0) this.drafts.delete(key);
    else this.drafts.set(key, draft);
  }

  /** A session that changes its id keeps its draft; a removed one drops it. */
  moveDraft(from: string, to: string | null): void {
    const d = this.drafts.get(from);
    this.drafts.delete(from);
    if (d && to) this.drafts.set(to, d);
  }

  isRemoved(key: string): boolean {
    return this.state.removed.has(key);
  }
}
