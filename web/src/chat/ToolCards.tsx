// Tool calls of an answer as cards: one card per call, runs of two or more as a group, `call_pet`
// as a pet card, `execute_code` with its sandbox result and `ask_clarification` with its question.
import { Fragment, memo, useEffect, useLayoutEffect, useRef, useState } from "react";
import { Check, ChevronDown, ChevronRight, Loader2, X } from "lucide-react";
import type { PetAgentConfig } from "../shared/tables";
import { loadingNote, useLoadStatus } from "../python/load_status";
import { blockSizeText, cardBlock, escapeForCard, reasonLineTone, type CardLine } from "./card_text";
import { useController } from "./ChatContext";
import { CLARIFICATION_LABELS } from "./Panels";
import { groupSummary } from "./segments";
import { petArgumentLines, petAvatar, petName, petProgress, petResult } from "./pets";
import type { PetClarification, PetSubTool, PetSubToolApproval, ToolCallRecord } from "./types";

export const TOOL_LABELS: Record<string, string> = {
  list_directory: "列出目录",
  read_file: "读取文件",
  get_file_info: "文件信息",
  write_file: "写入文件",
  create_directory: "创建目录",
  delete_entry: "删除",
  move_entry: "移动",
  copy_entry: "复制",
  run_command: "执行命令",
  read_clipboard: "读取剪贴板",
  write_clipboard: "写入剪贴板",
  get_system_info: "系统信息",
  take_screenshot: "屏幕截图",
  list_skills: "列出技能",
  load_skill: "加载技能",
  call_pet: "召唤宠物",
  tool_call: "工具调用",
  mac_get_frontmost_app: "前台应用",
  mac_open_app: "激活应用",
  mac_list_menu_items: "读取菜单",
  mac_click_menu_item: "点击菜单",
  mac_send_keystroke: "发送按键",
  web_search: "联网搜索",
  web_fetch: "抓取网页",
  write_todos: "更新计划",
  ask_clarification: "请求澄清",
  execute_code: "执行代码",
};

export const toolLabel = (name: string) => TOOL_LABELS[name] ?? name;

const ARG_VALUE_LIMIT = 80;

function cutChars(text: string, limit: number): string {
  const chars = Array.from(text);
  return chars.length > limit ? chars.slice(0, limit).join("") + "..." : text;
}

/** Arguments as "key: value" lines, each value cut to 80 characters; raw text when not an object.
 * Only for a finished call: a waiting one shows its arguments whole (WholeArguments). */
export function argumentLines(args: string): string[] {
  try {
    const v = JSON.parse(args);
    if (v && typeof v === "object" && !Array.isArray(v)) {
      return Object.entries(v).map(
        ([k, val]) => `${escapeForCard(k)}: ${escapeForCard(cutChars(typeof val === "string" ? val : JSON.stringify(val), ARG_VALUE_LIMIT))}`,
      );
    }
  } catch {
    // Not JSON: shown as it is.
  }
  return [escapeForCard(args)];
}

/** One argument of a waiting call, its value whole: text as it is, anything else as JSON. */
export interface WholeArgument {
  key: string;
  value: string;
}

/** The arguments of a call as the user approves them: every value whole, in the model's order; the
 * raw text as one nameless entry when they are not a JSON object. */
export function wholeArguments(args: string): WholeArgument[] {
  try {
    const v = JSON.parse(args);
    if (v && typeof v === "object" && !Array.isArray(v)) {
      return Object.entries(v).map(([key, val]) => ({ key, value: typeof val === "string" ? val : JSON.stringify(val) }));
    }
  } catch {
    // Not JSON: shown as it is.
  }
  return [{ key: "", value: args }];
}

/** Shown lines with their escapes and gaps marked. */
function PiecesText({ lines }: { lines: CardLine[] }) {
  return (
    <>
      {lines.map((line, i) => (
        <Fragment key={i}>
          {i > 0 && "\n"}
          {line.map((p, j) =>
            p.kind === "text" ? (
              <Fragment key={j}>{p.text}</Fragment>
            ) : (
              <span key={j} className={p.kind === "escape" ? "card-escape" : "card-gap"}>
                {p.text}
              </span>
            ),
          )}
        </Fragment>
      ))}
    </>
  );
}

/** One argument value as the shell reads it: controls escaped, laid out left to right, blank runs
 * collapsed; a value too long for its box says how long it is and shows its last lines below. */
function ArgumentBlock({ value, className }: { value: string; className: string }) {
  const block = cardBlock(value);
  const ref = useRef<HTMLPreElement>(null);
  const [overflows, setOverflows] = useState(false);
  useLayoutEffect(() => {
    const el = ref.current;
    if (el) setOverflows(el.scrollHeight > el.clientHeight + 1);
  }, [value]);
  const long = block.long || overflows;
  const tail = block.tail ?? (overflows ? block.lines.slice(-3) : null);
  return (
    <>
      {long && <div className="tool-arg-size">{blockSizeText(block)}</div>}
      <pre ref={ref} className={`${className} card-ltr`}>
        <PiecesText lines={block.lines} />
      </pre>
      {long && tail && (
        <div className="tool-arg-tail">
          <div className="tool-arg-tail-label">末尾：</div>
          <pre className={`tool-arg-tail-text ${className} card-ltr`}>
            <PiecesText lines={tail} />
          </pre>
        </div>
      )}
    </>
  );
}

/** A waiting call's arguments: nothing cut, long values wrapped and scrolled within their box, the
 * command of `run_command` in a monospace block of its own. What is approved is what is shown. */
function WholeArguments({ name, args }: { name: string; args: string }) {
  return (
    <div className="tool-args-whole">
      {wholeArguments(args).map(({ key, value }, i) =>
        name === "run_command" && key === "command" ? (
          <div key={i} className="tool-arg">
            <div className="tool-arg-key">命令</div>
            <ArgumentBlock value={value} className="tool-command" />
          </div>
        ) : (
          <div key={i} className="tool-arg">
            {key && <div className="tool-arg-key">{escapeForCard(key)}</div>}
            <ArgumentBlock value={value} className="tool-arg-value" />
          </div>
        ),
      )}
    </div>
  );
}

/** What an `ask_clarification` call asks, read from its arguments; null when they are unreadable. */
export function clarificationAsked(args: string): { label: string; question: string; context: string; options: string[] } | null {
  let v: unknown;
  try {
    v = JSON.parse(args);
  } catch {
    return null;
  }
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.question !== "string" || !o.question.trim()) return null;
  const type = typeof o.clarification_type === "string" ? o.clarification_type : "";
  return {
    label: CLARIFICATION_LABELS[type] ?? "需要澄清",
    question: o.question.trim(),
    context: typeof o.context === "string" ? o.context.trim() : "",
    options: Array.isArray(o.options) ? o.options.filter((x): x is string => typeof x === "string" && !!x.trim()) : [],
  };
}

function ClarificationAsked({ args }: { args: string }) {
  const asked = clarificationAsked(args);
  if (!asked) return <pre className="tool-args">{argumentLines(args).join("\n")}</pre>;
  return (
    <div className="tool-clarification">
      <div className="muted">{asked.label}</div>
      {asked.context && <div className="muted">{asked.context}</div>}
      <div className="tool-clarification-question">{asked.question}</div>
      {asked.options.length > 0 && (
        <ol className="tool-clarification-options">
          {asked.options.map((o, i) => (
            <li key={i}>{o}</li>
          ))}
        </ol>
      )}
    </div>
  );
}

export function rejectedText(r: ToolCallRecord): string {
  if (r.rejectedReason === "timeout") {
    return r.rejectedTimeoutSecs ? `审批超时（${r.rejectedTimeoutSecs} 秒），系统已自动拒绝该操作` : "审批超时，系统已自动拒绝该操作";
  }
  if (r.rejectedReason === "cancelled") return "本次执行已停止，该工具调用已取消";
  return "你已拒绝该操作";
}

/**
 * A running call's mark turns only once the call has run this long. Most calls (a warm Python run,
 * a file read) are answered well within it, and a turning mark is an animation the page repaints
 * every frame, on its main thread, for as long as it is shown: a chain of quick runs would keep
 * one turning from card to card while the main thread is what each run waits for. Until then the
 * mark stands still; the card says 执行中 all the same.
 */
export const SPIN_AFTER_MS = 600;

function RunningMark() {
  const [turning, setTurning] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setTurning(true), SPIN_AFTER_MS);
    return () => clearTimeout(timer);
  }, []);
  return <Loader2 className={turning ? "tool-state spin" : "tool-state"} size={14} aria-label="执行中" />;
}

function StateMark({ r }: { r: ToolCallRecord }) {
  switch (r.status) {
    case "pending":
      return <span className="tool-state is-pending">等待确认</span>;
    case "executing":
      return <RunningMark />;
    case "done":
      return r.result?.success ? (
        <Check className="tool-state is-ok" size={14} aria-label="成功" />
      ) : (
        <X className="tool-state is-fail" size={14} aria-label="失败" />
      );
    default:
      return (
        <span className="tool-state is-rejected">
          {r.rejectedReason === "timeout" ? "超时自动拒绝" : r.rejectedReason === "cancelled" ? "已取消" : "已拒绝"}
        </span>
      );
  }
}

/** Why the call waits and what approving it grants, one line each; a line that widens the grant
 * or names a danger in the danger colour. */
function ApprovalReason({ text }: { text: string }) {
  return (
    <p className="tool-approval-reason">
      {text.split("\n").map((line, i) => (
        <Fragment key={i}>
          {i > 0 && "\n"}
          <span className={reasonLineTone(line) === "danger" ? "is-danger" : undefined}>{escapeForCard(line)}</span>
        </Fragment>
      ))}
    </p>
  );
}

function ApprovalButtons({ r }: { r: ToolCallRecord }) {
  const c = useController();
  const [busy, setBusy] = useState(false);
  const run = (f: () => Promise<void>) => {
    setBusy(true);
    void f().finally(() => setBusy(false));
  };
  return (
    <div className="tool-approval">
      {r.approvalReason && <ApprovalReason text={r.approvalReason} />}
      <button type="button" className="btn btn-primary" disabled={busy} onClick={() => run(() => c.approve(r.requestId, r.callId, "once"))}>
        允许
      </button>
      <button type="button" className="btn" disabled={busy} onClick={() => run(() => c.reject(r.requestId, r.callId))}>
        拒绝
      </button>
      {r.name === "run_command" && (
        <>
          <button type="button" className="btn" disabled={busy} onClick={() => run(() => c.approve(r.requestId, r.callId, "run_same_command"))}>
            本次运行跳过同命令审批
          </button>
          <button type="button" className="btn" disabled={busy} onClick={() => run(() => c.approve(r.requestId, r.callId, "run_all_commands"))}>
            本次运行自动执行全部命令
          </button>
        </>
      )}
    </div>
  );
}

// ---- code runs ----

const PYTHON_RUNTIME = "Pyodide";

function formatDuration(ms: number): string {
  if (ms < 1) return "<1ms";
  if (ms < 1000) return `${Math.round(ms)}ms`;
  if (ms < 10000) return `${(ms / 1000).toFixed(2)}s`;
  return `${(ms / 1000).toFixed(1)}s`;
}

function exitText(code: number): string {
  if (code === 0) return "正常退出";
  if (code === 124) return "执行超时";
  return `异常退出 (${code})`;
}

/** While the runtime loads for a first run, what is happening and how long it has taken. */
export function PythonLoadNote() {
  const status = useLoadStatus();
  if (status.phase !== "loading") return null;
  return (
    <div className="code-run-loading" role="status">
      {loadingNote(status.seconds)}
    </div>
  );
}

function CodeRunBody({ r }: { r: ToolCallRecord }) {
  let args: Record<string, unknown> = {};
  try {
    args = JSON.parse(r.arguments) ?? {};
  } catch {
    args = {};
  }
  const language = typeof args.language === "string" ? args.language : "";
  const isPython = /python/i.test(language);
  if (r.status === "pending" || r.status === "executing" || !r.result) {
    return (
      <div className="code-run">
        <div>沙箱隔离执行</div>
        <div className="muted">{isPython ? `${PYTHON_RUNTIME} (WebAssembly) · 无文件系统 · 无网络` : "QuickJS (Embedded) · 64MB 内存限制 · 无 I/O"}</div>
        {r.status === "pending" ? <WholeArguments name={r.name} args={r.arguments} /> : null}
        {isPython && r.status === "executing" ? <PythonLoadNote /> : null}
      </div>
    );
  }
  let result: Record<string, unknown> | null = null;
  try {
    const v = JSON.parse(r.result.output);
    if (v && typeof v === "object" && "exit_code" in v) result = v;
  } catch {
    result = null;
  }
  if (!result) return <pre className="tool-result">{r.result.output || r.result.error || ""}</pre>;
  const lang = typeof result.language === "string" ? result.language : language;
  const runtime =
    typeof result.runtime === "string" && result.runtime
      ? result.runtime
      : /javascript|js/i.test(lang)
        ? "QuickJS (embedded)"
        : /python/i.test(lang)
          ? `${PYTHON_RUNTIME} (WebAssembly)`
          : "Sandbox";
  const code = Number(result.exit_code);
  const stdout = typeof result.stdout === "string" ? result.stdout : "";
  const stderr = typeof result.stderr === "string" ? result.stderr : "";
  const images = Array.isArray(result.images) ? (result.images as Record<string, unknown>[]) : [];
  const source = typeof args.code === "string" ? args.code : "";
  return (
    <div className="code-run">
      <div className="code-run-meta">
        <span>{lang}</span> · <span>{runtime}</span> · <span>{formatDuration(Number(result.execution_ms ?? 0))}</span> ·{" "}
        <span>{exitText(code)}</span>
      </div>
      <div className="muted">隔离沙箱 — 无文件系统、无网络访问</div>
      {source && (
        <details>
          <summary>源代码（{source.split("\n").length} 行）</summary>
          <pre className="card-ltr">{escapeForCard(source)}</pre>
        </details>
      )}
      {stdout && (
        <>
          <div className="code-run-title">标准输出</div>
          <pre>{stdout}</pre>
        </>
      )}
      {stderr && (
        <>
          <div className="code-run-title">{code === 0 ? "警告" : "错误输出"}</div>
          <pre>{stderr}</pre>
        </>
      )}
      {images.map((img, i) => (
        <figure key={i}>
          <img src={`data:${String(img.mime_type ?? "image/png")};base64,${String(img.data ?? "")}`} alt={String(img.label ?? "")} />
          {img.label ? <figcaption>{String(img.label)}</figcaption> : null}
        </figure>
      ))}
      {!stdout && !stderr && images.length === 0 && <div className="muted">执行完成，无输出内容</div>}
    </div>
  );
}

// ---- pets ----

function PetQuestion({ q }: { q: PetClarification }) {
  const c = useController();
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const send = async () => {
    if (!text.trim() || busy) return;
    setBusy(true);
    const ok = await c.answerPetClarification(q.requestId, q.callId, text);
    setBusy(false);
    if (ok) setText("");
  };
  return (
    <div className="pet-question">
      <div className="pet-question-title">{q.petName} 想问你</div>
      <div>{q.question}</div>
      {q.answered ? (
        <div className="muted">{q.answered}</div>
      ) : (
        <div className="pet-question-input">
          <input
            value={text}
            placeholder="回复宠物的问题..."
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                void send();
              }
            }}
          />
          <button type="button" className="btn" disabled={busy || !text.trim()} onClick={() => void send()}>
            发送
          </button>
        </div>
      )}
    </div>
  );
}

const PET_APPROVAL_TEXTS: Readonly<Record<PetSubToolApproval, string>> = {
  approved: "已批准",
  user_rejected: "已拒绝",
  timeout: "审批超时",
  cancelled: "已取消",
};

function PetBody({ r, pets, subTools, question }: { r: ToolCallRecord; pets: PetAgentConfig[]; subTools: PetSubTool[]; question?: PetClarification }) {
  const result = petResult(r);
  const progress = petProgress(r, subTools);
  const idForAvatar = result?.petId || (() => {
    try {
      return String(JSON.parse(r.arguments)?.pet_id ?? "");
    } catch {
      return "";
    }
  })();
  const status =
    r.status === "pending"
      ? "等待派发..."
      : r.status === "executing"
        ? subTools.length
          ? `正在执行子工具（${subTools.filter((t) => t.status === "done").length}/${subTools.length}）`
          : "宠物正在处理子任务..."
        : r.status === "done"
          ? r.result?.success
            ? "子任务已完成"
            : "子任务执行失败"
          : rejectedText(r);
  return (
    <div className="pet-card">
      <div className="pet-card-head">
        <img className="pet-avatar" src={petAvatar(idForAvatar)} alt="" width={32} height={32} />
        <div className="pet-card-name">{petName(r, pets)}</div>
      </div>
      <div className="progress" role="progressbar" aria-valuenow={progress} aria-valuemin={0} aria-valuemax={100}>
        <div className="progress-bar" style={{ width: `${progress}%` }} />
      </div>
      <div className="pet-status">{status}</div>
      {r.status === "pending" ? (
        <WholeArguments name={r.name} args={r.arguments} />
      ) : (
        <pre className="tool-args">{petArgumentLines(r.arguments).map(escapeForCard).join("\n")}</pre>
      )}
      {result && (result.model || result.petSessionId) && (
        <div className="muted">{`模型：${result.model} · 独立上下文：${result.petSessionId}`}</div>
      )}
      {result?.reply ? <div className="pet-reply">{result.reply}</div> : r.result && !r.result.success ? <div className="tool-error">{r.result.error}</div> : null}
      {subTools.length > 0 && (
        <div className="pet-subtools">
          <div className="pet-subtools-title">宠物工具调用 ({subTools.length})</div>
          {subTools.map((t) => (
            <div key={t.toolCallId} className="pet-subtool">
              {toolLabel(t.toolName)} ·{" "}
              {t.approval ? <span className={`pet-subtool-approval is-${t.approval}`}>{PET_APPROVAL_TEXTS[t.approval]} · </span> : null}
              {t.status === "executing" ? "执行中" : t.success ? "完成" : <span className="tool-error">✕ 失败{t.error ? `：${t.error}` : ""}</span>}
            </div>
          ))}
        </div>
      )}
      {question && <PetQuestion q={question} />}
    </div>
  );
}

export interface ToolCardExtras {
  pets: PetAgentConfig[];
  petTools: Record<string, PetSubTool[]>;
  petQuestions: Record<string, PetClarification>;
  onToggle: (segmentId: string) => void;
}

export const ToolCard = memo(function ToolCard({ segmentId, r, extras }: { segmentId: string; r: ToolCallRecord; extras: ToolCardExtras }) {
  const isPet = r.name === "call_pet";
  const question = isPet ? extras.petQuestions[r.callId] : undefined;
  const expanded = !r.collapsed || r.status === "pending" || !!question;
  return (
    <div className={`tool-card is-${r.status}`} data-tool={r.name} data-status={r.status}>
      <button type="button" className="tool-card-head" onClick={() => extras.onToggle(segmentId)} aria-expanded={expanded}>
        {expanded ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
        <span className="tool-label">{toolLabel(r.name)}</span>
        <StateMark r={r} />
      </button>
      {expanded && (
        <div className="tool-card-body">
          {isPet ? (
            <PetBody r={r} pets={extras.pets} subTools={extras.petTools[r.callId] ?? r.petTools ?? []} question={question} />
          ) : r.name === "execute_code" ? (
            <CodeRunBody r={r} />
          ) : (
            <>
              {r.name === "ask_clarification" ? (
                <ClarificationAsked args={r.arguments} />
              ) : r.status === "pending" ? (
                <WholeArguments name={r.name} args={r.arguments} />
              ) : (
                <pre className="tool-args">{argumentLines(r.arguments).join("\n")}</pre>
              )}
              {r.status === "rejected" ? (
                <div className="tool-rejected">{rejectedText(r)}</div>
              ) : r.result ? (
                <pre className={r.result.success ? "tool-result" : "tool-result tool-error"}>
                  {r.result.success ? r.result.output : r.result.error || r.result.output}
                </pre>
              ) : null}
            </>
          )}
          {isPet && r.status === "rejected" && <div className="tool-rejected">{rejectedText(r)}</div>}
          {r.status === "pending" && <ApprovalButtons r={r} />}
        </div>
      )}
    </div>
  );
});

export function ToolGroup({ records, children }: { records: ToolCallRecord[]; children: React.ReactNode }) {
  const active = records.some((r) => r.status === "pending" || r.status === "executing");
  const [userFold, setUserFold] = useState<boolean | null>(null);
  const open = userFold ?? active;
  // A running group opens and closes with every round of an agent turn; once its cards have been
  // drawn they stay in the page while it is closed, so each round does not build them all again.
  const [drawn, setDrawn] = useState(open);
  if (open && !drawn) setDrawn(true);
  return (
    <div className="tool-group">
      <button type="button" className="tool-group-head" onClick={() => setUserFold(!open)} aria-expanded={open}>
        {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
        <span>{`调用工具 ${records.length} 次`}</span>
        <span className="muted">{groupSummary(records)}</span>
      </button>
      {(open || drawn) && (
        <div className="tool-group-body" hidden={!open}>
          {children}
        </div>
      )}
    </div>
  );
}
