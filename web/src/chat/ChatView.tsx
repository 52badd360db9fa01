// The chat pane of the workspace. It stays mounted while the settings are shown and is told whether
// it is visible: while hidden it keeps its state and running turns but reacts to no focus or scroll.
import { useEffect, useRef, useState } from "react";
import { useNavigate, useSearchParams } from "react-router-dom";
import { FolderOpen, Gauge } from "lucide-react";
import { getWorkingDirectory, listAttachmentAllowedRoots } from "./api";
import { isDesktop } from "../bridge/ipc";
import { readFlag, STORAGE_KEYS } from "../page_state/storage";
import { ChatContext, useChatState, useController } from "./ChatContext";
import { Composer, isAbsolutePath } from "./Composer";
import { ChatController } from "./controller";
import { usePythonRunner } from "../python/usePythonRunner";
import { ContextPanel, WorkingDirMenu } from "./HeaderTools";
import { MessageList } from "./MessageList";
import { ClarificationCard, FirstEntryGuide, PlanList, QueuePanel, SetupCard } from "./Panels";
import "./chat.css";

export interface ChatViewProps {
  visible: boolean;
  /** A controller made by the caller (tests); one of its own otherwise. */
  controller?: ChatController;
}

/** The guide opens until it was completed once and then acknowledged for good or for this run. */
export function guideNeeded(): boolean {
  if (!isDesktop()) return false;
  if (!readFlag("local", STORAGE_KEYS.firstEntryApprovalSetup)) return true;
  return !readFlag("local", STORAGE_KEYS.firstEntryWarningAck) && !readFlag("session", STORAGE_KEYS.firstEntryWarningSessionAck);
}

function rootsOf(data: unknown): string[] {
  if (Array.isArray(data)) return data.filter((v): v is string => typeof v === "string");
  if (data && typeof data === "object") {
    const out: string[] = [];
    for (const v of Object.values(data)) if (Array.isArray(v)) out.push(...v.filter((x): x is string => typeof x === "string"));
    return out;
  }
  return [];
}

function ChatBody({ visible }: { visible: boolean }) {
  const state = useChatState();
  const c = useController();
  const entry = state.sessions.get(state.inView ?? state.pendingId) ?? c.viewEntry();
  const [params, setParams] = useSearchParams();
  const navigate = useNavigate();
  // A view that opens shown draws the guide in its first render, not in a second one after the first
  // paint; the first showing's effect below marks it pending either way.
  const [guide, setGuide] = useState(() => visible && guideNeeded());
  const [menu, setMenu] = useState<"path" | "context" | null>(null);
  const menuButtons = useRef<Record<"path" | "context", HTMLButtonElement | null>>({ path: null, context: null });
  // Escape closes the open header menu and gives the focus back to the button that opened it.
  useEffect(() => {
    if (!menu) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      setMenu(null);
      menuButtons.current[menu]?.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [menu]);
  const [allowedRoots, setAllowedRoots] = useState<string[] | null>(null);
  const started = useRef(false);
  const handled = useRef<{ newTask: string | null; session: string | null }>({ newTask: null, session: null });

  const loadRoots = async () => {
    const key = c.viewKey();
    const [roots, dir] = await Promise.all([listAttachmentAllowedRoots(key), getWorkingDirectory(key)]);
    const folder = dir.ok && typeof dir.data === "string" && isAbsolutePath(dir.data) ? [dir.data] : [];
    setAllowedRoots(roots.ok ? [...rootsOf(roots.data), ...folder] : folder);
  };

  // Every showing reads the model binding and the allowed roots again: the user may just have bound
  // a model or granted a folder in the settings, which keep this pane mounted but hidden.
  useEffect(() => {
    if (!visible) return;
    void c.checkModel();
    void loadRoots();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [visible, c]);

  // First showing: persona and the first-entry guide.
  useEffect(() => {
    if (!visible || started.current) return;
    started.current = true;
    void c.loadPersona();
    if (guideNeeded()) {
      c.guidePending = true;
      setGuide(true);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [visible]);

  useEffect(() => {
    if (!visible) return;
    const onFocus = () => {
      void c.checkModel();
      void c.loadPersona();
      void loadRoots();
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [visible, c]);

  useEffect(() => c.attachPageEvents(), [c]);
  useEffect(() => c.announceView(), [c]);

  // Route parameters: each distinct value acts once, then leaves the address.
  useEffect(() => {
    const newTask = params.get("new_task");
    const session = params.get("session");
    const token = params.get("switch_token") ?? "direct";
    let changed = false;
    if (newTask) {
      if (handled.current.newTask !== newTask) {
        handled.current.newTask = newTask;
        c.newTask();
      }
      changed = true;
    }
    if (session) {
      const key = `${session}\u0000${token}`;
      if (handled.current.session !== key) {
        handled.current.session = key;
        void c.showSession(session);
      }
      changed = true;
    }
    if (changed) {
      const next = new URLSearchParams(params);
      next.delete("new_task");
      next.delete("session");
      next.delete("switch_token");
      setParams(next, { replace: true });
    }
  }, [params, setParams, c]);

  const panels = entry.panels;
  return (
    <div className="chat-view" data-visible={visible ? "true" : "false"}>
      <header className="chat-header">
        <div className="chat-title">{state.persona.name}</div>
        <div className="chat-header-tools">
          <button
            type="button"
            className="btn btn-ghost"
            ref={(el) => {
              menuButtons.current.path = el;
            }}
            aria-expanded={menu === "path"}
            onClick={() => setMenu(menu === "path" ? null : "path")}
          >
            <FolderOpen size={14} /> 路径
          </button>
          <button
            type="button"
            className="btn btn-ghost"
            ref={(el) => {
              menuButtons.current.context = el;
            }}
            aria-expanded={menu === "context"}
            onClick={() => setMenu(menu === "context" ? null : "context")}
          >
            <Gauge size={14} /> 上下文
          </button>
          {menu === "path" && <WorkingDirMenu onClose={() => setMenu(null)} />}
          {menu === "context" && <ContextPanel />}
        </div>
      </header>
      {entry.parentSessionId && (
        <div className="fork-banner">
          此对话从另一个会话分叉而来。
          <button
            type="button"
            className="btn-link"
            onClick={() => navigate(`/?session=${encodeURIComponent(entry.parentSessionId!)}&switch_token=${crypto.randomUUID?.() ?? Date.now()}`)}
          >
            查看原会话
          </button>
        </div>
      )}
      {entry.unlistedSender && (
        <div className="unlisted-banner" role="note">
          {entry.unlistedSender}：此会话只能以 chat 模式继续，不会执行工具，也不会用于更新记忆。
        </div>
      )}
      {visible ? <MessageList entry={entry} visible={visible} /> : <div className="message-list" />}
      {visible && panels.clarification && <ClarificationCard key={panels.clarification.callId} q={panels.clarification} />}
      {visible && <PlanList todos={panels.todos} />}
      {visible && <QueuePanel entry={entry} />}
      {visible && !state.model.configured && state.model.checked && <SetupCard />}
      <Composer allowedRoots={allowedRoots} visible={visible} />
      {state.notice && (
        <div className="chat-notice" role="status" key={state.notice.id}>
          {state.notice.text}
        </div>
      )}
      {guide && (
        <FirstEntryGuide
          onDone={() => {
            c.guidePending = false;
            setGuide(false);
            c.focusComposer();
            // Without a model the composer is disabled and takes no focus: the set-up card's way on does.
            requestAnimationFrame(() => {
              if (document.activeElement === document.body) document.querySelector<HTMLElement>(".setup-card .btn-primary")?.focus();
            });
          }}
        />
      )}
    </div>
  );
}

export default function ChatView({ visible, controller }: ChatViewProps) {
  const [c] = useState(() => controller ?? new ChatController());
  usePythonRunner();
  return (
    <ChatContext.Provider value={c}>
      <ChatBody visible={visible} />
    </ChatContext.Provider>
  );
}
