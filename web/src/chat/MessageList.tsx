// The message list: bubbles with their segments, footers and tools, the hint for older history,
// sticking to the bottom while the user is near it, and windowing of long lists.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type WheelEvent as ReactWheelEvent } from "react";
import { ArrowDown } from "lucide-react";
import { copyText } from "../shared/clipboard";
import { ErrorExplain } from "../shared/ErrorExplain";
import { RenderGuard } from "../shared/RenderGuard";
import { measuredTops, windowByPx } from "../shared/windowing";
import { readActiveCharacterId } from "../page_state/events";
import { MESSAGE_BUBBLE_ATTRIBUTE } from "../shared/context_menu";
import { addFavorite, forceMemoryUpdate } from "./api";
import { useChatState, useController } from "./ChatContext";
import type { SessionEntry } from "./controller";
import { WELCOME_ID } from "./ids";
import { Markdown } from "./Markdown";
import { toPlainText } from "./markdown";
import { personaTexts, stageText } from "./persona";
import { renderBlocks, toggleToolCollapsed } from "./segments";
import { ToolCard, ToolGroup, type ToolCardExtras } from "./ToolCards";
import type { ChatMessage, ToolCallRecord } from "./types";

export const STICK_THRESHOLD_PX = 140;
export const OLDER_LOAD_THRESHOLD_PX = 300;
export const WINDOW_FROM = 116;
export const WINDOW_RENDER_FROM = 140;
export const ESTIMATED_MESSAGE_PX = 176;
export const WINDOW_OVERSCAN = 10;
/** How long the list's scrolling must be still before corrections held in the top spacer are applied. */
export const SCROLL_SETTLE_MS = 150;
/** How far past the visible part, above and below, bubbles are drawn: ten of the estimated size. */
export const WINDOW_OVERSCAN_PX = WINDOW_OVERSCAN * ESTIMATED_MESSAGE_PX;

/** The first bubble in view when the list was last read: its message, its top in the list's content and in the view. */
interface Anchor {
  id: string;
  contentTop: number;
  viewTop: number;
}

// The drawn heights of messages (bubble and the gap after it), by what decides them: role, state,
// segments and text. A bubble mounted again, or a session opened again, starts at its own height;
// the ones never drawn count as the mean of their role's. Heights hold for the list's width they
// were measured at. Two messages of a list that read alike ("好的。" after a command, twice) are
// told apart by their place among the alike ones: sharing one key, a taller and a shorter bubble
// would each overwrite the other's height at every drawing and the list would redraw without end.
const MAX_KEPT_HEIGHTS = 20000;
const drawnHeights = new Map<string, number>();
let drawnWidth = 0;
// A message object never changes (an edit makes a new one), so its key is made once.
const contentKeys = new WeakMap<ChatMessage, string>();
function contentKey(m: ChatMessage): string {
  let key = contentKeys.get(m);
  if (key === undefined) {
    key = `${m.role}|${m.status}|${m.segments?.length ?? 0}|${m.content}`;
    contentKeys.set(m, key);
  }
  return key;
}
// Each list of messages (a new array with every change) gets its keys once, distinct within it.
const listKeys = new WeakMap<readonly ChatMessage[], Map<ChatMessage, string>>();
function heightKeysOf(list: readonly ChatMessage[]): Map<ChatMessage, string> {
  let keys = listKeys.get(list);
  if (keys) return keys;
  keys = new Map();
  const alike = new Map<string, number>();
  for (const m of list) {
    const base = contentKey(m);
    const n = alike.get(base) ?? 0;
    alike.set(base, n + 1);
    keys.set(m, n === 0 ? base : `${base}#${n}`);
  }
  listKeys.set(list, keys);
  return keys;
}
function keepHeight(key: string, px: number): boolean {
  const had = drawnHeights.get(key);
  if (had !== undefined && Math.abs(had - px) < 0.5) return false;
  drawnHeights.delete(key);
  drawnHeights.set(key, px);
  if (drawnHeights.size > MAX_KEPT_HEIGHTS) drawnHeights.delete(drawnHeights.keys().next().value as string);
  return true;
}

const zh = new Intl.NumberFormat("zh-CN");

function clock(ts: number): string {
  const d = new Date(ts);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

function duration(sec: number): string {
  const s = Math.max(0, Math.round(sec));
  return `${String(Math.floor(s / 60)).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}`;
}

function Footer({ m }: { m: ChatMessage }) {
  if (m.role === "user") return m.status === "queued" ? <div className="message-footer">排队中</div> : null;
  if (m.status !== "done" || m.id === WELCOME_ID) return null;
  const parts: string[] = [];
  if (m.generationDurationSec !== undefined) parts.push(`耗时 ${duration(m.generationDurationSec)}`);
  if (m.usagePromptTokens !== undefined && m.usageCompletionTokens !== undefined) {
    parts.push(`输入 ${zh.format(m.usagePromptTokens)} token · 输出 ${zh.format(m.usageCompletionTokens)} token`);
  } else {
    const input = m.inputCharCount === undefined ? "--" : `${zh.format(m.inputCharCount)} 字`;
    parts.push(`输入 ${input} · 输出 ${zh.format(m.outputCharCount ?? 0)} 字`);
  }
  if (m.modelName) parts.push(m.modelRole ? `模型 ${m.modelName}（${m.modelRole}）` : `模型 ${m.modelName}`);
  parts.push(clock(m.timestamp));
  return <div className="message-footer">{parts.join(" · ")}</div>;
}

function MessageTools({ m, canFork, sessionId }: { m: ChatMessage; canFork: boolean; sessionId: string | null }) {
  const c = useController();
  const copy = async (text: string, okText: string) => {
    if (!text) return c.notify("当前消息暂无可复制文本");
    c.notify((await copyText(text)) ? okText : "复制失败，请手动复制");
  };
  const favorite = async () => {
    if (!sessionId) return c.notify("当前没有活跃会话");
    const r = await addFavorite({
      session_id: sessionId,
      character_id: readActiveCharacterId() || "",
      message_role: m.role,
      message_content: m.role === "user" ? (m.rawContent ?? m.content) : m.content,
      message_timestamp: new Date(m.timestamp).toISOString(),
      note: null,
    });
    c.notify(r.ok ? "已收藏" : r.error || "收藏失败");
  };
  const memory = async () => {
    const text = m.role === "user" ? (m.rawContent ?? m.content) : m.content;
    if (!text.trim()) return c.notify("消息内容为空，无法更新记忆");
    if (!sessionId) return c.notify("当前没有活跃会话");
    const r = await forceMemoryUpdate(sessionId, text, m.role);
    c.notify(r.ok ? "已提交记忆更新（后台处理中）" : r.error || "记忆更新失败");
  };
  return (
    <div className="message-tools">
      {m.role === "user" ? (
        <button type="button" className="btn-link" onClick={() => void copy(m.rawContent ?? m.content, "已复制原文")}>
          复制
        </button>
      ) : (
        <>
          <button type="button" className="btn-link" onClick={() => void copy(m.content.trim(), "已复制 Markdown 内容")}>
            Markdown
          </button>
          <button type="button" className="btn-link" onClick={() => void copy(toPlainText(m.content), "已复制纯文本")}>
            文本
          </button>
        </>
      )}
      {canFork && (
        <button type="button" className="btn-link" onClick={() => void c.fork(m.id)}>
          从此处分叉
        </button>
      )}
      <button type="button" className="btn-link" onClick={() => void favorite()}>
        收藏
      </button>
      <button type="button" className="btn-link" onClick={() => void memory()}>
        更新记忆
      </button>
    </div>
  );
}

function ErrorTools({ m, busy }: { m: ChatMessage; busy: boolean }) {
  const c = useController();
  return (
    <div className="message-tools">
      <button type="button" className="btn-link" disabled={busy || !m.retryPayload} onClick={() => c.retry(m.id)}>
        重试本条
      </button>
      <button
        type="button"
        className="btn-link"
        onClick={async () => c.notify((await copyText(m.errorDetail || m.content)) ? "错误详情已复制" : "复制失败，请手动复制错误详情")}
      >
        复制错误详情
      </button>
    </div>
  );
}

/** A message as plain text, for the stand-in of one that could not be drawn. */
function messageRaw(m: ChatMessage): string {
  const parts: string[] = [];
  for (const s of m.segments ?? []) parts.push(s.type === "text" ? s.content : cardRaw(s.toolCall));
  if (parts.length === 0 || (m.status === "error" && m.content)) parts.push(m.content);
  return parts.join("\n\n");
}

function cardRaw(r: ToolCallRecord): string {
  const lines = [`[${r.name}] ${r.status}`, r.arguments];
  if (r.result) lines.push(r.result.success ? r.result.output : r.result.error || r.result.output);
  return lines.join("\n");
}

function GuardedCard({ segmentId, r, extras }: { segmentId: string; r: ToolCallRecord; extras: ToolCardExtras }) {
  return (
    <RenderGuard what="工具卡片" inline raw={() => cardRaw(r)} resetKey={r}>
      <ToolCard segmentId={segmentId} r={r} extras={extras} />
    </RenderGuard>
  );
}

// A bubble takes only what its own drawing reads, each prop stable while it does not change: a
// stream event then draws the answer it touches, not every message of the chat again.
type ListExtras = Omit<ToolCardExtras, "onToggle">;

interface BubbleProps {
  m: ChatMessage;
  /** The answer is the one the running turn streams into. */
  live: boolean;
  extras: ListExtras;
  toggleCard: (messageId: string, segmentId: string) => void;
  canFork: boolean;
  sessionId: string | null;
  busy: boolean;
  waitingText: string;
  /** The running turn's stage; empty for every bubble but the live one. */
  stage: string;
}

const Bubble = memo(function Bubble({ m, live, extras: listExtras, toggleCard, canFork, sessionId, busy, waitingText, stage }: BubbleProps) {
  const c = useController();
  const messageId = m.id;
  const extras = useMemo<ToolCardExtras>(
    () => ({ ...listExtras, onToggle: (segmentId: string) => toggleCard(messageId, segmentId) }),
    [listExtras, toggleCard, messageId],
  );
  const isLive = m.status === "sending" && live;
  const onLinkError = useCallback((e: string) => c.notify(e || "打开链接失败，请稍后重试"), [c]);
  if (m.proactive) {
    // The prompt a heartbeat gave the character: a small line before its message, not a bubble the
    // user sent.
    return (
      <div className="message is-proactive" data-message-id={m.id}>
        <div className="proactive-line" title={m.content}>
          主动消息
        </div>
      </div>
    );
  }
  let body: React.ReactNode;
  if (m.role === "user") {
    body = <Markdown text={m.content} onLinkError={onLinkError} />;
  } else {
    const segments = m.segments ?? [];
    const blocks = renderBlocks(segments);
    body = (
      <>
        {m.status === "error" && segments.length === 0 ? null : blocks.map((b) =>
          b.kind === "text" ? (
            <Markdown key={b.segment.segmentId} text={b.segment.content} onLinkError={onLinkError} live={m.status === "sending"} />
          ) : b.kind === "tool" ? (
            <GuardedCard key={b.segment.segmentId} segmentId={b.segment.segmentId} r={b.segment.toolCall} extras={extras} />
          ) : (
            <ToolGroup key={b.id} records={b.segments.map((s) => s.toolCall)}>
              {b.segments.map((s) => (
                <GuardedCard key={s.segmentId} segmentId={s.segmentId} r={s.toolCall} extras={extras} />
              ))}
            </ToolGroup>
          ),
        )}
        {segments.length === 0 && m.status !== "error" && m.id === WELCOME_ID && <Markdown text={m.content} />}
        {segments.length === 0 && m.status !== "error" && m.id !== WELCOME_ID && m.status === "done" && <Markdown text={m.content} />}
        {m.status === "sending" && segments.length === 0 && <div className="stage-text">{isLive && stage ? stage : waitingText}</div>}
        {m.status === "sending" && segments.length > 0 && <span className="typing-dots" aria-label="生成中">···</span>}
        {m.status === "error" && <div className="message-error">{m.content}</div>}
        {m.status === "error" && <ErrorExplain detail={m.errorDetail} shown={m.content} />}
      </>
    );
  }
  return (
    <div className={`message is-${m.role} is-${m.status}`} data-message-id={m.id}>
      <div className="bubble" {...{ [MESSAGE_BUBBLE_ATTRIBUTE]: "" }}>
        {body}
      </div>
      <Footer m={m} />
      {m.status === "error" && <ErrorTools m={m} busy={busy} />}
      {m.id !== WELCOME_ID && m.status === "done" && <MessageTools m={m} canFork={canFork} sessionId={sessionId} />}
    </div>
  );
});

const ROLE_NAMES: Record<string, string> = { user: "用户", assistant: "助手" };

/** The list and each of its messages fail alone: a part that cannot be drawn shows its text instead. */
export function MessageList({ entry, visible }: { entry: SessionEntry; visible: boolean }) {
  return (
    <RenderGuard
      what="消息列表"
      resetKey={entry.id}
      raw={() => entry.messages.map((m) => `${ROLE_NAMES[m.role] ?? m.role}：${messageRaw(m)}`).join("\n\n")}
      shell={(standIn) => <div className="message-list">{standIn}</div>}
    >
      <MessageListBody entry={entry} visible={visible} />
    </RenderGuard>
  );
}

function MessageListBody({ entry, visible }: { entry: SessionEntry; visible: boolean }) {
  const c = useController();
  const state = useChatState();
  const listRef = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const [showBottom, setShowBottom] = useState(false);
  // Where the list was scrolled to and how tall its view was, as last reported. Only the window
  // reads them: a list too short to be windowed draws every bubble wherever it is scrolled, so its
  // scroll events, one after each growth of a stuck list that its own scroll took to the bottom,
  // draw nothing again.
  const seen = useRef({ scrollTop: 0, height: 800 });
  const [, setSeenVersion] = useState(0);
  const pendingCorrection = useRef<number | null>(null);
  // Bumped when a drawn height changed, so the spacers and the window follow.
  const [heightsVersion, setHeightsVersion] = useState(0);
  // How far the first message starts into the list's content (its padding and the history hint).
  const leadPx = useRef(0);
  // The first bubble in view: when heights above it are corrected, or older messages go in above,
  // the list scrolls by as much, so what the user reads stays where it was.
  const anchor = useRef<Anchor | null>(null);
  // While the user scrolls (a wheel's animated scroll, a dragged bar), any write of the scroll
  // position ends the engine's scroll animation, so the wheel would travel a fraction of its
  // notches. Corrections above the first bubble in view then go into the top spacer instead:
  // `spacerOffset` is how much taller it is drawn than its true height. When the scrolling has
  // been still for SCROLL_SETTLE_MS, the spacer and the scroll position are set true together.
  const topSpacerRef = useRef<HTMLDivElement>(null);
  const spacerOffset = useRef(0);
  const scrollingUntil = useRef(0);
  const settleTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [, setSettled] = useState(0);

  const texts = personaTexts(state.persona.preset, state.persona.name);
  const running = entry.running;
  const stage = running ? stageText(texts, running.requestStage) : "";
  // A card's fold is found by its message and its segment together: the same call may stand in more
  // than one message (a copied or retried history), and each card opens and closes by itself.
  const toggleCard = useCallback(
    (messageId: string, segmentId: string) => {
      const key = c.viewKey();
      const msg = c.entry(key)?.messages.find((m) => m.id === messageId);
      if (!msg) return;
      c.setMessageSegments(key, msg.id, toggleToolCollapsed(msg.segments ?? [], segmentId));
    },
    [c],
  );
  const pets = state.pets;
  const petTools = entry.panels.petTools;
  const petQuestions = entry.panels.petClarifications;
  const extras = useMemo<ListExtras>(() => ({ pets, petTools, petQuestions }), [pets, petTools, petQuestions]);

  const maybeLoadOlder = useCallback(async () => {
    const el = listRef.current;
    if (!el || !entry.partial || state.loadingOlder) return;
    if (el.scrollHeight <= el.clientHeight) return;
    if (el.scrollTop > OLDER_LOAD_THRESHOLD_PX) return;
    const before = el.scrollHeight;
    pendingCorrection.current = before;
    const added = await c.loadOlder();
    if (added === 0) pendingCorrection.current = null;
  }, [c, entry.partial, state.loadingOlder]);

  /**
   * The first bubble in the list's visible part, with its place; null without layout or when only
   * spacers are in view. The welcome is passed over: older history goes in after it, and what the
   * user reads is the history.
   */
  const findAnchor = (): Anchor | null => {
    const el = listRef.current;
    if (!el) return null;
    const box = el.getBoundingClientRect();
    if (box.height <= 0) return null;
    for (const b of el.querySelectorAll<HTMLElement>(":scope > .message")) {
      const id = b.dataset.messageId;
      if (!id || id === WELCOME_ID) continue;
      const r = b.getBoundingClientRect();
      if (r.top >= box.bottom) break;
      if (r.bottom > box.top) return { id, contentTop: r.top - box.top + el.scrollTop, viewTop: r.top - box.top };
    }
    return null;
  };

  // Where the list last was: a scroll upwards away from the bottom is the user's (the view only
  // ever scrolls down), and it ends the sticking even close to the bottom; scrolling back down to
  // the bottom, or 滚动到底部, starts it again. Growth of the content sends no scroll event.
  const lastTop = useRef(0);
  const lastHeight = useRef(0);
  // The list's own smooth scroll to the bottom is under way: its scroll events, reported from
  // anywhere above the bottom on the way down, are not the user's.
  const ownSmooth = useRef(false);
  /** The list was placed by its own code: its next scroll event is read from here. */
  const placed = (el: HTMLElement) => {
    lastTop.current = el.scrollTop;
    lastHeight.current = el.scrollHeight;
  };
  /** The spacer's drawn excess is given back to the scroll position, once the scrolling is still. */
  const settle = () => {
    settleTimer.current = null;
    const el = listRef.current;
    const spacer = topSpacerRef.current;
    const offset = spacerOffset.current;
    spacerOffset.current = 0;
    if (!el || !spacer || Math.abs(offset) < 0.5) return;
    spacer.style.height = `${Math.max(0, (parseFloat(spacer.style.height) || 0) - offset)}px`;
    if (stick.current && !leftByHand(el)) el.scrollTop = el.scrollHeight;
    else el.scrollTop -= offset;
    placed(el);
    anchor.current = findAnchor();
    setSettled((v) => v + 1);
  };
  // The user's own hand on the list: a pointer pressed in it (on its scroll bar, a touch, a
  // middle-click scroll) and held, or let go a moment ago. A dragged bar moves the list at once but
  // reports its scroll only in the next frame; a drawing in between must not read the list as still
  // at its bottom and take it back there.
  const pointerHeld = useRef(false);
  const pointerUntil = useRef(0);
  useEffect(() => {
    const up = () => {
      if (!pointerHeld.current) return;
      pointerHeld.current = false;
      pointerUntil.current = performance.now() + SCROLL_SETTLE_MS;
    };
    const names = ["pointerup", "pointercancel", "mouseup", "blur"] as const;
    for (const n of names) window.addEventListener(n, up, true);
    return () => {
      for (const n of names) window.removeEventListener(n, up, true);
    };
  }, []);
  /**
   * Before the list places itself at its bottom: when the user's hand took it up since it was last
   * placed or reported, and it is now short of the bottom, the sticking ends there, as the coming
   * scroll event would end it. Growth of the content alone never lowers the scroll position, so
   * without the user's input a lower position is left to the sticking.
   */
  const leftByHand = (el: HTMLElement): boolean => {
    if (!stick.current) return false;
    if (!pointerHeld.current && performance.now() >= pointerUntil.current) return false;
    if (el.scrollTop >= lastTop.current - 1) return false;
    if (el.scrollHeight - el.scrollTop - el.clientHeight <= 1) {
      // Still at the bottom: the content got shorter under the pointer (a card folded) and the
      // browser moved the view up with it. The next drawing reads the list from here.
      placed(el);
      return false;
    }
    stick.current = false;
    ownSmooth.current = false;
    lastTop.current = el.scrollTop;
    lastHeight.current = el.scrollHeight;
    anchor.current = findAnchor();
    setShowBottom(true);
    return true;
  };
  const userScrolling = () => {
    scrollingUntil.current = performance.now() + SCROLL_SETTLE_MS;
    if (settleTimer.current !== null) clearTimeout(settleTimer.current);
    settleTimer.current = setTimeout(settle, SCROLL_SETTLE_MS);
  };
  useEffect(() => () => {
    if (settleTimer.current !== null) clearTimeout(settleTimer.current);
  }, []);

  const onScroll = () => {
    const el = listRef.current;
    if (!el || !visible) return;
    userScrolling();
    const fromBottom = el.scrollHeight - el.scrollTop - el.clientHeight;
    const movedUp = el.scrollTop < lastTop.current - 1;
    lastTop.current = el.scrollTop;
    // Far from the bottom without moving up is the user's only if the content did not grow since the
    // list was last placed: an answer can outgrow a stuck list before that scroll is reported.
    const grew = el.scrollHeight > lastHeight.current + 1;
    lastHeight.current = el.scrollHeight;
    const onItsWay = ownSmooth.current && !movedUp;
    if (fromBottom <= 1 || movedUp) ownSmooth.current = false;
    // Growth and the list's own smooth scroll keep a stuck list stuck; they never stick a list the
    // user left, however its scroll event reads (its place may have been taken before the event).
    if ((fromBottom > STICK_THRESHOLD_PX && !grew && !onItsWay) || (movedUp && fromBottom > 1)) stick.current = false;
    else if (!movedUp && (fromBottom <= STICK_THRESHOLD_PX || stick.current)) stick.current = true;
    anchor.current = findAnchor();
    // Set only when it changes: even an unchanged value may draw the list once more.
    if (showBottom === stick.current) setShowBottom(!stick.current);
    const wasSeen = seen.current;
    seen.current = { scrollTop: el.scrollTop, height: el.clientHeight };
    const moved = wasSeen.scrollTop !== el.scrollTop || wasSeen.height !== el.clientHeight;
    // A stuck list short of its bottom is drawn again too: the drawing takes it the rest of the way.
    if (moved && (entry.messages.length > WINDOW_RENDER_FROM || (stick.current && fromBottom > 1))) setSeenVersion((v) => v + 1);
    void maybeLoadOlder();
  };

  // A wheel turned upwards is the user's wish to read back, even before its scroll event arrives.
  const onWheel = (ev: ReactWheelEvent) => {
    const el = listRef.current;
    userScrolling();
    ownSmooth.current = false;
    if (!el || ev.deltaY >= 0 || el.scrollHeight <= el.clientHeight) return;
    stick.current = false;
    setShowBottom(true);
  };

  const onPointerDown = () => {
    pointerHeld.current = true;
  };

  // A key that scrolls a focused list upwards reads back like the wheel; keys typed into a field
  // inside the list (a card's reply box) scroll nothing.
  const onKeyDown = (ev: ReactKeyboardEvent) => {
    const el = listRef.current;
    const t = ev.target as HTMLElement;
    if (!el || t.closest("input, textarea, select, [contenteditable]") || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    const up = ev.key === "ArrowUp" || ev.key === "PageUp" || ev.key === "Home" || (ev.key === " " && ev.shiftKey);
    if (!up || el.scrollHeight <= el.clientHeight) return;
    userScrolling();
    ownSmooth.current = false;
    stick.current = false;
    setShowBottom(true);
  };

  // A session newly in view starts at its bottom, reached at once: a smooth scroll down a long list
  // sends scroll events from near its top, which would end the sticking, move the window up and
  // load older history the user never scrolled to. Until its first frame is shown it draws only
  // what fills the view; the bubbles past the view follow right after.
  const shownId = useRef<string | null>(null);
  const opening = shownId.current !== entry.id;
  const [openedId, setOpenedId] = useState<string | null>(null);
  useLayoutEffect(() => {
    shownId.current = entry.id;
    stick.current = true;
    spacerOffset.current = 0;
    anchor.current = null;
    setShowBottom(false);
    const el = listRef.current;
    if (el) el.scrollTop = el.scrollHeight;
    const id = entry.id;
    const frame = typeof requestAnimationFrame === "function" ? requestAnimationFrame(() => setOpenedId(id)) : (setOpenedId(id), 0);
    return () => {
      if (typeof cancelAnimationFrame === "function") cancelAnimationFrame(frame);
    };
  }, [entry.id]);

  // The user's own send brings the list back to its bottom, wherever it was read, and sticks it
  // there, so the new message, its answer and any card the turn shows are in view.
  const sentToken = state.sentToken;
  const sentSeen = useRef(sentToken);
  useLayoutEffect(() => {
    if (sentSeen.current === sentToken) return;
    sentSeen.current = sentToken;
    stick.current = true;
    ownSmooth.current = false;
    spacerOffset.current = 0;
    anchor.current = null;
    setShowBottom(false);
    const el = listRef.current;
    if (!el) return;
    el.scrollTop = el.scrollHeight;
    placed(el);
  }, [sentToken]);

  // After every drawing, before it is shown: the drawn bubbles' heights are measured, and the list
  // keeps its place. At the bottom it stays there, at once while a session opens or when bubbles
  // above the newest one changed height (the newest one growing scrolls as before); elsewhere the
  // first bubble in view stays where it was. Without a laid-out list, older messages added above
  // keep the reading position by the added height.
  const messagesDrawn = useRef(entry.messages.length);
  const drawnMessages = useRef<ChatMessage[]>([]);
  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el) return;
    const box = el.getBoundingClientRect();
    const laidOut = box.height > 0;
    let changed = false;
    let changedAbove = false;
    let at: HTMLElement | null = null;
    const mine = anchor.current;
    const keys = heightKeysOf(entry.messages);
    if (laidOut) {
      if (Math.abs(el.clientWidth - drawnWidth) >= 1) {
        // Another width wraps every text anew: what was measured at the old one is no guide.
        changedAbove = drawnHeights.size > 0;
        drawnHeights.clear();
        drawnWidth = el.clientWidth;
      }
      const byId = new Map(drawnMessages.current.map((m) => [m.id, m]));
      const newest = entry.messages.at(-1)?.id;
      let first: Element | null = null;
      for (const b of el.querySelectorAll<HTMLElement>(":scope > .message")) {
        const m = b.dataset.messageId ? byId.get(b.dataset.messageId) : undefined;
        if (!m) continue;
        first ??= b;
        if (mine && m.id === mine.id) at = b;
        const r = b.getBoundingClientRect();
        if (r.height <= 0) continue;
        if (keepHeight(keys.get(m) ?? contentKey(m), r.height + (parseFloat(getComputedStyle(b).marginBottom) || 0))) {
          changed = true;
          if (m.id !== newest) changedAbove = true;
        }
      }
      const start = first?.previousElementSibling?.hasAttribute("data-list-spacer") ? first.previousElementSibling : first;
      if (start) leadPx.current = start.getBoundingClientRect().top - box.top + el.scrollTop;
    }
    // A scroll made here is the list's own, not the user's: its scroll event is read from there.
    leftByHand(el);
    if (stick.current) {
      if (laidOut && (changedAbove || openedId !== entry.id)) {
        el.scrollTop = el.scrollHeight;
        placed(el);
      }
    } else if (at && mine) {
      const shift = at.getBoundingClientRect().top - box.top + el.scrollTop - mine.contentTop;
      const spacer = topSpacerRef.current;
      const spacerPx = spacer ? parseFloat(spacer.style.height) || 0 : 0;
      if (Math.abs(shift) < 0.5) {
        // In place already: the scroll position is left alone.
      } else if (spacer && performance.now() < scrollingUntil.current && spacerPx - shift >= 0) {
        spacerOffset.current -= shift;
        spacer.style.height = `${spacerPx - shift}px`;
      } else {
        el.scrollTop += shift;
        placed(el);
      }
    } else if (pendingCorrection.current !== null && entry.messages.length !== messagesDrawn.current) {
      // Older messages went in above: keep the reading position by the added height.
      const added = el.scrollHeight - pendingCorrection.current;
      if (added > 0) el.scrollTop += added;
    }
    if (entry.messages.length !== messagesDrawn.current) pendingCorrection.current = null;
    messagesDrawn.current = entry.messages.length;
    if (laidOut && !stick.current) anchor.current = findAnchor();
    // The newest message alone growing (an answer streaming in) needs no drawing of its own: it is
    // at the end, and the next change of the list reads its height.
    if (changedAbove || (changed && !stick.current)) setHeightsVersion((v) => v + 1);
  });

  // A resized window keeps a list that sat at its bottom there, so the newest message stays in
  // view; no render follows a resize by itself.
  useEffect(() => {
    const el = listRef.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (!stick.current || el.clientHeight === 0 || leftByHand(el)) return;
      el.scrollTop = el.scrollHeight;
      if (seen.current.height === el.clientHeight) return;
      seen.current = { ...seen.current, height: el.clientHeight };
      setSeenVersion((v) => v + 1);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    const el = listRef.current;
    if (!el || !visible || !stick.current || leftByHand(el)) return;
    const behavior = running ? "auto" : "smooth";
    if (behavior === "smooth" && el.scrollHeight - el.scrollTop - el.clientHeight > 1) ownSmooth.current = true;
    if (typeof el.scrollTo === "function") el.scrollTo({ top: el.scrollHeight, behavior });
    else el.scrollTop = el.scrollHeight;
    placed(el);
  });

  const messages = entry.messages;
  const windowed = messages.length > WINDOW_RENDER_FROM;
  // The messages' tops in the list as drawn or estimated, read again when the list or a height changes.
  const tops = useMemo(() => {
    if (!windowed) return null;
    const keys = heightKeysOf(messages);
    return measuredTops(messages, drawnHeights, (m) => keys.get(m) ?? contentKey(m), (m) => m.role, ESTIMATED_MESSAGE_PX);
  },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [messages, windowed, heightsVersion],
  );
  let windowStart = 0;
  let windowEnd = messages.length;
  if (tops) {
    // At the bottom the window reaches up from the newest message (a session just opened draws only
    // the view's height of it until its first frame is shown); elsewhere it is around the view, which
    // starts where the first bubble in view was, or by the scroll position.
    const bottomUp = stick.current || opening;
    const firstShown = !bottomUp && anchor.current ? messages.findIndex((m) => m.id === anchor.current!.id) : -1;
    const viewTop = firstShown >= 0 ? tops[firstShown] - anchor.current!.viewTop : seen.current.scrollTop - leadPx.current - spacerOffset.current;
    const above = bottomUp ? (opening || openedId !== entry.id ? 0 : WINDOW_OVERSCAN_PX) : null;
    const range = windowByPx(tops, viewTop, seen.current.height, WINDOW_OVERSCAN_PX, above);
    windowStart = range.start;
    windowEnd = range.end;
  }
  const shown = windowed ? messages.slice(windowStart, windowEnd) : messages;
  drawnMessages.current = shown;
  const topSpacer = tops ? Math.max(0, tops[windowStart] + spacerOffset.current) : 0;
  const bottomSpacer = tops ? tops[messages.length] - tops[windowEnd] : 0;
  const sessionId = state.inView;
  const canFork = !!sessionId && entry.stored && !running;

  let hint: string | null = null;
  if (state.loadingOlder) hint = "正在加载更早的消息…";
  else if (entry.partial) hint = `前面还有 ${entry.omittedCount} 条消息，向上滚动自动加载。`;
  else if (entry.stored && entry.omittedCount === 0 && messages.length > 1 && entry.everPartial) hint = "更早的历史已全部加载。";

  return (
    <div className="message-list" ref={listRef} onScroll={onScroll} onWheel={onWheel} onPointerDown={onPointerDown} onKeyDown={onKeyDown}>
      {hint && <div className="history-hint">{hint}</div>}
      {windowed && <div ref={topSpacerRef} style={{ height: topSpacer }} data-list-spacer="" aria-hidden />}
      {shown.map((m) => {
        const live = running?.assistantMsgId === m.id;
        return (
          <RenderGuard
            key={m.id}
            what="这条消息"
            raw={() => messageRaw(m)}
            resetKey={m}
            shell={(standIn) => (
              <div className={`message is-${m.role} is-${m.status}`} data-message-id={m.id}>
                {standIn}
              </div>
            )}
          >
            <Bubble
              m={m}
              live={live}
              extras={extras}
              toggleCard={toggleCard}
              canFork={canFork}
              sessionId={sessionId}
              busy={!!running}
              waitingText={texts.waiting}
              stage={live ? stage : ""}
            />
          </RenderGuard>
        );
      })}
      {windowed && <div style={{ height: bottomSpacer }} data-list-spacer="" aria-hidden />}
      {showBottom && (
        <button
          type="button"
          className="scroll-bottom"
          onClick={() => {
            const el = listRef.current;
            stick.current = true;
            setShowBottom(false);
            if (el) el.scrollTop = el.scrollHeight;
          }}
        >
          <ArrowDown size={14} /> 滚动到底部
        </button>
      )}
    </div>
  );
}
