// An in-page confirmation with its own title, warning lines and action label (the native box takes
// only a text). Resolves true only on the action button; Escape and "取消" answer no.
import { useEffect, useRef, useSyncExternalStore } from "react";

export interface ConfirmRequest {
  title: string;
  question: string;
  warnings: string[];
  action: string;
  /** The action cannot be undone (deleting): its button is styled as destructive. */
  danger?: boolean;
}

interface Pending extends ConfirmRequest {
  resolve: (yes: boolean) => void;
}

let current: Pending | null = null;
const subs = new Set<() => void>();
const publish = (p: Pending | null) => {
  current = p;
  for (const s of [...subs]) s();
};

export function askConfirm(req: ConfirmRequest): Promise<boolean> {
  current?.resolve(false);
  return new Promise((resolve) => publish({ ...req, resolve }));
}

function answer(yes: boolean) {
  const p = current;
  publish(null);
  p?.resolve(yes);
}

export function ConfirmHost() {
  const p = useSyncExternalStore(
    (cb) => {
      subs.add(cb);
      return () => subs.delete(cb);
    },
    () => current,
  );
  // "取消" takes the focus, so Enter alone never confirms.
  const cancelRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!p) return;
    cancelRef.current?.focus();
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && answer(false);
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [p]);
  if (!p) return null;
  return (
    <div className="dialog-backdrop" role="presentation">
      <div className="dialog-box" role="alertdialog" aria-modal="true" aria-label={p.title}>
        <h3>{p.title}</h3>
        <p className="dialog-text">{p.question}</p>
        {p.warnings.map((w) => (
          <p key={w} className="dialog-warning">
            {w}
          </p>
        ))}
        <div className="dialog-actions">
          <button type="button" className="btn" ref={cancelRef} onClick={() => answer(false)}>
            取消
          </button>
          <button type="button" className={p.danger ? "btn btn-danger" : "btn btn-primary"} onClick={() => answer(true)}>
            {p.action}
          </button>
        </div>
      </div>
    </div>
  );
}
