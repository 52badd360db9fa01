// The chat view's controller: what the components call. It holds the sessions (a sessions store), the
// running turns (a turn runner given that store, with the hold of draws during the page's Python
// runs), and adds the persona and model check, approvals and clarifications, session switching,
// older history, forking and the reaction to sessions removed elsewhere.
import {
  approveToolCall,
  cancelChatAssistantStream,
  forkSession,
  getActiveConfig,
  getCharacter,
  getGlobalConfig,
  getSessionDetail,
  getSessionMessagesPage,
  rejectToolCall,
  respondToClarification,
  respondToPetClarification,
  type ApprovalScope,
} from "./api";
import {
  emitSessionLifecycle,
  onCharacterChanged,
  onSessionLifecycle,
  readActiveCharacterId,
  storeCurrentSessionId,
  type SessionLifecycleDetail,
} from "../page_state/events";
import { isDesktop } from "../bridge/ipc";
import { uuidV4 } from "../shared/uuid";
import { normalizePets } from "../shared/tables";
import { convertStoredMessages, historyFromDetail, type SessionDetail, type StoredMessage } from "./history";
import { unlistedSenderLabel } from "../shared/unlisted_sender";
import { WELCOME_ID } from "./ids";
import { findToolCall, upsertToolCall, type ToolCallPatch } from "./segments";
import {
  CLARIFICATION_CLOSE_MS,
  DETAIL_MESSAGE_LIMIT,
  newEntry,
  num,
  OLDER_PAGE_SIZE,
  PET_CLARIFICATION_CLOSE_MS,
  SessionsStore,
  str,
  TEXTS,
  updateSegments,
  welcomeMessage,
  type Draft,
  type SessionEntry,
} from "./sessions_store";
import { PythonRunHold, type Clock } from "./python_run_hold";
import { TurnRunner } from "./turn_runner";
import { emptyPanels, type Segment } from "./types";

export * from "./sessions_store";
export { STREAM_EVENTS } from "./turn_runner";
export type { ChatAssistantResponse } from "./api";

export class ChatController {
  private readonly store: SessionsStore;
  private readonly runner: TurnRunner;
  private showToken = 0;
  /** True while the first-entry guide still waits for the user. */
  guidePending = false;

  /**
   * A store made by the caller (a test that seeds the sessions) or one of its own; `clock` runs the
   * timers of the hold of draws during the page's Python runs.
   */
  constructor(parts: { store?: SessionsStore; clock?: Clock } = {}) {
    this.store = parts.store ?? new SessionsStore();
    this.runner = new TurnRunner(this.store, new PythonRunHold(this.store, parts.clock));
    this.subscribe = this.store.subscribe;
    this.getSnapshot = this.store.getSnapshot;
  }

  // ---- the sessions, as the components read them ----

  readonly subscribe: SessionsStore["subscribe"];
  readonly getSnapshot: SessionsStore["getSnapshot"];

  viewKey(): string {
    return this.store.viewKey();
  }

  viewEntry(): SessionEntry {
    return this.store.viewEntry();
  }

  entry(key: string): SessionEntry | undefined {
    return this.store.entry(key);
  }

  isRemoved(key: string): boolean {
    return this.store.isRemoved(key);
  }

  setMessageSegments(key: string, id: string, segments: Segment[]): void {
    this.store.setMessageSegments(key, id, segments);
  }

  notify(text: string): void {
    this.store.notify(text);
  }

  focusComposer(): void {
    this.store.focusComposer();
  }

  draft(key: string): Draft | undefined {
    return this.store.draft(key);
  }

  keepDraft(key: string, draft: Draft): void {
    this.store.keepDraft(key, draft);
  }

  // ---- sending, the queue and stopping ----

  /** Sends what the composer holds. Returns true when the composer should be cleared. */
  async send(text: string, attachments: readonly string[], planMode: boolean, skipped: Readonly<Record<string, string>> = {}): Promise<boolean> {
    if (this.guidePending) {
      this.notify(TEXTS.guidePending);
      return false;
    }
    return this.runner.send(text, attachments, planMode, skipped);
  }

  stop(): Promise<void> {
    return this.runner.stop();
  }

  retry(messageId: string): void {
    this.runner.retry(messageId);
  }

  moveJob(key: string, jobId: string, toIndex: number): void {
    this.runner.moveJob(key, jobId, toIndex);
  }

  removeJob(key: string, jobId: string): void {
    this.runner.removeJob(key, jobId);
  }

  clearQueue(key: string): void {
    this.runner.clearQueue(key);
  }

  // ---- persona, pets and the model check ----

  async loadPersona(): Promise<void> {
    const characterId = readActiveCharacterId();
    const [global, character] = await Promise.all([
      getGlobalConfig(),
      getCharacter(characterId),
    ]);
    let { preset, prompt, name, welcome, ownModel } = this.store.state.persona;
    let pets = this.store.state.pets;
    if (global.ok && global.data) {
      const g = global.data;
      preset = str(g.persona_preset) || "office_partner";
      prompt = str(g.persona_prompt);
      pets = normalizePets(g.pet_agents);
    }
    if (character.ok && character.data) {
      const c = character.data;
      name = str(c.name).trim() || name;
      welcome = str(c.welcome_message).trim();
      ownModel = !!(str(c.model_provider_id).trim() && str(c.model_id).trim());
      if (c.use_persona_preset === true && str(c.persona_preset).trim()) {
        preset = str(c.persona_preset).trim();
        prompt = str(c.persona_prompt);
      }
    }
    const persona = { preset, prompt, name, welcome, ownModel };
    this.store.set({ persona, pets });
    // A view that shows only its welcome message takes the new wording.
    const key = this.viewKey();
    this.store.putEntry(key, (e) =>
      e.messages.length === 1 && e.messages[0].id === WELCOME_ID ? { ...e, messages: [welcomeMessage(persona)] } : e,
    );
  }

  async checkModel(): Promise<void> {
    if (!isDesktop()) {
      this.store.set({ model: { checked: true, configured: true, error: null } });
      return;
    }
    const r = await getActiveConfig();
    if (!r.ok) {
      this.store.set({ model: { checked: true, configured: false, error: r.error || TEXTS.modelReadFailed } });
      return;
    }
    this.store.set({
      model: { checked: true, configured: r.data?.general?.is_configured === true, error: null, proBound: r.data?.pro?.is_configured === true },
    });
  }


  // ---- approvals, clarifications, stop ----

  private sessionOfRequest(requestId: string): string | null {
    const running = this.runner.sessionOf(requestId);
    if (running) return running;
    for (const [k, e] of this.store.state.sessions) {
      if (e.messages.some((m) => m.segments?.some((s) => s.type === "tool-call" && s.toolCall.requestId === requestId))) return k;
    }
    return null;
  }

  private patchStoredTool(requestId: string, callId: string, patch: ToolCallPatch): void {
    const key = this.sessionOfRequest(requestId);
    if (!key) return;
    const e = this.store.state.sessions.get(key);
    const msg = e?.messages.find((m) => findToolCall(m.segments, requestId, callId));
    if (!msg) return;
    this.store.putEntry(key, (x) => updateSegments(x, msg.id, (s) => upsertToolCall(s, requestId, callId, patch)));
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
      return;
    }
    // The card's buttons go away with the answer: the focus goes back to the composer, not to BODY.
    this.focusComposer();
  }

  async reject(requestId: string, callId: string): Promise<void> {
    const r = await rejectToolCall(requestId, callId);
    if (r.ok) {
      this.patchStoredTool(requestId, callId, { status: "rejected", rejectedReason: "user_rejected" });
    } else if (ChatController.isExpired(r.error)) {
      this.patchStoredTool(requestId, callId, { status: "rejected", rejectedReason: "timeout" });
    } else {
      this.notify(r.error ? `拒绝失败：${r.error}` : TEXTS.rejectFailed);
      return;
    }
    this.focusComposer();
  }

  private findPanelsOwner(requestId: string): string | null {
    for (const [k, e] of this.store.state.sessions) if (e.running?.requestId === requestId) return k;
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
    this.focusComposer();
    const key = this.findPanelsOwner(requestId);
    if (!key) return true;
    const matches = (e: SessionEntry) => e.panels.clarification?.callId === callId && e.panels.clarification.requestId === requestId;
    this.store.putEntry(key, (e) => (matches(e) ? { ...e, panels: { ...e.panels, clarification: { ...e.panels.clarification!, answered: answer } } } : e));
    setTimeout(() => this.store.putEntry(key, (e) => (matches(e) ? { ...e, panels: { ...e.panels, clarification: null } } : e)), CLARIFICATION_CLOSE_MS);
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
    this.focusComposer();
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
    this.store.putEntry(key, update(false));
    setTimeout(() => this.store.putEntry(key, update(true)), PET_CLARIFICATION_CLOSE_MS);
    return true;
  }

  // ---- sessions ----

  /**
   * Stores and announces the session in view. A page just started shows a new task, while the tab's
   * storage still names the session shown before the reload: left there, the sidebar would mark
   * that session as the open one.
   */
  announceView(): void {
    storeCurrentSessionId(this.store.state.inView);
  }

  /** Shows one session; a running turn of the session in view goes on in the background. */
  async showSession(rawId: string): Promise<void> {
    const id = rawId.trim();
    if (!id || this.isRemoved(id)) return;
    const current = this.store.state.sessions.get(this.viewKey());
    if (this.store.state.inView === id && !current?.running) {
      this.focusComposer();
      return;
    }
    const detached = !!current?.running && this.viewKey() !== id;
    const target = this.store.state.sessions.get(id);
    const token = ++this.showToken;
    if (target?.running && target.messages.length > 0) {
      this.store.set({ inView: id, loadingOlder: false });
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
    const previous = this.store.state.sessions.get(id);
    const entry: SessionEntry = {
      id,
      messages: [welcomeMessage(this.store.state.persona), ...convertStoredMessages(detail.messages, { sessionId: id, detail: partial ? undefined : detail })],
      history: partial ? null : historyFromDetail(detail),
      partial: partial && omitted > 0,
      omittedCount: omitted,
      stored: true,
      parentSessionId: str(detail.info?.parent_session_id).trim() || null,
      unlistedSender: unlistedSenderLabel(detail.info),
      everPartial: partial && omitted > 0,
      running: null,
      panels: emptyPanels(),
      queue: previous?.queue ?? [],
    };
    const sessions = new Map(this.store.state.sessions);
    sessions.set(id, entry);
    this.store.set({ sessions, inView: id, loadingOlder: false });
    storeCurrentSessionId(id);
    this.focusComposer();
  }

  /** Drops the cached history of a session (after a compression) and rebuilds it from `detail`. */
  replaceHistory(key: string, detail: SessionDetail | null): void {
    this.store.putEntry(key, (e) => ({ ...e, history: detail ? historyFromDetail(detail) : null }));
  }

  newTask(notice?: string): void {
    const detached = !!this.store.state.sessions.get(this.viewKey())?.running;
    const pendingId = uuidV4();
    const sessions = new Map(this.store.state.sessions);
    sessions.set(pendingId, newEntry(pendingId, this.store.state.persona));
    this.showToken++;
    this.store.set({ sessions, pendingId, inView: null, loadingOlder: false });
    storeCurrentSessionId(null);
    this.focusComposer();
    if (notice) this.notify(notice);
    else if (detached) this.notify(TEXTS.newTaskDetached);
  }

  /** Loads one page of older messages; at most one load runs at a time. */
  async loadOlder(): Promise<number> {
    const key = this.viewKey();
    const e = this.store.state.sessions.get(key);
    if (!e || !e.partial || e.omittedCount <= 0 || this.store.state.loadingOlder) return 0;
    const omitted = e.omittedCount;
    const offset = Math.max(0, omitted - OLDER_PAGE_SIZE);
    const limit = omitted - offset;
    this.store.set({ loadingOlder: true });
    const r = await getSessionMessagesPage<{ messages?: StoredMessage[] } | StoredMessage[]>(key, offset, limit);
    if (this.viewKey() !== key) return 0;
    this.store.set({ loadingOlder: false });
    if (!r.ok || !r.data) {
      if (r.error) this.notify(r.error);
      return 0;
    }
    const stored = Array.isArray(r.data) ? r.data : (r.data.messages ?? []);
    const older = convertStoredMessages(stored, { sessionId: key });
    this.store.putEntry(key, (x) => ({
      ...x,
      messages: [x.messages[0], ...older, ...x.messages.slice(1)],
      omittedCount: offset,
      partial: offset > 0,
    }));
    return older.length;
  }

  async fork(messageId: string): Promise<void> {
    const key = this.viewKey();
    const e = this.store.state.sessions.get(key);
    if (!e || !this.store.state.inView || !e.stored) {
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
    const removed = new Set(this.store.state.removed);
    const sessions = new Map(this.store.state.sessions);
    for (const id of ids) {
      removed.add(id);
      const e = sessions.get(id);
      if (e?.running) void cancelChatAssistantStream(e.running.requestId);
      this.runner.dropTurnsOf(id);
      sessions.delete(id);
      this.store.moveDraft(id, null);
    }
    this.store.set({ removed, sessions });
  }

  handleLifecycle(detail: SessionLifecycleDetail): void {
    if (detail.type === "updated") return;
    const inView = this.store.state.inView;
    if (detail.type === "cleared") {
      const known = [...this.store.state.sessions.keys()].filter((k) => k !== this.store.state.pendingId || inView === k);
      const shownStored = inView !== null && (this.store.state.sessions.get(inView)?.stored ?? false);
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
