// The message list: bubbles with their segments, footers and tools, and the hint for older history.
// Its scrolling (sticking to the bottom while the user is near it) and the windowing of long lists
// are the `useListScroll` hook's.
import { createContext, memo, useCallback, useContext, useMemo } from "react";
import { ArrowDown } from "lucide-react";
import { copyText } from "../shared/clipboard";
import { ErrorExplain } from "../shared/ErrorExplain";
import { RenderGuard } from "../shared/RenderGuard";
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
import { useListScroll } from "./useListScroll";
import type { ChatMessage, ToolCallRecord } from "./types";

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

// What a running turn holds back in every bubble: forking from a message and retrying a failed one.
// The list hands it down by context and only those two buttons read it, so a turn's start and end
// draw those buttons again, not every bubble of the chat.
interface TurnHold {
  canFork: boolean;
  busy: boolean;
}
const TurnHoldContext = createContext<TurnHold>({ canFork: false, busy: false });

function ForkButton({ messageId }: { messageId: string }) {
  const c = useController();
  const { canFork } = useContext(TurnHoldContext);
  // Left out while a turn runs (not merely disabled): nothing to click, focus or announce.
  if (!canFork) return null;
  return (
    <button type="button" className="btn-link" onClick={() => void c.fork(messageId)}>
      从此处分叉
    </button>
  );
}

function RetryButton({ m }: { m: ChatMessage }) {
  const c = useController();
  const { busy } = useContext(TurnHoldContext);
  return (
    <button type="button" className="btn-link" disabled={busy || !m.retryPayload} onClick={() => c.retry(m.id)}>
      重试本条
    </button>
  );
}

function MessageTools({ m, sessionId }: { m: ChatMessage; sessionId: string | null }) {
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
      <ForkButton messageId={m.id} />
      <button type="button" className="btn-link" onClick={() => void favorite()}>
        收藏
      </button>
      <button type="button" className="btn-link" onClick={() => void memory()}>
        更新记忆
      </button>
    </div>
  );
}

function ErrorTools({ m }: { m: ChatMessage }) {
  const c = useController();
  return (
    <div className="message-tools">
      <RetryButton m={m} />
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
  sessionId: string | null;
  waitingText: string;
  /** The running turn's stage; empty for every bubble but the live one. */
  stage: string;
}

const Bubble = memo(function Bubble({ m, live, extras: listExtras, toggleCard, sessionId, waitingText, stage }: BubbleProps) {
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
      {m.status === "error" && <ErrorTools m={m} />}
      {m.id !== WELCOME_ID && m.status === "done" && <MessageTools m={m} sessionId={sessionId} />}
    </div>
  );
});

// A turn's start and end set the live panels anew, each map a new empty object; read as the same
// empty one, they leave every bubble's props as they were.
const NONE: Record<string, never> = Object.freeze({}) as Record<string, never>;
function orNone<T>(map: Record<string, T>): Record<string, T> {
  for (const _ in map) return map;
  return NONE;
}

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
  const petTools = orNone(entry.panels.petTools);
  const petQuestions = orNone(entry.panels.petClarifications);
  const extras = useMemo<ListExtras>(() => ({ pets, petTools, petQuestions }), [pets, petTools, petQuestions]);

  const messages = entry.messages;
  const loadOlder = useCallback(() => c.loadOlder(), [c]);
  const { listRef, topSpacerRef, onScroll, onWheel, onPointerDown, onKeyDown, showBottom, toBottom, shown, windowed, topSpacer, bottomSpacer } =
    useListScroll({
      entry,
      visible,
      running: !!running,
      sentToken: state.sentToken,
      loadingOlder: state.loadingOlder,
      loadOlder,
    });
  const sessionId = state.inView;
  const canFork = !!sessionId && entry.stored && !running;
  const busy = !!running;
  const hold = useMemo<TurnHold>(() => ({ canFork, busy }), [canFork, busy]);

  let hint: string | null = null;
  if (state.loadingOlder) hint = "正在加载更早的消息…";
  else if (entry.partial) hint = `前面还有 ${entry.omittedCount} 条消息，向上滚动自动加载。`;
  else if (entry.stored && entry.omittedCount === 0 && messages.length > 1 && entry.everPartial) hint = "更早的历史已全部加载。";

  return (
    <TurnHoldContext.Provider value={hold}>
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
                sessionId={sessionId}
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
            onClick={toBottom}
          >
            <ArrowDown size={14} /> 滚动到底部
          </button>
        )}
      </div>
    </TurnHoldContext.Provider>
  );
}
