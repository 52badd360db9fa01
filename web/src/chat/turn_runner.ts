// The running turns of the chat view: the per-session send queue, one agent turn at a time per
// session, its "chat-stream-" events applied through the stream reducer (text chunks gathered and
// flushed every few milliseconds), its ending, retries and stopping. Turns of sessions not in view
// keep updating their own entries, so a session shows its turn as it went on when the user comes back.
// It changes the sessions only through the store it is given, and tells the Python run hold of every
// event it sees.
import {
  cancelChatAssistantStream,
  chatAssistantStream,
  createScheduledTaskFromText,
  getSessionDetail,
  type ChatAssistantResponse,
  type ChatTurnRequest,
} from "./api";
import { emitSessionLifecycle, readActiveCharacterId, storeCurrentSessionId } from "../page_state/events";
import { isDesktop, listen, REQUEST_FAILED_TEXT, type ApiResponse } from "../bridge/ipc";
import { uuidV4 } from "../shared/uuid";
import {
  bubbleText,
  historyFromDetail,
  historyFromView,
  historyText,
  isScheduleCommand,
  scheduleCreatedText,
  scheduleFailedText,
  SCHEDULE_DESKTOP_ONLY,
  turnHistoryFromWindow,
  TURN_HISTORY_WINDOW,
  type SessionDetail,
} from "./history";
import { messageId, requestId as makeRequestId } from "./ids";
import { codePointCount } from "./markdown";
import { personaTexts, turnRoleLabel } from "./persona";
import { dispatchToPets } from "./pets";
import { appendText, cancelOpenToolCalls, segmentsText } from "./segments";
import {
  CHUNK_FLUSH_MS,
  MAX_ATTACHMENTS,
  type SessionsStore,
  str,
  num,
  TEXTS,
  updateMessage,
  updateSegments,
  USER_DONE_DELAY_MS,
} from "./sessions_store";
import {
  appendAnswerText,
  failAnswer,
  reduceStreamEvent,
  STREAM_EVENTS,
  type StreamEvent,
  type StreamEventName,
  type StreamPayloads,
} from "./stream_reducer";
import { emptyPanels, type ChatMessage, type HistoryEntry, type SendJob } from "./types";
import type { PythonRunHold } from "./python_run_hold";

export { STREAM_EVENTS };

const now = (): number => (typeof performance !== "undefined" ? performance.now() : Date.now());

/** A User Timing mark of the send path, read by the turn benchmark; nothing where marks are missing. */
function markTurn(step: string): void {
  if (typeof performance === "undefined" || typeof performance.mark !== "function") return;
  try {
    performance.mark(`turn:${step}`);
  } catch {
    // A page without User Timing sends all the same.
  }
}

const FLUSHED_BEFORE: ReadonlySet<StreamEventName> = new Set([
  "chat-stream-done",
  "chat-stream-error",
  "chat-stream-tool-call",
  "chat-stream-tool-pending",
  "chat-stream-tool-result",
  "chat-stream-tool-rejected",
]);

export interface Turn {
  sessionKey: string;
  requestId: string;
  assistantMsgId: string;
  userMessageId: string;
  buffer: string;
  timer: ReturnType<typeof setTimeout> | undefined;
  /** When gathered text was last drawn (performance.now()); undefined before the turn's first. */
  textDrawnAt: number | undefined;
  errorArrived: boolean;
  startedAt: number;
}

/** Blocks sending for a turn error that says no model is configured or the configuration failed. */
function modelBlockOf(error: string): { block: boolean; text: string | null } {
  if (error.includes("加载活动配置失败") || error.includes("读取模型配置失败")) return { block: true, text: error };
  if (error.includes("未配置模型") || /general/i.test(error)) return { block: true, text: null };
  return { block: false, text: null };
}

/** What the turn runner needs of the sessions: their state, its changes and the notice line. */
export type TurnSessions = Pick<
  SessionsStore,
  "state" | "set" | "putEntry" | "ensureEntry" | "entry" | "viewKey" | "isRemoved" | "notify" | "moveDraft"
>;

/** What the turn runner tells the hold of draws during the page's Python runs. */
export type TurnDrawHold = Pick<PythonRunHold, "see" | "applied" | "end">;

export class TurnRunner {
  private turns = new Map<string, Turn>();
  private draining = new Set<string>();
  private planModes = new Map<string, boolean>();

  constructor(
    private readonly sessions: TurnSessions,
    private readonly runHold: TurnDrawHold,
  ) {}

  /** The session a running turn's request belongs to (it follows a new task's change of id). */
  sessionOf(requestId: string): string | undefined {
    return this.turns.get(requestId)?.sessionKey;
  }

  /** Forgets the turns of a removed session: their later events and answers change nothing. */
  dropTurnsOf(key: string): void {
    for (const [reqId, t] of this.turns) {
      if (t.sessionKey === key) {
        if (t.timer !== undefined) clearTimeout(t.timer);
        this.turns.delete(reqId);
      }
    }
  }
  // ---- sending ----

  /**
   * Sends what the composer holds. Returns true when the composer should be cleared.
   */
  async send(text: string, attachments: readonly string[], planMode: boolean, skipped: Readonly<Record<string, string>> = {}): Promise<boolean> {
    if (!this.sessions.state.model.configured) {
      this.sessions.notify(personaTexts(this.sessions.state.persona.preset, this.sessions.state.persona.name).sendRefusedNoModel);
      return false;
    }
    const key = this.sessions.viewKey();
    if (this.sessions.state.inView === null) {
      this.sessions.set({ inView: key });
      storeCurrentSessionId(key);
    }
    this.sessions.ensureEntry(key);
    const trimmed = text.trim();

    if (attachments.length === 0 && isScheduleCommand(trimmed)) {
      await this.createScheduledTask(key, trimmed);
      return true;
    }
    if (!trimmed && attachments.length === 0) return false;
    if (attachments.length > MAX_ATTACHMENTS) {
      this.sessions.notify(TEXTS.tooManyAttachments);
      return false;
    }
    const content = trimmed || TEXTS.attachmentsOnly;
    const user: ChatMessage = {
      id: messageId("user"),
      role: "user",
      content: bubbleText(content, attachments, skipped),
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
    this.sessions.putEntry(key, (e) => ({ ...e, messages: [...e.messages, user], queue: [...e.queue, job] }));
    this.sessions.set({ sentToken: this.sessions.state.sentToken + 1 });
    void this.drain(key);
    return true;
  }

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
      const r = await createScheduledTaskFromText(text);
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
    this.sessions.putEntry(key, (e) => ({
      ...e,
      messages: [...e.messages, user, assistant],
      history: e.history
        ? [...e.history, { role: "user", content: text }, { role: "assistant", content: reply }]
        : e.history,
    }));
    this.sessions.set({ sentToken: this.sessions.state.sentToken + 1 });
    if (created) this.sessions.notify(TEXTS.scheduleCreated);
  }

  /** Runs the session's queued jobs one at a time, in order. */
  private async drain(key: string): Promise<void> {
    if (this.draining.has(key)) return;
    this.draining.add(key);
    try {
      for (;;) {
        if (this.sessions.isRemoved(key)) return;
        const e = this.sessions.state.sessions.get(key);
        const job = e?.queue[0];
        if (!e || !job) return;
        this.sessions.putEntry(key, (x) => ({ ...x, queue: x.queue.slice(1) }));
        await this.runTurn(key, job);
      }
    } finally {
      this.draining.delete(key);
    }
  }

  /**
   * The turn's history when the page holds it (cached, or the whole session in view), else null.
   * Synchronous, so that a turn of such a session hands its command to the bridge within the
   * Enter key's task, before the list is drawn again with the sent message.
   */
  private historyAtHand(key: string, job: SendJob): { history: HistoryEntry[] } | { error: string } | null {
    if (this.sessions.isRemoved(key)) return { error: TEXTS.sessionRemoved };
    if (job.retryPayload && !job.retryPayload.refetchHistory && job.retryPayload.history) {
      return { history: job.retryPayload.history };
    }
    const e = this.sessions.state.sessions.get(key);
    if (!e) return { error: TEXTS.sessionRemoved };
    if (e.history) return { history: e.history };
    if (!e.partial) return { history: historyFromView(e.messages.filter((m) => m.id !== job.userMessageId)) };
    return null;
  }

  private async obtainHistory(key: string, job: SendJob): Promise<{ history: HistoryEntry[] } | { error: string }> {
    const atHand = this.historyAtHand(key, job);
    if (atHand) return atHand;
    const e = this.sessions.state.sessions.get(key);
    if (!e) return { error: TEXTS.sessionRemoved };
    const fromView = historyFromView(e.messages.filter((m) => m.id !== job.userMessageId));
    // The newest messages first, which are all a long session's turn uses; the whole log only when
    // they do not hold enough.
    let r = await getSessionDetail<SessionDetail>(key, TURN_HISTORY_WINDOW);
    if (this.sessions.isRemoved(key)) return { error: TEXTS.sessionRemoved };
    const windowed = r.ok && r.data ? turnHistoryFromWindow(r.data) : null;
    if (windowed) {
      this.sessions.putEntry(key, (x) => ({ ...x, history: windowed }));
      return { history: windowed };
    }
    if (r.ok && r.data) r = await getSessionDetail<SessionDetail>(key);
    if (this.sessions.isRemoved(key)) return { error: TEXTS.sessionRemoved };
    if (r.ok && r.data) {
      const history = historyFromDetail(r.data);
      this.sessions.putEntry(key, (x) => ({ ...x, history }));
      return { history };
    }
    if (fromView.length > 0) return { history: fromView };
    return { error: r.error || TEXTS.contextReadFailed };
  }

  private async runTurn(key: string, job: SendJob): Promise<void> {
    const obtained = this.historyAtHand(key, job) ?? (await this.obtainHistory(key, job));
    if (this.sessions.isRemoved(key)) return;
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
      this.sessions.putEntry(key, (x) => updateMessage(x, job.userMessageId, (m) => ({ ...m, status: "done" })));
      this.sessions.putEntry(key, (e) => ({ ...e, messages: [...e.messages, failed] }));
      this.sessions.notify(`发送失败：${obtained.error}`);
      return;
    }
    const history = obtained.history;
    if (job.attachments.length > MAX_ATTACHMENTS) {
      this.sessions.notify(TEXTS.tooManyAttachments);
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
    this.sessions.putEntry(key, (e) => ({
      ...e,
      panels: emptyPanels(),
      messages: [...e.messages.map((m) => (m.id === job.userMessageId ? { ...m, status: "sending" as const } : m)), assistant],
      running: { requestId: reqId, assistantMsgId: assistant.id, requestStage: "waiting", isStopping: false },
    }));
    const userId = job.userMessageId;
    setTimeout(() => {
      const k = this.turns.get(reqId)?.sessionKey ?? key;
      this.sessions.putEntry(k, (x) => updateMessage(x, userId, (m) => (m.status === "sending" ? { ...m, status: "done" } : m)));
    }, USER_DONE_DELAY_MS);

    let content = job.content;
    const dispatch = dispatchToPets(job.content, this.sessions.state.pets);
    if (dispatch) {
      content = dispatch.content;
      this.sessions.notify(dispatch.notice);
    }

    const turn: Turn = {
      sessionKey: key,
      requestId: reqId,
      assistantMsgId: assistant.id,
      userMessageId: userId,
      buffer: "",
      timer: undefined,
      textDrawnAt: undefined,
      errorArrived: false,
      startedAt: Date.now(),
    };
    this.turns.set(reqId, turn);

    const req: ChatTurnRequest = {
      content,
      mode: this.sessions.state.sessions.get(key)?.unlistedSender ? "chat" : "agent",
      attachments: job.attachments,
      session_id: key,
      request_id: reqId,
      history,
      character_id: readActiveCharacterId(),
    };
    // The pets' dispatch block goes to the model; the stored message and the title keep what was typed.
    if (content !== job.content) req.display_content = job.content;
    if (this.planModes.get(job.id)) req.plan_mode = true;
    this.planModes.delete(job.id);

    const unlisten = STREAM_EVENTS.map((name) =>
      listen<StreamPayloads[typeof name]>(name, (payload) => this.onStreamEvent(turn, name, payload)),
    );
    let r: ApiResponse<ChatAssistantResponse>;
    try {
      markTurn("sent");
      r = await chatAssistantStream(req);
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
    const retry = job && history ? this.retryJob(job, history, key) : undefined;
    this.sessions.putEntry(key, (e) => failAnswer(e, turn, detail, Date.now(), retry));
    this.blockOnModelError(detail);
  }

  private blockOnModelError(detail: string): void {
    const block = modelBlockOf(detail);
    if (block.block) this.sessions.set({ model: { checked: true, configured: false, error: block.text } });
  }

  private finishTurn(turn: Turn, job: SendJob, history: HistoryEntry[], r: ApiResponse<ChatAssistantResponse>): void {
    this.runHold.end();
    this.flush(turn);
    this.turns.delete(turn.requestId);
    const key = turn.sessionKey;
    if (this.sessions.isRemoved(key)) return;
    const data = r.data;
    const msg = this.sessions.state.sessions.get(key)?.messages.find((m) => m.id === turn.assistantMsgId);
    if (r.ok && data) {
      if (data.cancelled === true) {
        this.sessions.notify(TEXTS.stopped);
        this.sessions.putEntry(key, (x) => updateSegments(x, turn.assistantMsgId, cancelOpenToolCalls));
      }
      const streamed = segmentsText(msg?.segments);
      const reply = typeof data.reply === "string" ? data.reply : "";
      const finalText = reply || streamed;
      if (reply && reply.startsWith(streamed) && reply.length > streamed.length) {
        this.sessions.putEntry(key, (x) => updateSegments(x, turn.assistantMsgId, (s) => appendText(s, reply.slice(streamed.length))));
      }
      if (!finalText) {
        this.failTurn(turn, TEXTS.unknownError, job, history);
      } else {
        this.sessions.putEntry(key, (x) =>
          updateMessage(x, turn.assistantMsgId, (m) => ({
            ...m,
            status: "done",
            content: finalText,
            modelName: str(data.model) || m.modelName,
            modelRole: turnRoleLabel(this.sessions.state.persona, this.sessions.state.model.proBound),
            usagePromptTokens: num(data.usage_prompt_tokens) ?? m.usagePromptTokens,
            usageCompletionTokens: num(data.usage_completion_tokens) ?? m.usageCompletionTokens,
            outputCharCount: codePointCount(finalText),
            generationDurationSec: m.generationDurationSec ?? (Date.now() - turn.startedAt) / 1000,
          })),
        );
        const userEntry = this.sessions.state.sessions.get(key)?.messages.find((m) => m.id === turn.userMessageId);
        const pair: HistoryEntry[] = [
          { role: "user", content: userEntry?.historyContent ?? historyText(job.content, job.attachments) },
          { role: "assistant", content: finalText },
        ];
        this.sessions.putEntry(key, (e) => ({ ...e, history: [...(e.history ?? history), ...pair] }));
      }
    } else if (!turn.errorArrived || data) {
      const detail = r.ok ? TEXTS.unknownError : r.error || str(data?.reply) || (data ? TEXTS.unknownError : REQUEST_FAILED_TEXT);
      this.failTurn(turn, detail, job, history);
    } else {
      this.sessions.putEntry(key, (x) =>
        updateMessage(x, turn.assistantMsgId, (m) => (m.retryPayload ? m : { ...m, retryPayload: this.retryJob(job, history, key) })),
      );
    }
    // The plan stays in view after the turn (it may have stopped at 1/3); the next turn starts a new one.
    this.sessions.putEntry(key, (e) => ({ ...e, running: null, panels: { ...emptyPanels(), todos: e.panels.todos } }));
    const returned = str(data?.session_id).trim();
    let finalKey = key;
    if (returned && returned !== key) finalKey = this.rekey(key, returned);
    const firstStored = this.sessions.entry(finalKey)?.stored === false;
    this.sessions.putEntry(finalKey, (e) => (e.stored ? e : { ...e, stored: true }));
    // The first turn of a new task stored it: the session list shows it now, not at the next refresh.
    if (firstStored) emitSessionLifecycle("updated", finalKey);
  }

  /** A new task learns its real id from its first turn; the entry and the view follow it. */
  private rekey(from: string, to: string): string {
    const e = this.sessions.state.sessions.get(from);
    if (!e) return to;
    const sessions = new Map(this.sessions.state.sessions);
    sessions.delete(from);
    sessions.set(to, { ...e, id: to, queue: e.queue.map((j) => ({ ...j, sessionId: to })) });
    this.sessions.moveDraft(from, to);
    for (const t of this.turns.values()) if (t.sessionKey === from) t.sessionKey = to;
    const wasInView = this.sessions.state.inView === from;
    this.sessions.set({ sessions, inView: wasInView ? to : this.sessions.state.inView });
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
    turn.textDrawnAt = now();
    this.sessions.putEntry(turn.sessionKey, (e) => appendAnswerText(e, turn, text));
  }

  private onStreamEvent<N extends StreamEventName>(turn: Turn, name: N, p: StreamPayloads[N]): void {
    if (!p || p.request_id !== turn.requestId || !this.turns.has(turn.requestId)) return;
    if (this.sessions.isRemoved(turn.sessionKey)) return;
    const ev = { name, p } as StreamEvent;
    this.runHold.see(name, p);
    if (ev.name === "chat-stream-chunk") {
      const chunk = str(ev.p.chunk);
      if (chunk) {
        turn.buffer += chunk;
        // Text is drawn at most once per CHUNK_FLUSH_MS, and at once when none was drawn within the
        // last one: the answer's first words show as soon as they come, not a flush later.
        if (turn.timer === undefined) {
          const wait = turn.textDrawnAt === undefined ? 0 : turn.textDrawnAt + CHUNK_FLUSH_MS - now();
          if (wait <= 0) this.flush(turn);
          else turn.timer = setTimeout(() => this.flush(turn), wait);
        }
      }
    } else if (FLUSHED_BEFORE.has(name)) {
      // Text that came before the event is shown before what the event changes.
      this.flush(turn);
    }
    this.sessions.putEntry(turn.sessionKey, (e) => reduceStreamEvent(e, turn, name, p, Date.now()));
    this.runHold.applied(name);
    if (ev.name === "chat-stream-error") {
      turn.errorArrived = true;
      this.blockOnModelError(str(ev.p.error) || TEXTS.unknownError);
    }
  }

  async stop(): Promise<void> {
    const key = this.sessions.viewKey();
    const e = this.sessions.state.sessions.get(key);
    const running = e?.running;
    if (!running || !running.requestId) {
      this.sessions.notify(TEXTS.nothingToStop);
      return;
    }
    const previous = running.requestStage;
    const texts = personaTexts(this.sessions.state.persona.preset, this.sessions.state.persona.name);
    this.sessions.putEntry(key, (x) =>
      x.running?.requestId === running.requestId ? { ...x, running: { ...x.running, requestStage: "stopping", isStopping: true } } : x,
    );
    this.sessions.putEntry(key, (x) => updateSegments(x, running.assistantMsgId, cancelOpenToolCalls));
    this.sessions.notify(texts.stopRequested);
    const r = await cancelChatAssistantStream(running.requestId);
    const k = this.turns.get(running.requestId)?.sessionKey ?? key;
    if (!r.ok) {
      this.sessions.putEntry(k, (x) =>
        x.running?.requestId === running.requestId
          ? { ...x, running: { ...x.running, requestStage: previous || "waiting", isStopping: false } }
          : x,
      );
      this.sessions.notify(r.error ? `停止失败：${r.error}` : TEXTS.stopFailed);
    } else {
      this.sessions.notify(texts.stopAccepted);
    }
  }

  // ---- queue ----

  moveJob(key: string, jobId: string, toIndex: number): void {
    this.sessions.putEntry(key, (e) => {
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
    this.sessions.putEntry(key, (e) => {
      const job = e.queue.find((j) => j.id === jobId);
      if (!job) return e;
      return { ...e, queue: e.queue.filter((j) => j.id !== jobId), messages: e.messages.filter((m) => m.id !== job.userMessageId) };
    });
  }

  clearQueue(key: string): void {
    this.sessions.putEntry(key, (e) => {
      const ids = new Set(e.queue.map((j) => j.userMessageId));
      return { ...e, queue: [], messages: e.messages.filter((m) => !ids.has(m.id)) };
    });
  }

  /** Queues the retry payload of a failed answer as a new job; the failed bubble gives way to it. */
  retry(messageId: string): void {
    const key = this.sessions.viewKey();
    const e = this.sessions.state.sessions.get(key);
    const msg = e?.messages.find((m) => m.id === messageId);
    if (!e || !msg?.retryPayload || e.running) return;
    const job: SendJob = { ...msg.retryPayload, id: uuidV4(), sessionId: key, queuedAt: Date.now() };
    this.sessions.putEntry(key, (x) => ({
      ...x,
      messages: x.messages
        .filter((m) => m.id !== messageId)
        .map((m) => (m.id === job.userMessageId ? { ...m, status: "queued" as const } : m)),
      queue: [...x.queue, job],
    }));
    this.sessions.set({ sentToken: this.sessions.state.sentToken + 1 });
    void this.drain(key);
  }
}
