// The state of the chat view and everything that changes it: sessions and their caches, the send
// queues, running turns with their "chat-stream-" events, approvals, clarifications, stopping,
// session switching, older history and the reaction to sessions removed elsewhere.
//
// The state is one immutable snapshot replaced on every change, read by the components through
// `subscribe`/`getSnapshot`. Turns of sessions not in view keep updating their own entries, so a
// session shows its turn as it went on when the user comes back.
import {
  approveToolCall,
  cancelChatAssistantStream,
  getSessionDetail,
  getSessionMessagesPage,
  rejectToolCall,
  respondToClarification,
  respondToPetClarification,
  forkSession,
  type ApprovalScope,
} from "../shell/commands";
import {
  emitSessionLifecycle,
  onCharacterChanged,
  onSessionLifecycle,
  readActiveCharacterId,
  storeCurrentSessionId,
  type SessionLifecycleDetail,
} from "../shell/events";
import { invoke, isDesktop, listen, REQUEST_FAILED_TEXT, type ApiResponse } from "../shell/ipc";
import { uuidV4 } from "../shell/uuid";
import { normalizePets, type PetAgentConfig } from "../shared/tables";
import {
  bubbleText,
  convertStoredMessages,
  historyFromDetail,
  historyFromView,
  historyText,
  isScheduleCommand,
  scheduleCreatedText,
  scheduleFailedText,
  SCHEDULE_DESKTOP_ONLY,
  type SessionDetail,
  type StoredMessage,
} from "./history";
import { messageId, requestId as makeRequestId, WELCOME_ID } from "./ids";
import { codePointCount } from "./markdown";
import { DEFAULT_PERSONA, personaTexts, welcomeContent, type Persona } from "./persona";
import { dispatchToPets } from "./pets";
import { appendText, cancelOpenToolCalls, findToolCall, segmentsText, upsertToolCall, type ToolCallPatch } from "./segments";
import {
  emptyPanels,
  type ChatMessage,
  type HistoryEntry,
  type LivePanels,
  type PetSubTool,
  type RequestStage,
  type RunningRequest,
  type Segment,
  type SendJob,
  type TodoItem,
} from "./types";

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
}

export interface ChatAssistantResponse {
  reply?: string | null;
  session_id?: string | null;
  model?: string | null;
  cancelled?: boolean;
  usage_prompt_tokens?: number | null;
  usage_completion_tokens?: number | null;
}

export const STREAM_EVENTS = [
  "chat-stream-chunk",
  "chat-stream-done",
  "chat-stream-error",
  "chat-stream-tool-call",
  "chat-stream-tool-pending",
  "chat-stream-tool-result",
  "chat-stream-tool-rejected",
  "chat-stream-todos-update",
  "chat-stream-clarification",
  "chat-stream-pet-clarification",
  "chat-stream-pet-tool-call",
  "chat-stream-pet-tool-result",
] as const;

interface Turn {
  sessionKey: string;
  requestId: string;
  assistantMsgId: string;
  userMessageId: string;
  buffer: string;
  timer: ReturnType<typeof setTimeout> | undefined;
  errorArrived: boolean;
  startedAt: number;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

export function welcomeMessage(persona: Persona): ChatMessage {
  return { id: WELCOME_ID, role: "assistant", content: welcomeContent(persona), timestamp: Date.now(), status: "done", segments: [] };
}

function newEntry(id: string, persona: Persona): SessionEntry {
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

/** Blocks sending for a turn error that says no model is configured or the configuration failed. */
function modelBlockOf(error: string): { block: boolean; text: string | null } {
  if (error.includes("加载活动配置失败") || error.includes("读取模型配置失败")) return { block: true, text: error };
  if (error.includes("未配置模型") || /general/i.test(error)) return { block: true, text: null };
  return { block: false, text: null };
}

export class ChatController {
  private state: ChatState;
  private listeners = new Set<() => void>();
  private turns = new Map<string, Turn>();
  private draining = new Set<string>();
  private noticeTimer: ReturnType<typeof setTimeout> | undefined;
  private noticeSeq = 0;
  private showToken = 0;
  /** True while the first-entry guide still waits for the user. */
  guidePending = false;

  constructor() {
    const pendingId = uuidV4();
    const sessions = new Map<string, SessionEntry>([[pendingId, newEntry(pendingId, DEFAULT_PERSONA)]]);
    this.state = {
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
    };
  }

  // ---- store plumbing ----

  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };

  getSnapshot = (): ChatState => this.state;

  private set(patch: Partial<ChatState>): void {
    this.state = { ...this.state, ...patch };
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

  private putEntry(key: string, update: (e: SessionEntry) => SessionEntry): void {
    const current = this.state.sessions.get(key);
    if (!current) return;
    const next = update(current);
    if (next === current) return;
    const sessions = new Map(this.state.sessions);
    sessions.set(key, next);
    this.set({ sessions });
  }

  private ensureEntry(key: string): SessionEntry {
    let e = this.state.sessions.get(key);
    if (!e) {
      e = newEntry(key, this.state.persona);
      const sessions = new Map(this.state.sessions);
      sessions.set(key, e);
      this.set({ sessions });
    }
    return e;
  }

  private updateMessage(key: string, id: string, update: (m: ChatMessage) => ChatMessage): void {
    this.putEntry(key, (e) => {
      const i = e.messages.findIndex((m) => m.id === id);
      if (i < 0) return e;
      const next = update(e.messages[i]);
      if (next === e.messages[i]) return e;
      const messages = [...e.messages];
      messages[i] = next;
      return { ...e, messages };
    });
  }

  private updateSegments(key: string, id: string, update: (s: Segment[]) => Segment[]): void {
    this.updateMessage(key, id, (m) => {
      const before = m.segments ?? [];
      const after = update(before);
      return after === before ? m : { ...m, segments: after };
    });
  }

  setMessageSegments(key: string, id: string, segments: Segment[]): void {
    this.updateSegments(key, id, () => segments);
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

  isRemoved(key: string): boolean {
    return this.state.removed.has(key);
  }

  // ---- persona, pets and the model check ----

  async loadPersona(): Promise<void> {
    const characterId = readActiveCharacterId();
    const [global, character] = await Promise.all([
      invoke<Record<string, unknown>>("get_global_config"),
      invoke<Record<string, unknown>>("get_character_cmd", { characterId }),
    ]);
    let { preset, prompt, name } = this.state.persona;
    let pets = this.state.pets;
    if (global.ok && global.data) {
      const g = (global.data.general ?? global.data) as Record<string, unknown>;
      const agent = (global.data.agent ?? global.data) as Record<string, unknown>;
      preset = str(agent.persona_preset ?? g.persona_preset) || "office_partner";
      prompt = str(agent.persona_prompt ?? g.persona_prompt);
      pets = normalizePets(agent.pet_agents ?? g.pet_agents);
    }
    if (character.ok && character.data) {
      const c = character.data;
      name = str(c.name).trim() || name;
      if (c.use_persona_preset === true && str(c.persona_preset).trim()) {
        preset = str(c.persona_preset).trim();
        prompt = str(c.persona_prompt);
      }
    }
    const persona = { preset, prompt, name };
    this.set({ persona, pets });
    // A view that shows only its welcome message takes the new wording.
    const key = this.viewKey();
    this.putEntry(key, (e) =>
      e.messages.length === 1 && e.messages[0].id === WELCOME_ID ? { ...e, messages: [welcomeMessage(persona)] } : e,
    );
  }

  async checkModel(): Promise<void> {
    if (!isDesktop()) {
      this.set({ model: { checked: true, configured: true, error: null } });
      return;
    }
    const r = await invoke<{ general?: { is_configured?: boolean } }>("get_active_config");
    if (!r.ok) {
      this.set({ model: { checked: true, configured: false, error: r.error || TEXTS.modelReadFailed } });
      return;
    }
    this.set({ model: { checked: true, configured: r.data?.general?.is_configured === true, error: null } });
  }

  // ---- sending ----

  /**
   * Sends what the composer holds. Returns true when the composer should be cleared.
   */
  async send(text: string, attachments: readonly string[], planMode: boolean): Promise<boolean> {
    if (this.guidePending) {
      this.notify(TEXTS.guidePending);
      return false;
    }
    if (!this.state.model.configured) {
      this.notify(personaTexts(this.state.persona.preset, this.state.persona.name).sendRefusedNoModel);
      return false;
    }
    const key = this.viewKey();
    if (this.state.inView === null) {
      this.set({ inView: key });
      storeCurrentSessionId(key);
    }
    this.ensureEntry(key);
    const trimmed = text.trim();

    if (attachments.length === 0 && isScheduleCommand(trimmed)) {
      await this.createScheduledTask(key, trimmed);
      return true;
    }
    if (!trimmed && attachments.length === 0) return false;
    if (attachments.length > MAX_ATTACHMENTS) {
      this.notify(TEXTS.tooManyAttachments);
      return false;
    }
    const content = trimmed || TEXTS.attachmentsOnly;
    const user: ChatMessage = {
      id: messageId("user"),
      role: "user",
      content: bubbleText(content, attachments),
      rawContent: text,
      historyContent: historyText(content, attachments),
      timestamp: Date.now(),
      status: "queued",
    };
    const job: SendJob = {
      id: uuidV4(),
      sessionId: key,
      userMessageId: user.id,
      userDisplayContent: user.content,
      userRawContent: text,
      content,
      attachments: [...attachments],
      queuedAt: Date.now(),
    };
    this.planModes.set(job.id, planMode);
    this.putEntry(key, (e) => ({ ...e, messages: [...e.messages, user], queue: [...e.queue, job] }));
    void this.drain(key);
    return true;
  }

  private planModes = new Map<string, boolean>();

  private async createScheduledTask(key: string, text: string): Promise<void> {
    const user: ChatMessage = {
      id: messageId("user"),
      role: "user",
      content: text,
      rawContent: text,
      historyContent: text,
      timestamp: Date.now(),
      status: "done",
    };
    let reply: string;
    let created = false;
    if (!isDesktop()) {
      reply = scheduleFailedText(SCHEDULE_DESKTOP_ONLY);
    } else {
      const r = await invoke<Record<string, unknown>>("create_scheduled_task_from_text_cmd", { text });
      created = r.ok;
      reply = r.ok ? scheduleCreatedText(r.data) : scheduleFailedText(r.error || REQUEST_FAILED_TEXT);
    }
    const assistant: ChatMessage = {
      id: messageId("assistant"),
      role: "assistant",
      content: reply,
      timestamp: Date.now(),
      status: "done",
      segments: appendText([], reply),
      outputCharCount: codePointCount(reply),
    };
    this.putEntry(key, (e) => ({
      ...e,
      messages: [...e.messages, user, assistant],
      history: e.history
        ? [...e.history, { role: "user", content: text }, { role: "assistant", content: reply }]
        : e.history,
    }));
    if (created) this.notify(TEXTS.scheduleCreated);
  }

  /** Runs the session's queued jobs one at a time, in order. */
  private async drain(key: string): Promise<void> {
    if (this.draining.has(key)) return;
    this.draining.add(key);
    try {
      for (;;) {
        if (this.isRemoved(key)) return;
        const e = this.state.sessions.get(key);
        const job = e?.queue[0];
        if (!e || !job) return;
        this.putEntry(key, (x) => ({ ...x, queue: x.queue.slice(1) }));
        await this.runTurn(key, job);
      }
    } finally {
      this.draining.delete(key);
    }
  }

  private async obtainHistory(key: string, job: SendJob): Promise<{ history: HistoryEntry[] } | { error: string }> {
    if (this.isRemoved(key)) return { error: TEXTS.sessionRemoved };
    if (job.retryPayload && !job.retryPayload.refetchHistory && job.retryPayload.history) {
      return { history: job.retryPayload.history };
    }
    const e = this.state.sessions.get(key);
    if (!e) return { error: TEXTS.sessionRemoved };
    if (e.history) return { history: e.history };
    const fromView = historyFromView(e.messages.filter((m) => m.id !== job.userMessageId));
    if (!e.partial) return { history: fromView };
    const r = await getSessionDetail<SessionDetail>(key);
    if (this.isRemoved(key)) return { error: TEXTS.sessionRemoved };
    if (r.ok && r.data) {
      const history = historyFromDetail(r.data);
      this.putEntry(key, (x) => ({ ...x, history }));
      return { history };
    }
    if (fromView.length > 0) return { history: fromView };
    return { error: r.error || TEXTS.contextReadFailed };
  }

  private async runTurn(key: string, job: SendJob): Promise<void> {
    const obtained = await this.obtainHistory(key, job);
    if (this.isRemoved(key)) return;
    if ("error" in obtained) {
      const failed: ChatMessage = {
        id: messageId("assistant"),
        role: "assistant",
        content: TEXTS.sendFailedNoContext,
        timestamp: Date.now(),
        status: "error",
        segments: [],
        errorDetail: obtained.error,
        retryPayload: {
          ...job,
          retryPayload: {
            content: job.content,
            attachments: job.attachments,
            history: null,
            sessionId: key,
            rawContent: job.userRawContent,
            refetchHistory: true,
          },
        },
      };
      this.updateMessage(key, job.userMessageId, (m) => ({ ...m, status: "done" }));
      this.putEntry(key, (e) => ({ ...e, messages: [...e.messages, failed] }));
      this.notify(`发送失败：${obtained.error}`);
      return;
    }
    const history = obtained.history;
    if (job.attachments.length > MAX_ATTACHMENTS) {
      this.notify(TEXTS.tooManyAttachments);
      return;
    }
    if (!job.content && job.attachments.length === 0) return;

    const reqId = makeRequestId();
    const assistant: ChatMessage = {
      id: messageId("assistant"),
      role: "assistant",
      content: "",
      timestamp: Date.now(),
      status: "sending",
      segments: [],
      inputCharCount: codePointCount(job.content),
    };
    this.putEntry(key, (e) => ({
      ...e,
      panels: emptyPanels(),
      messages: [...e.messages.map((m) => (m.id === job.userMessageId ? { ...m, status: "sending" as const } : m)), assistant],
      running: { requestId: reqId, assistantMsgId: assistant.id, requestStage: "waiting", isStopping: false },
    }));
    const userId = job.userMessageId;
    setTimeout(() => {
      const k = this.turns.get(reqId)?.sessionKey ?? key;
      this.updateMessage(k, userId, (m) => (m.status === "sending" ? { ...m, status: "done" } : m));
    }, USER_DONE_DELAY_MS);

    let content = job.content;
    const dispatch = dispatchToPets(job.content, this.state.pets);
    if (dispatch) {
      content = dispatch.content;
      this.notify(dispatch.notice);
    }

    const turn: Turn = {
      sessionKey: key,
      requestId: reqId,
      assistantMsgId: assistant.id,
      userMessageId: userId,
      buffer: "",
      timer: undefined,
      errorArrived: false,
      startedAt: Date.now(),
    };
    this.turns.set(reqId, turn);

    const req: Record<string, unknown> = {
      content,
      mode: "agent",
      attachments: job.attachments,
      session_id: key,
      request_id: reqId,
      history,
      character_id: readActiveCharacterId(),
    };
    if (this.planModes.get(job.id)) req.plan_mode = true;
    this.planModes.delete(job.id);

    const unlisten = STREAM_EVENTS.map((name) =>
      listen<Record<string, unknown>>(name, (payload) => this.onStreamEvent(turn, name, payload)),
    );
    let r: ApiResponse<ChatAssistantResponse>;
    try {
      r = await invoke<ChatAssistantResponse>("chat_assistant_stream", { req });
    } finally {
      for (const off of unlisten) off();
    }
    this.finishTurn(turn, job, history, r);
  }

  private retryJob(job: SendJob, history: HistoryEntry[], key: string): SendJob {
    return {
      ...job,
      retryPayload: {
        content: job.content,
        attachments: job.attachments,
        history,
        sessionId: key,
        rawContent: job.userRawContent,
        refetchHistory: false,
      },
    };
  }

  private failTurn(turn: Turn, detail: string, job?: SendJob, history?: HistoryEntry[]): void {
    const key = turn.sessionKey;
    this.updateMessage(key, turn.assistantMsgId, (m) => ({
      ...m,
      status: "error",
      content: TEXTS.sendFailedNoReply,
      errorDetail: detail,
      generationDurationSec: (Date.now() - turn.startedAt) / 1000,
      retryPayload: job && history ? this.retryJob(job, history, key) : m.retryPayload,
    }));
    const block = modelBlockOf(detail);
    if (block.block) this.set({ model: { checked: true, configured: false, error: block.text } });
  }

  private finishTurn(turn: Turn, job: SendJob, history: HistoryEntry[], r: ApiResponse<ChatAssistantResponse>): void {
    this.flush(turn);
    this.turns.delete(turn.requestId);
    const key = turn.sessionKey;
    if (this.isRemoved(key)) return;
    const data = r.data;
    const msg = this.state.sessions.get(key)?.messages.find((m) => m.id === turn.assistantMsgId);
    if (r.ok && data) {
      if (data.cancelled === true) {
        this.notify(TEXTS.stopped);
        this.updateSegments(key, turn.assistantMsgId, cancelOpenToolCalls);
      }
      const streamed = segmentsText(msg?.segments);
      const reply = typeof data.reply === "string" ? data.reply : "";
      const finalText = reply || streamed;
      if (reply && reply.startsWith(streamed) && reply.length > streamed.length) {
        this.updateSegments(key, turn.assistantMsgId, (s) => appendText(s, reply.slice(streamed.length)));
      }
      if (!finalText) {
        this.failTurn(turn, TEXTS.unknownError, job, history);
      } else {
        this.updateMessage(key, turn.assistantMsgId, (m) => ({
          ...m,
          status: "done",
          content: finalText,
          modelName: str(data.model) || m.modelName,
          usagePromptTokens: num(data.usage_prompt_tokens) ?? m.usagePromptTokens,
          usageCompletionTokens: num(data.usage_completion_tokens) ?? m.usageCompletionTokens,
          outputCharCount: codePointCount(finalText),
          generationDurationSec: m.generationDurationSec ?? (Date.now() - turn.startedAt) / 1000,
        }));
        const userEntry = this.state.sessions.get(key)?.messages.find((m) => m.id === turn.userMessageId);
        const pair: HistoryEntry[] = [
          { role: "user", content: userEntry?.historyContent ?? historyText(job.content, job.attachments) },
          { role: "assistant", content: finalText },
        ];
        this.putEntry(key, (e) => ({ ...e, history: [...(e.history ?? history), ...pair] }));
      }
    } else if (!turn.errorArrived || data) {
      const detail = r.ok ? TEXTS.unknownError : r.error || str(data?.reply) || (data ? TEXTS.unknownError : REQUEST_FAILED_TEXT);
      this.failTurn(turn, detail, job, history);
    } else {
      this.updateMessage(key, turn.assistantMsgId, (m) => (m.retryPayload ? m : { ...m, retryPayload: this.retryJob(job, history, key) }));
    }
    this.putEntry(key, (e) => ({ ...e, running: null, panels: emptyPanels() }));
    const returned = str(data?.session_id).trim();
    let finalKey = key;
    if (returned && returned !== key) finalKey = this.rekey(key, returned);
    this.putEntry(finalKey, (e) => (e.stored ? e : { ...e, stored: true }));
  }

  /** A new task learns its real id from its first turn; the entry and the view follow it. */
  private rekey(from: string, to: string): string {
    const e = this.state.sessions.get(from);
    if (!e) return to;
    const sessions = new Map(this.state.sessions);
    sessions.delete(from);
    sessions.set(to, { ...e, id: to, queue: e.queue.map((j) => ({ ...j, sessionId: to })) });
    for (const t of this.turns.values()) if (t.sessionKey === from) t.sessionKey = to;
    const wasInView = this.state.inView === from;
    this.set({ sessions, inView: wasInView ? to : this.state.inView });
    if (wasInView) storeCurrentSessionId(to);
    return to;
  }

  // ---- stream events ----

  private flush(turn: Turn): void {
    if (turn.timer !== undefined) {
      clearTimeout(turn.timer);
      turn.timer = undefined;
    }
    if (!turn.buffer) return;
    const text = turn.buffer;
    turn.buffer = "";
    this.updateMessage(turn.sessionKey, turn.assistantMsgId, (m) => ({
      ...m,
      content: m.content + text,
      segments: appendText(m.segments ?? [], text),
    }));
  }

  private setStage(turn: Turn, stage: RequestStage): void {
    this.putEntry(turn.sessionKey, (e) => {
      const running = e.running;
      if (!running || running.requestId !== turn.requestId || running.isStopping || running.requestStage === stage) return e;
      return { ...e, running: { ...running, requestStage: stage } };
    });
  }

  private setPanels(turn: Turn, update: (p: LivePanels) => LivePanels): void {
    this.putEntry(turn.sessionKey, (e) => {
      if (e.running?.requestId !== turn.requestId) return e;
      return { ...e, panels: update(e.panels) };
    });
  }

  private patchTool(turn: Turn, callId: string, patch: ToolCallPatch): void {
    this.updateSegments(turn.sessionKey, turn.assistantMsgId, (s) => upsertToolCall(s, turn.requestId, callId, patch));
  }

  private onStreamEvent(turn: Turn, name: string, p: Record<string, unknown>): void {
    if (!p || p.request_id !== turn.requestId || !this.turns.has(turn.requestId)) return;
    if (this.isRemoved(turn.sessionKey)) return;
    const callId = str(p.call_id);
    switch (name) {
      case "chat-stream-chunk": {
        this.setStage(turn, "streaming");
        const chunk = str(p.chunk);
        if (!chunk) return;
        turn.buffer += chunk;
        if (turn.timer === undefined) turn.timer = setTimeout(() => this.flush(turn), CHUNK_FLUSH_MS);
        return;
      }
      case "chat-stream-done":
        this.flush(turn);
        this.updateMessage(turn.sessionKey, turn.assistantMsgId, (m) => ({
          ...m,
          status: m.status === "error" ? m.status : "done",
          generationDurationSec: (Date.now() - turn.startedAt) / 1000,
          outputCharCount: codePointCount(m.content),
        }));
        return;
      case "chat-stream-error":
        this.flush(turn);
        turn.errorArrived = true;
        this.failTurn(turn, str(p.error) || TEXTS.unknownError);
        return;
      case "chat-stream-tool-call": {
        this.flush(turn);
        this.setStage(turn, "tool");
        const requires = p.requires_approval === true;
        this.patchTool(turn, callId, {
          name: str(p.name),
          arguments: typeof p.arguments === "string" ? p.arguments : p.arguments ? JSON.stringify(p.arguments) : null,
          requiresApproval: requires,
          ...(typeof p.approval_reason === "string" ? { approvalReason: p.approval_reason } : {}),
          status: requires ? "pending" : "executing",
          collapsed: false,
        });
        return;
      }
      case "chat-stream-tool-pending":
        this.flush(turn);
        this.setStage(turn, "tool");
        this.patchTool(turn, callId, { status: "pending", requiresApproval: true });
        return;
      case "chat-stream-tool-result":
        this.flush(turn);
        this.setStage(turn, "tool");
        this.patchTool(turn, callId, {
          name: str(p.name),
          status: "done",
          collapsed: true,
          result: { success: p.success === true, output: str(p.output), error: typeof p.error === "string" ? p.error : null },
        });
        return;
      case "chat-stream-tool-rejected": {
        this.flush(turn);
        this.setStage(turn, "tool");
        const reason = p.reason === "timeout" ? "timeout" : p.reason === "cancelled" ? "cancelled" : "user_rejected";
        const secs = num(p.timeout_secs);
        this.patchTool(turn, callId, {
          status: "rejected",
          rejectedReason: reason,
          rejectedTimeoutSecs: reason === "timeout" && secs !== undefined && secs > 0 ? Math.round(secs) : undefined,
        });
        return;
      }
      case "chat-stream-todos-update": {
        const todos: TodoItem[] = Array.isArray(p.todos)
          ? p.todos
              .filter((t): t is Record<string, unknown> => !!t && typeof t === "object")
              .map((t) => ({ id: str(t.id), content: str(t.content), status: str(t.status) }))
          : [];
        this.setPanels(turn, (panels) => ({ ...panels, todos }));
        return;
      }
      case "chat-stream-clarification":
        this.setStage(turn, "tool");
        this.setPanels(turn, (panels) => ({
          ...panels,
          clarification: {
            requestId: turn.requestId,
            callId,
            question: str(p.question),
            clarificationType: str(p.clarification_type),
            context: str(p.context),
            options: Array.isArray(p.options) ? p.options.map((o) => (typeof o === "string" ? o : JSON.stringify(o))) : [],
          },
        }));
        return;
      case "chat-stream-pet-clarification":
        this.setPanels(turn, (panels) => ({
          ...panels,
          petClarifications: {
            ...panels.petClarifications,
            [callId]: { requestId: turn.requestId, callId, petId: str(p.pet_id), petName: str(p.pet_name), question: str(p.question) },
          },
        }));
        return;
      case "chat-stream-pet-tool-call": {
        const tool: PetSubTool = {
          toolCallId: str(p.tool_call_id),
          toolName: str(p.tool_name),
          toolArguments: typeof p.tool_arguments === "string" ? p.tool_arguments : JSON.stringify(p.tool_arguments ?? {}),
          status: "executing",
        };
        this.setPanels(turn, (panels) => ({
          ...panels,
          petTools: { ...panels.petTools, [callId]: [...(panels.petTools[callId] ?? []), tool] },
        }));
        return;
      }
      case "chat-stream-pet-tool-result": {
        const toolCallId = str(p.tool_call_id);
        this.setPanels(turn, (panels) => {
          const list = panels.petTools[callId];
          if (!list || !list.some((t) => t.toolCallId === toolCallId)) return panels;
          const next = list.map((t) =>
            t.toolCallId === toolCallId
              ? { ...t, status: "done" as const, success: p.success === true, output: str(p.output), error: typeof p.error === "string" ? p.error : null }
              : t,
          );
          return { ...panels, petTools: { ...panels.petTools, [callId]: next } };
        });
        return;
      }
    }
  }

  // ---- approvals, clarifications, stop ----

  private sessionOfRequest(requestId: string): string | null {
    const turn = this.turns.get(requestId);
    if (turn) return turn.sessionKey;
    for (const [k, e] of this.state.sessions) {
      if (e.messages.some((m) => m.segments?.some((s) => s.type === "tool-call" && s.toolCall.requestId === requestId))) return k;
    }
    return null;
  }

  private patchStoredTool(requestId: string, callId: string, patch: ToolCallPatch): void {
    const key = this.sessionOfRequest(requestId);
    if (!key) return;
    const e = this.state.sessions.get(key);
    const msg = e?.messages.find((m) => findToolCall(m.segments, requestId, callId));
    if (!msg) return;
    this.updateSegments(key, msg.id, (s) => upsertToolCall(s, requestId, callId, patch));
  }

  private static isExpired(error: string | null): boolean {
    const e = error ?? "";
    return e.includes("不在待审批列表") || e.includes("已过期") || /expired/i.test(e);
  }

  async approve(requestId: string, callId: string, scope: ApprovalScope = "once"): Promise<void> {
    const r = await approveToolCall(requestId, callId, scope);
    if (r.ok) {
      this.patchStoredTool(requestId, callId, { status: "executing" });
      if (scope === "run_same_command") this.notify(TEXTS.scopeSameCommand);
      else if (scope === "run_all_commands") this.notify(TEXTS.scopeAllCommands);
    } else if (ChatController.isExpired(r.error)) {
      this.patchStoredTool(requestId, callId, { status: "rejected", rejectedReason: "timeout" });
    } else {
      this.notify(r.error ? `批准失败：${r.error}` : TEXTS.approveFailed);
    }
  }

  async reject(requestId: string, callId: string): Promise<void> {
    const r = await rejectToolCall(requestId, callId);
    if (r.ok) {
      this.patchStoredTool(requestId, callId, { status: "rejected", rejectedReason: "user_rejected" });
    } else if (ChatController.isExpired(r.error)) {
      this.patchStoredTool(requestId, callId, { status: "rejected", rejectedReason: "timeout" });
    } else {
      this.notify(r.error ? `拒绝失败：${r.error}` : TEXTS.rejectFailed);
    }
  }

  private findPanelsOwner(requestId: string): string | null {
    for (const [k, e] of this.state.sessions) if (e.running?.requestId === requestId) return k;
    return null;
  }

  /** True when the answer was accepted. */
  async answerClarification(requestId: string, callId: string, response: string): Promise<boolean> {
    const answer = response.trim();
    if (!answer) return false;
    const r = await respondToClarification(requestId, callId, answer);
    if (!r.ok) {
      if (r.error) this.notify(r.error);
      return false;
    }
    const key = this.findPanelsOwner(requestId);
    if (!key) return true;
    const matches = (e: SessionEntry) => e.panels.clarification?.callId === callId && e.panels.clarification.requestId === requestId;
    this.putEntry(key, (e) => (matches(e) ? { ...e, panels: { ...e.panels, clarification: { ...e.panels.clarification!, answered: answer } } } : e));
    setTimeout(() => this.putEntry(key, (e) => (matches(e) ? { ...e, panels: { ...e.panels, clarification: null } } : e)), CLARIFICATION_CLOSE_MS);
    return true;
  }

  async answerPetClarification(requestId: string, callId: string, response: string): Promise<boolean> {
    const answer = response.trim();
    if (!answer) return false;
    const r = await respondToPetClarification(requestId, callId, answer);
    if (!r.ok) {
      if (r.error) this.notify(r.error);
      return false;
    }
    const key = this.findPanelsOwner(requestId);
    if (!key) return true;
    const update = (close: boolean) => (e: SessionEntry) => {
      const current = e.panels.petClarifications[callId];
      if (!current || current.requestId !== requestId) return e;
      const petClarifications = { ...e.panels.petClarifications };
      if (close) delete petClarifications[callId];
      else petClarifications[callId] = { ...current, answered: answer };
      return { ...e, panels: { ...e.panels, petClarifications } };
    };
    this.putEntry(key, update(false));
    setTimeout(() => this.putEntry(key, update(true)), PET_CLARIFICATION_CLOSE_MS);
    return true;
  }

  async stop(): Promise<void> {
    const key = this.viewKey();
    const e = this.state.sessions.get(key);
    const running = e?.running;
    if (!running || !running.requestId) {
      this.notify(TEXTS.nothingToStop);
      return;
    }
    const previous = running.requestStage;
    const texts = personaTexts(this.state.persona.preset, this.state.persona.name);
    this.putEntry(key, (x) =>
      x.running?.requestId === running.requestId ? { ...x, running: { ...x.running, requestStage: "stopping", isStopping: true } } : x,
    );
    this.updateSegments(key, running.assistantMsgId, cancelOpenToolCalls);
    this.notify(texts.stopRequested);
    const r = await cancelChatAssistantStream(running.requestId);
    const k = this.turns.get(running.requestId)?.sessionKey ?? key;
    if (!r.ok) {
      this.putEntry(k, (x) =>
        x.running?.requestId === running.requestId
          ? { ...x, running: { ...x.running, requestStage: previous || "waiting", isStopping: false } }
          : x,
      );
      this.notify(r.error ? `停止失败：${r.error}` : TEXTS.stopFailed);
    } else {
      this.notify(texts.stopAccepted);
    }
  }

  // ---- queue ----

  moveJob(key: string, jobId: string, toIndex: number): void {
    this.putEntry(key, (e) => {
      const from = e.queue.findIndex((j) => j.id === jobId);
      if (from < 0) return e;
      const queue = [...e.queue];
      const [job] = queue.splice(from, 1);
      const to = Math.max(0, Math.min(queue.length, toIndex));
      queue.splice(to, 0, job);
      // The queued bubbles follow the order of the queue.
      const queuedIds = queue.map((j) => j.userMessageId);
      const byId = new Map(e.messages.map((m) => [m.id, m]));
      let qi = 0;
      const messages = e.messages.map((m) => (m.status === "queued" && queuedIds.includes(m.id) ? byId.get(queuedIds[qi++])! : m));
      return { ...e, queue, messages };
    });
  }

  removeJob(key: string, jobId: string): void {
    this.putEntry(key, (e) => {
      const job = e.queue.find((j) => j.id === jobId);
      if (!job) return e;
      return { ...e, queue: e.queue.filter((j) => j.id !== jobId), messages: e.messages.filter((m) => m.id !== job.userMessageId) };
    });
  }

  clearQueue(key: string): void {
    this.putEntry(key, (e) => {
      const ids = new Set(e.queue.map((j) => j.userMessageId));
      return { ...e, queue: [], messages: e.messages.filter((m) => !ids.has(m.id)) };
    });
  }

  /** Queues the retry payload of a failed answer as a new job; the failed bubble gives way to it. */
  retry(messageId: string): void {
    const key = this.viewKey();
    const e = this.state.sessions.get(key);
    const msg = e?.messages.find((m) => m.id === messageId);
    if (!e || !msg?.retryPayload || e.running) return;
    const job: SendJob = { ...msg.retryPayload, id: uuidV4(), sessionId: key, queuedAt: Date.now() };
    this.putEntry(key, (x) => ({
      ...x,
      messages: x.messages
        .filter((m) => m.id !== messageId)
        .map((m) => (m.id === job.userMessageId ? { ...m, status: "queued" as const } : m)),
      queue: [...x.queue, job],
    }));
    void this.drain(key);
  }

  // ---- sessions ----

  /** Shows one session; a running turn of the session in view goes on in the background. */
  async showSession(rawId: string): Promise<void> {
    const id = rawId.trim();
    if (!id || this.isRemoved(id)) return;
    const current = this.state.sessions.get(this.viewKey());
    if (this.state.inView === id && !current?.running) {
      this.focusComposer();
      return;
    }
    const detached = !!current?.running && this.viewKey() !== id;
    const target = this.state.sessions.get(id);
    const token = ++this.showToken;
    if (target?.running && target.messages.length > 0) {
      this.set({ inView: id, loadingOlder: false });
      storeCurrentSessionId(id);
      if (detached) this.notify(TEXTS.switchedDetached);
      this.focusComposer();
      return;
    }
    const r = await getSessionDetail<SessionDetail>(id, DETAIL_MESSAGE_LIMIT);
    if (token !== this.showToken) return;
    if (!r.ok || !r.data) {
      this.notify(r.error ? `切换任务失败：${r.error}` : TEXTS.switchFailed);
      return;
    }
    this.applyDetail(id, r.data);
    if (detached) this.notify(TEXTS.switchedDetached);
  }

  private applyDetail(id: string, detail: SessionDetail): void {
    const partial = detail.messages_truncated === true;
    const omitted = Math.max(0, Math.floor(num(detail.omitted_message_count) ?? 0));
    const previous = this.state.sessions.get(id);
    const entry: SessionEntry = {
      id,
      messages: [welcomeMessage(this.state.persona), ...convertStoredMessages(detail.messages)],
      history: partial ? null : historyFromDetail(detail),
      partial: partial && omitted > 0,
      omittedCount: omitted,
      stored: true,
      parentSessionId: str(detail.info?.parent_session_id).trim() || null,
      everPartial: partial && omitted > 0,
      running: null,
      panels: emptyPanels(),
      queue: previous?.queue ?? [],
    };
    const sessions = new Map(this.state.sessions);
    sessions.set(id, entry);
    this.set({ sessions, inView: id, loadingOlder: false });
    storeCurrentSessionId(id);
    this.focusComposer();
  }

  /** Drops the cached history of a session (after a compression) and rebuilds it from `detail`. */
  replaceHistory(key: string, detail: SessionDetail | null): void {
    this.putEntry(key, (e) => ({ ...e, history: detail ? historyFromDetail(detail) : null }));
  }

  newTask(notice?: string): void {
    const detached = !!this.state.sessions.get(this.viewKey())?.running;
    const pendingId = uuidV4();
    const sessions = new Map(this.state.sessions);
    sessions.set(pendingId, newEntry(pendingId, this.state.persona));
    this.showToken++;
    this.set({ sessions, pendingId, inView: null, loadingOlder: false });
    storeCurrentSessionId(null);
    this.focusComposer();
    if (notice) this.notify(notice);
    else if (detached) this.notify(TEXTS.newTaskDetached);
  }

  /** Loads one page of older messages; at most one load runs at a time. */
  async loadOlder(): Promise<number> {
    const key = this.viewKey();
    const e = this.state.sessions.get(key);
    if (!e || !e.partial || e.omittedCount <= 0 || this.state.loadingOlder) return 0;
    const omitted = e.omittedCount;
    const offset = Math.max(0, omitted - OLDER_PAGE_SIZE);
    const limit = omitted - offset;
    this.set({ loadingOlder: true });
    const r = await getSessionMessagesPage<{ messages?: StoredMessage[] } | StoredMessage[]>(key, offset, limit);
    if (this.viewKey() !== key) return 0;
    this.set({ loadingOlder: false });
    if (!r.ok || !r.data) {
      if (r.error) this.notify(r.error);
      return 0;
    }
    const stored = Array.isArray(r.data) ? r.data : (r.data.messages ?? []);
    const older = convertStoredMessages(stored);
    this.putEntry(key, (x) => ({
      ...x,
      messages: [x.messages[0], ...older, ...x.messages.slice(1)],
      omittedCount: offset,
      partial: offset > 0,
    }));
    return older.length;
  }

  async fork(messageId: string): Promise<void> {
    const key = this.viewKey();
    const e = this.state.sessions.get(key);
    if (!e || !this.state.inView || !e.stored) {
      this.notify(TEXTS.forkNoSession);
      return;
    }
    const position = e.messages.findIndex((m) => m.id === messageId);
    const index = position + e.omittedCount;
    if (position <= 0 || index <= 0) {
      this.notify(TEXTS.forkBadIndex);
      return;
    }
    const r = await forkSession<unknown>(key, index);
    if (!r.ok) {
      this.notify(r.error || TEXTS.forkFailed);
      return;
    }
    const d = r.data as Record<string, unknown> | string | null;
    const newId = typeof d === "string" ? d : str(d?.id) || str(d?.session_id) || str((d?.info as Record<string, unknown>)?.id);
    if (!newId) {
      this.notify(TEXTS.forkFailed);
      return;
    }
    emitSessionLifecycle("updated", newId);
    this.notify(TEXTS.forkDone);
    await this.showSession(newId);
  }

  private markRemoved(ids: string[]): void {
    const removed = new Set(this.state.removed);
    const sessions = new Map(this.state.sessions);
    for (const id of ids) {
      removed.add(id);
      const e = sessions.get(id);
      if (e?.running) void cancelChatAssistantStream(e.running.requestId);
      for (const [reqId, t] of this.turns) {
        if (t.sessionKey === id) {
          if (t.timer !== undefined) clearTimeout(t.timer);
          this.turns.delete(reqId);
        }
      }
      sessions.delete(id);
    }
    this.set({ removed, sessions });
  }

  handleLifecycle(detail: SessionLifecycleDetail): void {
    if (detail.type === "updated") return;
    const inView = this.state.inView;
    if (detail.type === "cleared") {
      const known = [...this.state.sessions.keys()].filter((k) => k !== this.state.pendingId || inView === k);
      const shownStored = inView !== null && (this.state.sessions.get(inView)?.stored ?? false);
      this.markRemoved(known);
      if (shownStored || inView !== null) this.newTask(TEXTS.clearedToNew);
      return;
    }
    const id = detail.sessionId;
    this.markRemoved([id]);
    if (inView === id) this.newTask(detail.type === "deleted" ? TEXTS.deletedToNew : TEXTS.archivedToNew);
  }

  /** Follows the page-wide session lifecycle and character events; returns the unsubscribe. */
  attachPageEvents(): () => void {
    const offLifecycle = onSessionLifecycle((d) => this.handleLifecycle(d));
    const offCharacter = onCharacterChanged(() => void this.characterChanged());
    return () => {
      offLifecycle();
      offCharacter();
    };
  }

  async characterChanged(): Promise<void> {
    this.newTask();
    await this.loadPersona();
  }
}
