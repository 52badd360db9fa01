// The message list: bubbles with their segments, footers and tools, the hint for older history,
// sticking to the bottom while the user is near it, and windowing of long lists.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type WheelEvent as ReactWheelEvent } from "react";
import { ArrowDown } from "lucide-react";
import { copyText } from "../shared/clipboard";
import { ErrorExplain } from "../shared/ErrorExplain";
import { windowRange } from "../shared/windowing";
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
import type { ChatMessage } from "./types";

export const STICK_THRESHOLD_PX = 140;
export const OLDER_LOAD_THRESHOLD_PX = 300;
export const WINDOW_FROM = 116;
export const WINDOW_RENDER_FROM = 140;
export const ESTIMATED_MESSAGE_PX = 176;
export const WINDOW_OVERSCAN = 10;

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

// A bubble takes only what its own drawing reads, each prop stable while it does not change: a
// stream event then draws the answer it touches, not every message of the chat again.
interface BubbleProps {
  m: ChatMessage;
  /** The answer is the one the running turn streams into. */
  live: boolean;
  extras: ToolCardExtras;
  canFork: boolean;
  sessionId: string | null;
  busy: boolean;
  waitingText: string;
  /** The running turn's stage; empty for every bubble but the live one. */
  stage: string;
}

const Bubble = memo(function Bubble({ m, live, extras, canFork, sessionId, busy, waitingText, stage }: BubbleProps) {
  const c = useController();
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
            <ToolCard key={b.segment.segmentId} segmentId={b.segment.segmentId} r={b.segment.toolCall} extras={extras} />
          ) : (
            <ToolGroup key={b.id} records={b.segments.map((s) => s.toolCall)}>
              {b.segments.map((s) => (
                <ToolCard key={s.segmentId} segmentId={s.segmentId} r={s.toolCall} extras={extras} />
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

export function MessageList({ entry, visible }: { entry: SessionEntry; visible: boolean }) {
  const c = useController();
  const state = useChatState();
  const listRef = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const [showBottom, setShowBottom] = useState(false);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(800);
  const pendingCorrection = useRef<number | null>(null);

  const texts = personaTexts(state.persona.preset, state.persona.name);
  const running = entry.running;
  const stage = running ? stageText(texts, running.requestStage) : "";
  const onToggle = useCallback(
    (segmentId: string) => {
      const key = c.viewKey();
      const e = c.entry(key);
      const msg = e?.messages.find((m) => m.segments?.some((s) => s.segmentId === segmentId));
      if (!msg) return;
      c.setMessageSegments(key, msg.id, toggleToolCollapsed(msg.segments ?? [], segmentId));
    },
    [c],
  );
  const pets = state.pets;
  const petTools = entry.panels.petTools;
  const petQuestions = entry.panels.petClarifications;
  const extras = useMemo<ToolCardExtras>(() => ({ pets, petTools, petQuestions, onToggle }), [pets, petTools, petQuestions, onToggle]);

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

  // Where the list last was: a scroll upwards away from the bottom is the user's (the view only
  // ever scrolls down), and it ends the sticking even close to the bottom; scrolling back down to
  // the bottom, or 滚动到底部, starts it again. Growth of the content sends no scroll event.
  const lastTop = useRef(0);
  const onScroll = () => {
    const el = listRef.current;
    if (!el || !visible) return;
    const fromBottom = el.scrollHeight - el.scrollTop - el.clientHeight;
    const movedUp = el.scrollTop < lastTop.current - 1;
    lastTop.current = el.scrollTop;
    if (fromBottom > STICK_THRESHOLD_PX || (movedUp && fromBottom > 1)) stick.current = false;
    else if (!movedUp) stick.current = true;
    setShowBottom(!stick.current);
    setScrollTop(el.scrollTop);
    setHeight(el.clientHeight);
    void maybeLoadOlder();
  };

  // A wheel turned upwards is the user's wish to read back, even before its scroll event arrives.
  const onWheel = (ev: ReactWheelEvent) => {
    const el = listRef.current;
    if (!el || ev.deltaY >= 0 || el.scrollHeight <= el.clientHeight) return;
    stick.current = false;
    setShowBottom(true);
  };

  // Older messages went in above: keep the reading position by the added height.
  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el || pendingCorrection.current === null) return;
    const added = el.scrollHeight - pendingCorrection.current;
    pendingCorrection.current = null;
    if (added > 0) el.scrollTop += added;
  }, [entry.messages.length]);

  // A session newly in view starts at its bottom, reached at once: a smooth scroll down a long list
  // sends scroll events from near its top, which would end the sticking, move the window up and
  // load older history the user never scrolled to.
  const shownId = useRef<string | null>(null);
  const opening = shownId.current !== entry.id;
  useLayoutEffect(() => {
    shownId.current = entry.id;
    stick.current = true;
    setShowBottom(false);
    const el = listRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [entry.id]);

  // A resized window keeps a list that sat at its bottom there, so the newest message stays in
  // view; no render follows a resize by itself.
  useEffect(() => {
    const el = listRef.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (!stick.current || el.clientHeight === 0) return;
      el.scrollTop = el.scrollHeight;
      setHeight(el.clientHeight);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    const el = listRef.current;
    if (!el || !visible || !stick.current) return;
    const behavior = running ? "auto" : "smooth";
    if (typeof el.scrollTo === "function") el.scrollTo({ top: el.scrollHeight, behavior });
    else el.scrollTop = el.scrollHeight;
  });

  const messages = entry.messages;
  let windowStart = 0;
  let windowEnd = messages.length;
  if (messages.length > WINDOW_FROM) {
    const range = windowRange(messages.length, scrollTop, height, ESTIMATED_MESSAGE_PX, WINDOW_OVERSCAN);
    windowStart = range.start;
    windowEnd = range.end;
    if (stick.current || opening) {
      windowEnd = messages.length;
      windowStart = Math.max(0, messages.length - range.perView - 2 * WINDOW_OVERSCAN);
    }
  }
  const windowed = messages.length > WINDOW_RENDER_FROM;
  const shown = windowed ? messages.slice(windowStart, windowEnd) : messages;
  const sessionId = state.inView;
  const canFork = !!sessionId && entry.stored && !running;

  let hint: string | null = null;
  if (state.loadingOlder) hint = "正在加载更早的消息…";
  else if (entry.partial) hint = `前面还有 ${entry.omittedCount} 条消息，向上滚动自动加载。`;
  else if (entry.stored && entry.omittedCount === 0 && messages.length > 1 && entry.everPartial) hint = "更早的历史已全部加载。";

  return (
    <div className="message-list" ref={listRef} onScroll={onScroll} onWheel={onWheel}>
      {hint && <div className="history-hint">{hint}</div>}
      {windowed && <div style={{ height: windowStart * ESTIMATED_MESSAGE_PX }} aria-hidden />}
      {shown.map((m) => {
        const live = running?.assistantMsgId === m.id;
        return (
          <Bubble
            key={m.id}
            m={m}
            live={live}
            extras={extras}
            canFork={canFork}
            sessionId={sessionId}
            busy={!!running}
            waitingText={texts.waiting}
            stage={live ? stage : ""}
          />
        );
      })}
      {windowed && <div style={{ height: (messages.length - windowEnd) * ESTIMATED_MESSAGE_PX }} aria-hidden />}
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
