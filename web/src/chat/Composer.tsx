// The composer: a growing text area, the "/" command menu, attachments, the plan switch, the send
// and stop buttons. Enter sends unless an input method is composing (or has just finished).
import { memo, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { ListChecks, Paperclip, Send, Square, X } from "lucide-react";
import { checkAttachmentsText, listDirectoryEntries, openDialog } from "./api";
import { isDesktop } from "../bridge/ipc";
import { useChatSelector, useController, viewEntryOf } from "./ChatContext";
import { MAX_ATTACHMENTS } from "./controller";
import { baseName } from "./history";
import { personaTexts } from "./persona";

export const COMPOSER_MAX_HEIGHT = 200;
export const COMPOSITION_GRACE_MS = 80;

const NON_TEXT_EXTENSIONS = new Set(["pdf", "png", "jpg", "jpeg", "webp", "gif", "xlsx", "xls", "docx", "doc", "ppt", "pptx"]);

export function isAbsolutePath(path: string): boolean {
  const p = path.replace(/\\/g, "/");
  return p.startsWith("/") || /^[A-Za-z]:\//.test(p);
}

function under(path: string, root: string): boolean {
  const p = path.replace(/\\/g, "/");
  const r = root.replace(/\\/g, "/").replace(/\/+$/, "");
  return p === r || p.startsWith(r + "/");
}

/** The largest attachment read as text, as the 附件 button's tooltip names it (100KB). */
export const MAX_ATTACHMENT_BYTES = 102400;

export type AttachmentBadge = { text: "未授权" | "非文本" | "超过 100KB"; title: string } | null;

/**
 * Why the back end will skip a chosen file, in the order it checks: outside the allowed folders, not
 * text, larger than 100KB (when its size is known).
 */
export function attachmentBadge(path: string, roots: readonly string[] | null, size?: number, notText = false): AttachmentBadge {
  if (isAbsolutePath(path) && roots && !roots.some((r) => under(path, r))) {
    return { text: "未授权", title: "不在授权目录/工作目录内，发送时会跳过" };
  }
  const ext = baseName(path).split(".").pop()?.toLowerCase() ?? "";
  if (NON_TEXT_EXTENSIONS.has(ext)) return { text: "非文本", title: "当前仅支持读取文本附件（PDF / 图片等会被跳过）" };
  if (notText) return { text: "非文本", title: "文件内容不是可读取的文本（二进制或无法识别的编码），发送时会跳过" };
  if (size !== undefined && size > MAX_ATTACHMENT_BYTES) return { text: "超过 100KB", title: "文本附件最大 100KB，发送时会跳过" };
  return null;
}

function parentOf(path: string): string {
  const p = path.replace(/\\/g, "/");
  const at = p.lastIndexOf("/");
  return at <= 0 ? "/" : path.slice(0, at);
}

/** The sizes of the chosen files, read from their folders' listings; a folder that cannot be listed gives none. */
async function readSizes(paths: readonly string[]): Promise<Record<string, number>> {
  const out: Record<string, number> = {};
  const folders = [...new Set(paths.filter(isAbsolutePath).map(parentOf))];
  await Promise.all(
    folders.map(async (folder) => {
      const r = await listDirectoryEntries(folder).catch(() => null);
      if (!r?.ok || !Array.isArray(r.data)) return;
      for (const e of r.data) {
        if (typeof e?.path === "string" && typeof e.size_bytes === "number" && paths.includes(e.path)) out[e.path] = e.size_bytes;
      }
    }),
  );
  return out;
}

/** The chosen files the back end reads as not text; none when it cannot be asked. */
async function readNotText(paths: readonly string[]): Promise<string[]> {
  const r = await checkAttachmentsText(paths.filter(isAbsolutePath)).catch(() => null);
  return r?.ok && Array.isArray(r.data) ? r.data.filter((p): p is string => typeof p === "string") : [];
}

/** The chosen paths join the list without duplicates, up to 12; the notice says what was left out. */
export function addAttachments(current: readonly string[], chosen: readonly string[]): { list: string[]; notice: string | null } {
  if (current.length >= MAX_ATTACHMENTS && chosen.length > 0) {
    return { list: [...current], notice: "最多支持 12 个附件，请先移除后再添加" };
  }
  const list = [...current];
  let ignored = 0;
  for (const p of chosen) {
    if (list.includes(p)) continue;
    if (list.length >= MAX_ATTACHMENTS) ignored++;
    else list.push(p);
  }
  return { list, notice: ignored > 0 ? `最多支持 12 个附件，已忽略 ${ignored} 个` : null };
}

interface MenuEntry {
  insert: string;
  label: string;
  description: string;
  group: "命令" | "宠物";
}

/** The start of the line the caret is on, when it begins with "/" and the caret is still in its word. */
function slashQuery(value: string, caret: number): { start: number; query: string } | null {
  const lineStart = value.lastIndexOf("\n", caret - 1) + 1;
  const before = value.slice(lineStart, caret);
  if (!before.startsWith("/")) return null;
  return { start: lineStart, query: before.slice(1) };
}

// The composer reads only the few values it shows, so a running turn's events, which change the
// messages, do not draw it again.
export const Composer = memo(function Composer({ allowedRoots, visible }: { allowedRoots: string[] | null; visible: boolean }) {
  const c = useController();
  const persona = useChatSelector((s) => s.persona);
  const configured = useChatSelector((s) => s.model.configured);
  const focusToken = useChatSelector((s) => s.focusToken);
  const petConfigs = useChatSelector((s) => s.pets);
  const running = useChatSelector((s) => !!viewEntryOf(s)?.running);
  const queueCount = useChatSelector((s) => viewEntryOf(s)?.queue.length ?? 0);
  const texts = personaTexts(persona.preset, persona.name);
  const [text, setText] = useState("");
  const [attachments, setAttachments] = useState<string[]>([]);
  const [sizes, setSizes] = useState<Record<string, number>>({});
  const [notText, setNotText] = useState<ReadonlySet<string>>(() => new Set());
  const [planMode, setPlanMode] = useState(false);
  const [caret, setCaret] = useState(0);
  const [menuIndex, setMenuIndex] = useState(0);
  const [menuClosed, setMenuClosed] = useState(false);
  const areaRef = useRef<HTMLTextAreaElement>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  const composing = useRef(false);
  const compositionEndedAt = useRef(0);
  const blocked = !configured;

  // Each session has its own draft: what is typed in one stays with it while another is shown (or
  // a new task, which starts empty), and comes back when it is shown again.
  const viewKey = useChatSelector((s) => s.inView ?? s.pendingId);
  const draftKey = useRef(viewKey);
  useEffect(() => {
    if (draftKey.current === viewKey) return;
    draftKey.current = viewKey;
    const d = c.draft(viewKey);
    setText(d?.text ?? "");
    setAttachments(d?.attachments ?? []);
    setCaret(d?.text.length ?? 0);
    setMenuClosed(true);
  }, [viewKey, c]);
  useEffect(() => {
    c.keepDraft(draftKey.current, { text, attachments });
  }, [text, attachments, c]);

  useEffect(() => {
    if (visible) areaRef.current?.focus();
  }, [focusToken, visible]);
  // A start draws the composer disabled until the model binding is read, and a disabled field takes
  // no focus: it takes it when it opens, so the first keys typed into the window land in it, unless
  // the focus is somewhere else by then (the first-start guide, a control the user went to).
  useEffect(() => {
    const active = document.activeElement;
    if (visible && !blocked && (!active || active === document.body)) areaRef.current?.focus();
  }, [blocked, visible]);

  useEffect(() => {
    const el = areaRef.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(COMPOSER_MAX_HEIGHT, el.scrollHeight)}px`;
    el.style.overflowY = el.scrollHeight > COMPOSER_MAX_HEIGHT ? "auto" : "hidden";
  }, [text]);

  const menuEntries = useMemo<MenuEntry[]>(() => {
    const fixed: MenuEntry[] = [
      { insert: "/pet ", label: "/pet", description: "召唤宠物执行子任务", group: "命令" },
      { insert: "/cron ", label: "/cron", description: "创建定时任务（cron 表达式）", group: "命令" },
      { insert: "/schedule ", label: "/schedule", description: "创建定时任务", group: "命令" },
    ];
    const pets = petConfigs
      .filter((p) => p.enabled && p.id)
      .map<MenuEntry>((p) => ({ insert: `/pet ${p.id} `, label: `/pet ${p.id}`, description: p.name || p.description || p.id, group: "宠物" }));
    return [...fixed, ...pets];
  }, [petConfigs]);

  const slash = slashQuery(text, caret);
  const filtered = slash
    ? menuEntries.filter((e) => {
        const q = slash.query.toLowerCase();
        return !q || [e.label.slice(1), e.label, e.description].some((s) => s.toLowerCase().includes(q));
      })
    : [];
  const menuOpen = !!slash && !menuClosed && filtered.length > 0;

  const insertEntry = (e: MenuEntry) => {
    if (!slash) return;
    const lineEnd = text.indexOf("\n", slash.start);
    const end = caret;
    const next = text.slice(0, slash.start) + e.insert + text.slice(end === -1 ? (lineEnd === -1 ? text.length : lineEnd) : end);
    setText(next);
    const pos = slash.start + e.insert.length;
    setCaret(pos);
    setMenuClosed(true);
    requestAnimationFrame(() => areaRef.current?.setSelectionRange(pos, pos));
  };

  const send = async () => {
    const skipped: Record<string, string> = {};
    for (const p of attachments) {
      const badge = attachmentBadge(p, allowedRoots, sizes[p], notText.has(p));
      if (badge) skipped[p] = badge.text;
    }
    const key = draftKey.current;
    const sent = await c.send(text, attachments, planMode, skipped);
    // The sent draft leaves its session; a session shown meanwhile keeps its own.
    if (sent && draftKey.current === key) {
      setText("");
      setAttachments([]);
      setCaret(0);
    }
    if (sent) c.keepDraft(key, { text: "", attachments: [] });
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (menuOpen) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        const n = filtered.length;
        setMenuIndex((i) => (e.key === "ArrowDown" ? (i + 1) % n : (i - 1 + n) % n));
        return;
      }
      if (e.key === "Enter" || e.key === "Tab") {
        e.preventDefault();
        insertEntry(filtered[Math.min(menuIndex, filtered.length - 1)]);
        return;
      }
      if (e.key === "Escape") {
        e.preventDefault();
        setMenuClosed(true);
        return;
      }
    }
    // Escape stops the running turn, as 停止 does (an open menu took its Escape above).
    if (e.key === "Escape" && running && !composing.current) {
      e.preventDefault();
      void c.stop();
      return;
    }
    if (e.key !== "Enter" || e.shiftKey) return;
    const native = e.nativeEvent as globalThis.KeyboardEvent;
    if (composing.current || native.isComposing || native.keyCode === 229 || e.keyCode === 229) return;
    if (Date.now() - compositionEndedAt.current < COMPOSITION_GRACE_MS) {
      e.preventDefault();
      return;
    }
    e.preventDefault();
    void send();
  };

  const pickFiles = async () => {
    if (!isDesktop()) {
      fileRef.current?.click();
      return;
    }
    const r = await openDialog({ multiple: true, directory: false, title: "选择要附加的文件" });
    if (!r.ok) {
      fileRef.current?.click();
      return;
    }
    const chosen = r.data == null ? [] : Array.isArray(r.data) ? r.data : [r.data];
    if (chosen.length === 0) return;
    const { list, notice } = addAttachments(attachments, chosen);
    setAttachments(list);
    if (notice) c.notify(notice);
    const [found, binary] = await Promise.all([readSizes(chosen), readNotText(chosen)]);
    if (Object.keys(found).length > 0) setSizes((old) => ({ ...old, ...found }));
    if (binary.length > 0) setNotText((old) => new Set([...old, ...binary]));
  };

  return (
    <div className="composer-wrap">
      {queueCount > 0 && <div className="queue-count">{`消息排队中：还有 ${queueCount} 条待处理`}</div>}
      {blocked && <div className="composer-warning">{texts.composerWarning}</div>}
      {attachments.length > 0 && (
        <div className="attachments">
          {attachments.map((p) => {
            const badge = attachmentBadge(p, allowedRoots, sizes[p], notText.has(p));
            return (
              <span key={p} className="attachment" title={p}>
                {baseName(p)}
                {badge && (
                  <span className="attachment-badge" title={badge.title}>
                    {badge.text}
                  </span>
                )}
                <button type="button" className="icon-button" aria-label="移除附件" onClick={() => setAttachments(attachments.filter((x) => x !== p))}>
                  <X size={12} />
                </button>
              </span>
            );
          })}
        </div>
      )}
      <div className={blocked ? "composer is-disabled" : "composer"}>
        {menuOpen && (
          <div className="slash-menu" role="listbox">
            {(["命令", "宠物"] as const).map((group) => {
              const items = filtered.filter((e) => e.group === group);
              if (items.length === 0) return null;
              return (
                <div key={group} className="slash-group">
                  <div className="slash-group-title">{group}</div>
                  {items.map((e) => {
                    const i = filtered.indexOf(e);
                    return (
                      <button
                        type="button"
                        key={e.label}
                        role="option"
                        aria-selected={i === menuIndex}
                        className={i === menuIndex ? "slash-item is-active" : "slash-item"}
                        onMouseDown={(ev) => {
                          ev.preventDefault();
                          insertEntry(e);
                        }}
                      >
                        <span>{e.label}</span>
                        <span className="muted">{e.description}</span>
                      </button>
                    );
                  })}
                </div>
              );
            })}
          </div>
        )}
        <textarea
          ref={areaRef}
          value={text}
          rows={1}
          disabled={blocked}
          placeholder={texts.placeholder}
          onChange={(e) => {
            setText(e.target.value);
            setCaret(e.target.selectionStart ?? e.target.value.length);
            setMenuClosed(false);
            setMenuIndex(0);
          }}
          onSelect={(e) => setCaret(e.currentTarget.selectionStart ?? 0)}
          onBlur={() => setMenuClosed(true)}
          onKeyDown={onKeyDown}
          onCompositionStart={() => {
            composing.current = true;
          }}
          onCompositionEnd={() => {
            composing.current = false;
            compositionEndedAt.current = Date.now();
          }}
        />
        <div className="composer-actions">
          <button type="button" className="icon-button" aria-label="添加附件" title="添加附件（仅读取文本，<=100KB；最多 12 个）" onClick={() => void pickFiles()} disabled={blocked}>
            <Paperclip size={16} />
          </button>
          <input
            ref={fileRef}
            type="file"
            multiple
            hidden
            accept=".txt,.md,.csv,.json,.log,.yaml,.yml,.toml"
            onChange={(e) => {
              const files = Array.from(e.target.files ?? []);
              const names = files.map((f) => f.name);
              const { list, notice } = addAttachments(attachments, names);
              setAttachments(list);
              setSizes((old) => ({ ...old, ...Object.fromEntries(files.map((f) => [f.name, f.size])) }));
              if (notice) c.notify(notice);
              e.target.value = "";
            }}
          />
          <button
            type="button"
            className={planMode ? "icon-button is-on" : "icon-button"}
            title={planMode ? "计划模式已开启（点击关闭）" : "开启计划模式（AI 会先规划再执行）"}
            aria-label="计划模式"
            aria-pressed={planMode}
            onClick={() => setPlanMode(!planMode)}
          >
            <ListChecks size={16} />
          </button>
          {running && (
            <button type="button" className="btn" onClick={() => void c.stop()}>
              <Square size={14} /> 停止
            </button>
          )}
          <button type="button" className="btn btn-primary" disabled={blocked} onClick={() => void send()}>
            <Send size={14} /> {running ? "加入发送队列" : "发送"}
          </button>
        </div>
      </div>
    </div>
  );
});
