// The running turns of the chat view: the per-session send queue, one agent turn at a time per
// session, its "chat-stream-" events applied through the stream reducer (text chunks gathered and
// flushed every few milliseconds), its ending, retries and stopping. Turns of sessions not in view
// keep updating their own entries, so a session shows its turn as it went on when the user comes back.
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
  SessionsStore,
  str,
  num,
  TEXTS,
  updateMessage,
  updateSegments,
  USER_DONE_DELAY_MS,
} from "./sessions_store";
import {
  appendAnswerText,
  callIdOf,
  failAnswer,
  reduceStreamEvent,
  STREAM_EVENTS,
  type StreamEvent,
  type StreamEventName,
  type StreamPayloads,
} from "./stream_reducer";
import { emptyPanels, type ChatMessage, type HistoryEntry, type SendJob } from "./types";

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

/**
 * A Python code card's first draw waits at most this long for the run's result event: a warm run is
 * over in a few milliseconds, and drawing the card meanwhile would put React's commit, the layout and
 * the paint on the main thread between the run's request and its answer. The card is drawn once,
 * with its result; a longer run shows its card after this wait. While the model calls the page's
 * runs one after the other, the hold goes on across them and its limit counts from its start: the
 * cards of such a chain are drawn at most this often, not at each result, where the draw would meet
 * the next run's request on the main thread.
 */
export const PYTHON_CARD_HOLD_MS = 100;

/**
 * Once a chain of quick runs has been drawn, its next draw comes this long after: each draw lays
 * the answer out again, and the chain's cards change at every run, so drawing at the first limit's
 * pace would cost the main thread about one draw per run. Four draws a second still show the
 * chain going on; a run in flight that takes longer than PYTHON_CARD_HOLD_MS still ends the hold
 * and is shown running.
 */
export const PYTHON_CHAIN_DRAW_MS = 250;

/**
 * A held run's result is drawn after this quiet, unless the model's next call of a page run comes
 * first and the hold goes on. It covers a quick model round (a local model, a loopback server), so
 * that a chain of quick runs is drawn by the hold's limit rather than once per run, each draw then
 * landing on the main thread just when the next run's request arrives; the answer's streamed text
 * is drawn no more often either (CHUNK_FLUSH_MS).
 */
export const PYTHON_RESULT_QUIET_MS = CHUNK_FLUSH_MS;

/** Whether a tool call is a Python run the page's own worker will answer without asking first. */
function isPagePythonRun(p: StreamPayloads["chat-stream-tool-call"]): boolean {
  if (p.name !== "execute_code" || p.requires_approval === true || typeof p.arguments !== "string") return false;
  try {
    const args = JSON.parse(p.arguments) as { language?: unknown } | null;
    return !!args && typeof args.language === "string" && /python/i.test(args.language);
  } catch {
    return false;
  }
}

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

export class TurnRunner extends SessionsStore {
  protected turns = new Map<string, Turn>();
  private draining = new Set<string>();
  /** True while the first-entry guide still waits for the user. */
  guidePending = false;
  /**
   * While Python cards' draws are held: the hold's limit, the quiet after a result that ends it, the
   * calls held in it (the page's own Python runs), those of them still waiting for their result, and
   * how many results came since the hold began or was last drawn.
   */
  private runHold: {
    limit: ReturnType<typeof setTimeout>;
    quiet: ReturnType<typeof setTimeout> | undefined;
    calls: Set<string>;
    open: Set<string>;
    results: number;
    /** The limit came while a run was in flight: the draw is due at its result. */
    due: boolean;
  } | null = null;

  // ---- sending ----

  /**
   * Sends what the composer holds. Returns true when the composer should be cleared.
   */
  async send(text: string, attachments: readonly string[], planMode: boolean, skipped: Readonly<Record<string, string>> = {}): Promise<boolean> {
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
    this.putEntry(key, (e) => ({ ...e, messages: [...e.messages, user], queue: [...e.queue, job] }));
    this.set({ sentToken: this.state.sentToken + 1 });
    void this.drain(key);
    return true;
  }

  protected planModes = new Map<string, boolean>();

  protected async createScheduledTask(key: string, text: string): Promise<void> {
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
    this.putEntry(key, (e) => ({
      ...e,
      messages: [...e.messages, user, assistant],
      history: e.history
        ? [...e.history, { role: "user", content: text }, { role: "assistant", content: reply }]
        : e.history,
    }));
    this.set({ sentToken: this.state.sentToken + 1 });
    if (created) this.notify(TEXTS.scheduleCreated);
  }

  /** Runs the session's queued jobs one at a time, in order. */
  protected async drain(key: string): Promise<void> {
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

  /**
   * The turn's history when the page holds it (cached, or the whole session in view), else null.
   * Synchronous, so that a turn of such a session hands its command to the bridge within the
   * Enter key's task, before the list is drawn again with the sent message.
   */
  protected historyAtHand(key: string, job: SendJob): { history: HistoryEntry[] } | { error: string } | null {
    if (this.isRemoved(key)) return { error: TEXTS.sessionRemoved };
    if (job.retryPayload && !job.retryPayload.refetchHistory && job.retryPayload.history) {
      return { history: job.retryPayload.history };
    }
    const e = this.state.sessions.get(key);
    if (!e) return { error: TEXTS.sessionRemoved };
    if (e.history) return { history: e.history };
    if (!e.partial) return { history: historyFromView(e.messages.filter((m) => m.id !== job.userMessageId)) };
    return null;
  }

  protected async obtainHistory(key: string, job: SendJob): Promise<{ history: HistoryEntry[] } | { error: string }> {
    const atHand = this.historyAtHand(key, job);
    if (atHand) return atHand;
    const e = this.state.sessions.get(key);
    if (!e) return { error: TEXTS.sessionRemoved };
    const fromView = historyFromView(e.messages.filter((m) => m.id !== job.userMessageId));
    // The newest messages first, which are all a long session's turn uses; the whole log only when
    // they do not hold enough.
    let r = await getSessionDetail<SessionDetail>(key, TURN_HISTORY_WINDOW);
    if (this.isRemoved(key)) return { error: TEXTS.sessionRemoved };
    const windowed = r.ok && r.data ? turnHistoryFromWindow(r.data) : null;
    if (windowed) {
      this.putEntry(key, (x) => ({ ...x, history: windowed }));
      return { history: windowed };
    }
    if (r.ok && r.data) r = await getSessionDetail<SessionDetail>(key);
    if (this.isRemoved(key)) return { error: TEXTS.sessionRemoved };
    if (r.ok && r.data) {
      const history = historyFromDetail(r.data);
      this.putEntry(key, (x) => ({ ...x, history }));
      return { history };
    }
    if (fromView.length > 0) return { history: fromView };
    return { error: r.error || TEXTS.contextReadFailed };
  }

  protected async runTurn(key: string, job: SendJob): Promise<void> {
    const obtained = this.historyAtHand(key, job) ?? (await this.obtainHistory(key, job));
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
      this.putEntry(key, (x) => updateMessage(x, job.userMessageId, (m) => ({ ...m, status: "done" })));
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
      this.putEntry(k, (x) => updateMessage(x, userId, (m) => (m.status === "sending" ? { ...m, status: "done" } : m)));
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
      textDrawnAt: undefined,
      errorArrived: false,
      startedAt: Date.now(),
    };
    this.turns.set(reqId, turn);

    const req: ChatTurnRequest = {
      content,
      mode: this.state.sessions.get(key)?.unlistedSender ? "chat" : "agent",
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

  protected retryJob(job: SendJob, history: HistoryEntry[], key: string): SendJob {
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

  protected failTurn(turn: Turn, detail: string, job?: SendJob, history?: HistoryEntry[]): void {
    const key = turn.sessionKey;
    const retry = job && history ? this.retryJob(job, history, key) : undefined;
    this.putEntry(key, (e) => failAnswer(e, turn, detail, Date.now(), retry));
    this.blockOnModelError(detail);
  }

  private blockOnModelError(detail: string): void {
    const block = modelBlockOf(detail);
    if (block.block) this.set({ model: { checked: true, configured: false, error: block.text } });
  }

  protected finishTurn(turn: Turn, job: SendJob, history: HistoryEntry[], r: ApiResponse<ChatAssistantResponse>): void {
    this.endRunHold();
    this.flush(turn);
    this.turns.delete(turn.requestId);
    const key = turn.sessionKey;
    if (this.isRemoved(key)) return;
    const data = r.data;
    const msg = this.state.sessions.get(key)?.messages.find((m) => m.id === turn.assistantMsgId);
    if (r.ok && data) {
      if (data.cancelled === true) {
        this.notify(TEXTS.stopped);
        this.putEntry(key, (x) => updateSegments(x, turn.assistantMsgId, cancelOpenToolCalls));
      }
      const streamed = segmentsText(msg?.segments);
      const reply = typeof data.reply === "string" ? data.reply : "";
      const finalText = reply || streamed;
      if (reply && reply.startsWith(streamed) && reply.length > streamed.length) {
        this.putEntry(key, (x) => updateSegments(x, turn.assistantMsgId, (s) => appendText(s, reply.slice(streamed.length))));
      }
      if (!finalText) {
        this.failTurn(turn, TEXTS.unknownError, job, history);
      } else {
        this.putEntry(key, (x) =>
          updateMessage(x, turn.assistantMsgId, (m) => ({
            ...m,
            status: "done",
            content: finalText,
            modelName: str(data.model) || m.modelName,
            modelRole: turnRoleLabel(this.state.persona, this.state.model.proBound),
            usagePromptTokens: num(data.usage_prompt_tokens) ?? m.usagePromptTokens,
            usageCompletionTokens: num(data.usage_completion_tokens) ?? m.usageCompletionTokens,
            outputCharCount: codePointCount(finalText),
            generationDurationSec: m.generationDurationSec ?? (Date.now() - turn.startedAt) / 1000,
          })),
        );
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
      this.putEntry(key, (x) =>
        updateMessage(x, turn.assistantMsgId, (m) => (m.retryPayload ? m : { ...m, retryPayload: this.retryJob(job, history, key) })),
      );
    }
    // The plan stays in view after the turn (it may have stopped at 1/3); the next turn starts a new one.
    this.putEntry(key, (e) => ({ ...e, running: null, panels: { ...emptyPanels(), todos: e.panels.todos } }));
    const returned = str(data?.session_id).trim();
    let finalKey = key;
    if (returned && returned !== key) finalKey = this.rekey(key, returned);
    const firstStored = this.entry(finalKey)?.stored === false;
    this.putEntry(finalKey, (e) => (e.stored ? e : { ...e, stored: true }));
    // The first turn of a new task stored it: the session list shows it now, not at the next refresh.
    if (firstStored) emitSessionLifecycle("updated", finalKey);
  }

  /** A new task learns its real id from its first turn; the entry and the view follow it. */
  protected rekey(from: string, to: string): string {
    const e = this.state.sessions.get(from);
    if (!e) return to;
    const sessions = new Map(this.state.sessions);
    sessions.delete(from);
    sessions.set(to, { ...e, id: to, queue: e.queue.map((j) => ({ ...j, sessionId: to })) });
    this.moveDraft(from, to);
    for (const t of this.turns.values()) if (t.sessionKey === from) t.sessionKey = to;
    const wasInView = this.state.inView === from;
    this.set({ sessions, inView: wasInView ? to : this.state.inView });
    if (wasInView) storeCurrentSessionId(to);
    return to;
  }


  // ---- stream events ----

  protected flush(turn: Turn): void {
    if (turn.timer !== undefined) {
      clearTimeout(turn.timer);
      turn.timer = undefined;
    }
    if (!turn.buffer) return;
    const text = turn.buffer;
    turn.buffer = "";
    turn.textDrawnAt = now();
    this.putEntry(turn.sessionKey, (e) => appendAnswerText(e, turn, text));
  }

  /** Holds the draw for the page's Python run `callId`; a hold under way goes on, with its limit. */
  private holdForRun(callId: string): void {
    const hold = this.runHold;
    if (hold) {
      clearTimeout(hold.quiet);
      hold.quiet = undefined;
      hold.calls.add(callId);
      hold.open.add(callId);
      return;
    }
    this.holdRenders();
    this.runHold = {
      limit: setTimeout(() => this.atHoldLimit(), PYTHON_CARD_HOLD_MS),
      quiet: undefined,
      calls: new Set([callId]),
      open: new Set([callId]),
      results: 0,
      due: false,
    };
  }

  /**
   * The hold's limit. In a chain of quick runs (results came within the limit) what it kept is
   * drawn between two runs: now when none is in flight, else at that run's result, with it, rather
   * than in the middle of the run; the hold goes on. A hold that saw no result within a whole limit
   * waits on a longer run: it ends, and the view draws every change at once again.
   */
  private atHoldLimit(): void {
    const hold = this.runHold;
    if (!hold) return;
    if (hold.results === 0) {
      this.endRunHold();
      return;
    }
    if (hold.open.size === 0) {
      // Between a chain's runs, off their path: drawn now, and the hold goes on, to end at the
      // quiet after the last result should the model call no further run.
      this.drawChain();
      return;
    }
    // A chain's run is in flight: drawing now would put the draw between its request and its
    // answer. The draw waits for its result (drawDueChain) and lands in the model's round
    // that follows; a run that has not answered within another limit is a longer one, and the
    // hold ends, so that its card shows it running.
    hold.due = true;
    hold.limit = setTimeout(() => this.endRunHold(), PYTHON_CARD_HOLD_MS);
  }

  /** A held run's result: the draw follows after a short quiet, unless the next held call comes. */
  private quietAfterResult(callId: string): void {
    const hold = this.runHold;
    if (!hold) return;
    hold.open.delete(callId);
    hold.results += 1;
    clearTimeout(hold.quiet);
    hold.quiet = setTimeout(() => this.endRunHold(), PYTHON_RESULT_QUIET_MS);
  }

  /** Draws a chain that came due while a run was in flight, once that run's result is in the state;
   * the hold goes on from a new limit. */
  private drawDueChain(): void {
    if (this.runHold?.due && this.runHold.open.size === 0) this.drawChain();
  }

  /** Draws what a chain's hold kept; the hold goes on, its next draw PYTHON_CHAIN_DRAW_MS later. */
  private drawChain(): void {
    const hold = this.runHold;
    if (!hold) return;
    hold.due = false;
    clearTimeout(hold.limit);
    this.releaseRenders();
    this.holdRenders();
    hold.results = 0;
    hold.limit = setTimeout(() => this.atHoldLimit(), PYTHON_CHAIN_DRAW_MS);
  }

  /** Ends a held draw: by its limit, the quiet after a result, any other event of a turn or its end. */
  private endRunHold(): void {
    const hold = this.runHold;
    if (!hold) return;
    this.runHold = null;
    clearTimeout(hold.limit);
    clearTimeout(hold.quiet);
    this.releaseRenders();
  }

  private onStreamEvent<N extends StreamEventName>(turn: Turn, name: N, p: StreamPayloads[N]): void {
    if (!p || p.request_id !== turn.requestId || !this.turns.has(turn.requestId)) return;
    if (this.isRemoved(turn.sessionKey)) return;
    const ev = { name, p } as StreamEvent;
    const callId = callIdOf(p);
    if (ev.name === "chat-stream-tool-call" && isPagePythonRun(ev.p)) this.holdForRun(callId);
    else if (name === "chat-stream-tool-result" && this.runHold?.calls.has(callId)) this.quietAfterResult(callId);
    else this.endRunHold();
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
    this.putEntry(turn.sessionKey, (e) => reduceStreamEvent(e, turn, name, p, Date.now()));
    if (name === "chat-stream-tool-result") this.drawDueChain();
    if (ev.name === "chat-stream-error") {
      turn.errorArrived = true;
      this.blockOnModelError(str(ev.p.error) || TEXTS.unknownError);
    }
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
    this.putEntry(key, (x) => updateSegments(x, running.assistantMsgId, cancelOpenToolCalls));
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
    this.set({ sentToken: this.state.sentToken + 1 });
    void this.drain(key);
  }

}
