// Small pieces the settings tabs share: the confirmation box with its own title and button, the
// on/off switch, a labelled field and the highlighted search label.
import { useEffect, useRef, useSyncExternalStore, type ReactNode } from "react";
import { ErrorExplain } from "../shared/ErrorExplain";

export interface ConfirmRequest {
  title: string;
  text: string;
  confirmLabel?: string;
}

interface PendingConfirm extends ConfirmRequest {
  resolve: (yes: boolean) => void;
}

let pending: PendingConfirm | null = null;
const confirmListeners = new Set<() => void>();

function publishConfirm(next: PendingConfirm | null): void {
  pending = next;
  for (const cb of [...confirmListeners]) cb();
}

/**
 * Asks before a destructive action. Resolves true only on the confirm button; cancelling, Escape or
 * a second request replacing this one count as "no".
 */
export function askConfirm(request: ConfirmRequest): Promise<boolean> {
  pending?.resolve(false);
  return new Promise((resolve) => publishConfirm({ ...request, resolve }));
}

function answerConfirm(yes: boolean): void {
  const current = pending;
  if (!current) return;
  publishConfirm(null);
  current.resolve(yes);
}

export function ConfirmHost() {
  const current = useSyncExternalStore(
    (cb) => {
      confirmListeners.add(cb);
      return () => confirmListeners.delete(cb);
    },
    () => pending,
  );
  // The cancelling button takes the focus: a stray Enter must not run a destructive action.
  const cancelRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!current) return;
    cancelRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        answerConfirm(false);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [current]);
  // A view that goes away takes its question with it.
  useEffect(() => () => answerConfirm(false), []);
  if (!current) return null;
  return (
    <div className="dialog-backdrop" role="presentation">
      <div className="dialog-box" role="alertdialog" aria-modal="true" aria-label={current.title}>
        <h3 className="dialog-title">{current.title}</h3>
        <p className="dialog-text">{current.text}</p>
        <div className="dialog-actions">
          <button type="button" className="btn" ref={cancelRef} onClick={() => answerConfirm(false)}>
            取消
          </button>
          <button type="button" className="btn btn-danger" onClick={() => answerConfirm(true)}>
            {current.confirmLabel ?? "确定"}
          </button>
        </div>
      </div>
    </div>
  );
}

export function Switch({
  checked,
  onChange,
  label,
  disabled,
  onText = "开启",
  offText = "关闭",
}: {
  checked: boolean;
  onChange: (next: boolean) => void;
  label: string;
  disabled?: boolean;
  onText?: string;
  offText?: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      className={checked ? "switch is-on" : "switch"}
      disabled={disabled}
      onClick={() => onChange(!checked)}
    >
      <span className="switch-knob" />
      <span className="switch-text">{checked ? onText : offText}</span>
    </button>
  );
}

export function Field({ label, hint, children, htmlFor, className }: { label: string; hint?: ReactNode; children: ReactNode; htmlFor?: string; className?: string }) {
  return (
    <div className={className ? `settings-field ${className}` : "settings-field"}>
      <label className="settings-field-label" htmlFor={htmlFor}>
        {label}
      </label>
      {children}
      {hint ? <div className="settings-field-hint">{hint}</div> : null}
    </div>
  );
}

/** The label with every occurrence of the search terms marked. */
export function Highlight({ text, terms }: { text: string; terms: readonly string[] }) {
  if (terms.length === 0) return <>{text}</>;
  const lower = text.toLowerCase();
  const marks = new Array<boolean>(text.length).fill(false);
  for (const term of terms) {
    let at = lower.indexOf(term);
    while (at >= 0 && term) {
      for (let i = at; i < at + term.length; i++) marks[i] = true;
      at = lower.indexOf(term, at + term.length);
    }
  }
  const parts: ReactNode[] = [];
  let i = 0;
  while (i < text.length) {
    const on = marks[i];
    let j = i;
    while (j < text.length && marks[j] === on) j++;
    const piece = text.slice(i, j);
    parts.push(on ? <mark key={i}>{piece}</mark> : piece);
    i = j;
  }
  return <>{parts}</>;
}

/** A test result of a provider or a role: the message with its mark, the reply and the detail. */
export function TestResultView({ result }: { result: { success?: boolean; message?: string; response_text?: string | null; error_detail?: string | null } }) {
  return (
    <div className={result.success ? "test-result is-success" : "test-result is-error"}>
      <div className="test-result-message">
        <span className="test-result-mark">{result.success ? "✓" : "✗"}</span> {result.message}
      </div>
      {result.response_text ? <div className="test-result-line">响应：{result.response_text}</div> : null}
      {result.error_detail ? <ErrorExplain detail={result.error_detail} shown={result.message} linePrefix="错误详情：" /> : null}
    </div>
  );
}
