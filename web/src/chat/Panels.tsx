// The panels around the message list: the clarification card, the plan list, the queue panel, the
// model set-up card and the first-entry approval guide.
import { useEffect, useRef, useState, type DragEvent } from "react";
import { useNavigate } from "react-router-dom";
import { getGlobalConfig, updateApprovalConfig } from "./api";
import { STORAGE_KEYS, writeFlag } from "../page_state/storage";
import { useFocusTrap } from "../shared/focus_trap";
import { approvalFieldsOf, readApprovalPreset, type ApprovalPreset } from "../shared/tables";
import { useChatState, useController } from "./ChatContext";
import type { SessionEntry } from "./controller";
import { COMPOSITION_GRACE_MS } from "./Composer";
import { Markdown } from "./Markdown";
import { toPlainText } from "./markdown";
import { personaTexts } from "./persona";
import type { Clarification, SendJob, TodoItem } from "./types";

export const CLARIFICATION_LABELS: Record<string, string> = {
  missing_info: "需要补充信息",
  ambiguous_requirement: "需求不够明确",
  approach_choice: "方案选择",
  risk_confirmation: "风险确认",
  suggestion: "建议确认",
};

/**
 * What the card shows above the answer buttons: the context and the bare question, each once. A
 * clarification without the bare question (an older engine) shows the formatted text alone, which
 * already holds the context.
 */
export function clarificationParts(q: Pick<Clarification, "question" | "questionText" | "context">): { context: string | null; question: string } {
  if (q.questionText === undefined) return { context: null, question: q.question };
  return { context: q.context.trim() ? q.context : null, question: q.questionText };
}

export function ClarificationCard({ q }: { q: Clarification }) {
  const c = useController();
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  // The card asks the user something: the reply box takes the focus as soon as it appears.
  const replyRef = useRef<HTMLTextAreaElement>(null);
  const waiting = !q.answered;
  const compositionEndedAt = useRef(0);
  useEffect(() => {
    if (waiting) replyRef.current?.focus();
  }, [waiting]);
  const send = async (answer: string) => {
    if (!answer.trim() || busy) return;
    setBusy(true);
    const ok = await c.answerClarification(q.requestId, q.callId, answer);
    setBusy(false);
    if (ok) setText("");
  };
  const parts = clarificationParts(q);
  return (
    <div className="clarification-card">
      <div className="clarification-label">{CLARIFICATION_LABELS[q.clarificationType] ?? "需要澄清"}</div>
      {parts.context !== null && (
        <div className="clarification-context muted">
          <Markdown text={parts.context} />
        </div>
      )}
      <div className="clarification-question">
        <Markdown text={parts.question} />
      </div>
      {q.answered ? (
        <div className="clarification-answer">{q.answered}</div>
      ) : (
        <>
          {q.options.length > 0 && (
            <div className="clarification-options">
              {q.options.map((o, i) => (
                <button type="button" key={i} className="btn" disabled={busy} onClick={() => void send(o)}>
                  {`${i + 1}. ${o}`}
                </button>
              ))}
            </div>
          )}
          <textarea
            ref={replyRef}
            value={text}
            placeholder="输入你的回复..."
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key !== "Enter" || e.shiftKey || e.nativeEvent.isComposing || e.keyCode === 229) return;
              e.preventDefault();
              // The Enter that confirms an input method's word comes right after compositionend
              // in some engines: it confirms the word, it does not send, as in the composer.
              if (Date.now() - compositionEndedAt.current < COMPOSITION_GRACE_MS) return;
              void send(text);
            }}
            onCompositionEnd={() => {
              compositionEndedAt.current = Date.now();
            }}
          />
        </>
      )}
    </div>
  );
}

export function PlanList({ todos }: { todos: TodoItem[] }) {
  const [open, setOpen] = useState(true);
  if (todos.length === 0) return null;
  const done = todos.filter((t) => t.status === "completed").length;
  const percent = Math.round((done / todos.length) * 100);
  return (
    <div className="plan-list">
      <button type="button" className="plan-head" onClick={() => setOpen(!open)} aria-expanded={open}>
        <span>任务计划</span>
        <span className="muted">{`${done}/${todos.length}`}</span>
        <div className="progress" role="progressbar" aria-valuenow={percent}>
          <div className="progress-bar" style={{ width: `${percent}%` }} />
        </div>
      </button>
      {open && (
        <ul>
          {todos.map((t, i) => (
            <li key={t.id || i} className={`todo is-${t.status}`}>
              {t.content}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

const PREVIEW_LIMIT = 64;

export function queuePreview(job: SendJob): string {
  const plain = toPlainText(job.content).replace(/\s+/g, " ").trim();
  if (!plain) return "（空消息）";
  const chars = Array.from(plain);
  return chars.length > PREVIEW_LIMIT ? chars.slice(0, PREVIEW_LIMIT).join("") + "..." : plain;
}

export function QueuePanel({ entry }: { entry: SessionEntry }) {
  const c = useController();
  const [open, setOpen] = useState(true);
  const [dragId, setDragId] = useState<string | null>(null);
  const queue = entry.queue;
  if (queue.length === 0) return null;
  const drop = (e: DragEvent<HTMLLIElement>, targetIndex: number) => {
    e.preventDefault();
    if (!dragId) return;
    const rect = e.currentTarget.getBoundingClientRect();
    const after = e.clientY > rect.top + rect.height / 2;
    const from = queue.findIndex((j) => j.id === dragId);
    let to = targetIndex + (after ? 1 : 0);
    if (from < to) to--;
    c.moveJob(entry.id, dragId, to);
    setDragId(null);
  };
  return (
    <div className="queue-panel">
      <button type="button" className="queue-head" onClick={() => setOpen(!open)} aria-expanded={open}>
        <span>队列管理面板</span>
        <span className="muted">{`待处理 ${queue.length}`}</span>
      </button>
      {open && (
        <>
          <ol>
            {queue.map((job, i) => (
              <li
                key={job.id}
                draggable
                onDragStart={() => setDragId(job.id)}
                onDragOver={(e) => e.preventDefault()}
                onDrop={(e) => drop(e, i)}
              >
                <span className="muted">{`#${i + 1}`}</span>
                <span className="queue-preview">{queuePreview(job)}</span>
                {job.attachments.length > 0 && <span className="muted">{`附件 ${job.attachments.length}`}</span>}
                <span className="muted">{new Date(job.queuedAt).toLocaleTimeString("zh-CN", { hour: "2-digit", minute: "2-digit" })}</span>
                <button type="button" className="btn-link" disabled={i === 0} onClick={() => c.moveJob(entry.id, job.id, i - 1)}>
                  上移优先级
                </button>
                <button type="button" className="btn-link" disabled={i === queue.length - 1} onClick={() => c.moveJob(entry.id, job.id, i + 1)}>
                  下移优先级
                </button>
                <button
                  type="button"
                  className="btn-link"
                  onClick={() => {
                    c.removeJob(entry.id, job.id);
                    c.notify("已取消排队消息");
                  }}
                >
                  移除
                </button>
              </li>
            ))}
          </ol>
          <button
            type="button"
            className="btn-link"
            onClick={() => {
              c.clearQueue(entry.id);
              c.notify("已清空排队消息");
            }}
          >
            清空队列
          </button>
        </>
      )}
    </div>
  );
}

export function SetupCard() {
  const c = useController();
  const state = useChatState();
  const navigate = useNavigate();
  const texts = personaTexts(state.persona.preset, state.persona.name);
  return (
    <div className="setup-card">
      <div className="setup-title">{texts.setupTitle}</div>
      <div>{state.model.error ?? texts.setupText}</div>
      <div className="setup-actions">
        <button type="button" className="btn btn-primary" onClick={() => navigate("/settings?tab=models&focus=general&from=chat")}>
          前往设置
        </button>
        <button type="button" className="btn" onClick={() => navigate("/settings?tab=providers&from=chat")}>
          供应商管理
        </button>
        <button type="button" className="btn" onClick={() => void c.checkModel()}>
          重新检测
        </button>
      </div>
    </div>
  );
}

const PRESET_CHOICES: { id: ApprovalPreset; title: string; text: string; badge?: string }[] = [
  { id: "conservative", title: "保守", text: "每条命令执行前都需要你确认。" },
  { id: "auto_allow_safe", title: "自动通过", text: "普通命令自动执行，危险命令仍需确认。", badge: "推荐" },
  { id: "fully_managed", title: "全托管", text: "所有工具调用全部自动执行。", badge: "高风险" },
];

/** A modal that neither the backdrop nor Escape closes; it ends only through "保存并进入". */
export function FirstEntryGuide({ onDone }: { onDone: () => void }) {
  const [step, setStep] = useState<1 | 2>(1);
  const [understood, setUnderstood] = useState(false);
  const [preset, setPreset] = useState<ApprovalPreset>("conservative");
  const [readError, setReadError] = useState<string | null>(null);
  const [dontShow, setDontShow] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const boxRef = useRef<HTMLDivElement>(null);
  useFocusTrap(boxRef, step);

  useEffect(() => {
    let live = true;
    void getGlobalConfig().then((r) => {
      if (!live) return;
      if (r.ok && r.data) setPreset(readApprovalPreset(r.data));
      else {
        setReadError("读取审批配置失败，将使用默认模式。");
        setPreset("conservative");
      }
    });
    const swallowEscape = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
      }
    };
    window.addEventListener("keydown", swallowEscape, true);
    return () => {
      live = false;
      window.removeEventListener("keydown", swallowEscape, true);
    };
  }, []);

  const save = async () => {
    setSaving(true);
    setSaveError(null);
    const r = await updateApprovalConfig(approvalFieldsOf(preset));
    setSaving(false);
    if (!r.ok) {
      setSaveError(r.error || "保存审批配置失败，请重试。");
      return;
    }
    writeFlag("local", STORAGE_KEYS.firstEntryApprovalSetup, true);
    writeFlag("local", STORAGE_KEYS.firstEntryWarningAck, dontShow);
    writeFlag("session", STORAGE_KEYS.firstEntryWarningSessionAck, true);
    onDone();
  };

  return (
    <div className="dialog-backdrop" role="presentation">
      <div ref={boxRef} tabIndex={-1} className="dialog-box guide" role="dialog" aria-modal="true" aria-label="首次配置引导">
        <h2>首次配置引导</h2>
        <div className="guide-steps">
          <span className={step === 1 ? "is-active" : ""}>确认边界</span>
          <span className={step === 2 ? "is-active" : ""}>选择审批</span>
        </div>
        {step === 1 ? (
          <>
            <ul className="guide-list">
              <li>建议先在隔离环境或测试目录中试用，确认效果后再用于重要数据。</li>
              <li>涉及写入、删除文件和执行命令的操作，请认真审核后再放行。</li>
              <li>模型输出可能出错，高风险结论请再次核实。</li>
            </ul>
            <label className="guide-toggle">
              <input type="checkbox" checked={understood} onChange={(e) => setUnderstood(e.target.checked)} />
              我已理解以上风险边界
            </label>
            <div className="dialog-actions">
              <button type="button" className="btn btn-primary" disabled={!understood} onClick={() => setStep(2)}>
                下一步
              </button>
            </div>
          </>
        ) : (
          <>
            {readError && <div className="muted">{readError}</div>}
            <div className="guide-presets" role="radiogroup">
              {PRESET_CHOICES.map((p) => (
                <label key={p.id} className={preset === p.id ? "guide-preset is-selected" : "guide-preset"}>
                  <input type="radio" name="approval-preset" checked={preset === p.id} onChange={() => setPreset(p.id)} />
                  <span className="guide-preset-title">{p.title}</span>
                  {p.badge && <span className="badge">{p.badge}</span>}
                  <span className="muted">{p.text}</span>
                </label>
              ))}
            </div>
            <label className="guide-toggle">
              <input type="checkbox" checked={dontShow} onChange={(e) => setDontShow(e.target.checked)} />
              下次不再提示
            </label>
            {saveError && <div className="tool-error">{saveError}</div>}
            <div className="dialog-actions">
              <button type="button" className="btn" onClick={() => setStep(1)}>
                上一步
              </button>
              <button type="button" className="btn btn-primary" disabled={saving} onClick={() => void save()}>
                保存并进入
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
