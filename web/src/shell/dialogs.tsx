// Confirmation and message boxes that really wait for the user. Inside the desktop shell they are
// the shell's native boxes; in preview mode (or if the native box cannot be shown) an in-page modal
// takes their place. A confirmation resolves true only on an explicit "确定": closing the box,
// Escape or any failure count as "no", so a destructive action never runs unconfirmed.
import { useEffect, useRef, useSyncExternalStore } from "react";
import { getBridge } from "../bridge/ipc";

interface PendingDialog {
  id: number;
  kind: "alert" | "confirm";
  text: string;
  resolve: (answer: boolean) => void;
}

let queue: PendingDialog[] = [];
let nextId = 1;
const subscribers = new Set<() => void>();

function publish(next: PendingDialog[]): void {
  queue = next;
  for (const s of [...subscribers]) s();
}

function subscribe(cb: () => void): () => void {
  subscribers.add(cb);
  return () => subscribers.delete(cb);
}

function showInPage(kind: PendingDialog["kind"], text: string): Promise<boolean> {
  return new Promise((resolve) => {
    publish([...queue, { id: nextId++, kind, text, resolve }]);
  });
}

function answer(id: number, value: boolean): void {
  const item = queue.find((d) => d.id === id);
  if (!item) return;
  publish(queue.filter((d) => d.id !== id));
  item.resolve(value);
}

/** Asks a yes/no question and resolves with the user's answer. */
export async function confirmDialog(text: string): Promise<boolean> {
  const bridge = getBridge();
  if (bridge) {
    try {
      return (await bridge.confirm(text)) === true;
    } catch {
      // The native box could not be shown: ask in the page instead of assuming an answer.
    }
  }
  return showInPage("confirm", text);
}

/** Shows a message and resolves once the user has closed it. */
export async function alertDialog(text: string): Promise<void> {
  const bridge = getBridge();
  if (bridge) {
    try {
      await bridge.alert(text);
      return;
    } catch {
      // Fall back to the in-page box below.
    }
  }
  await showInPage("alert", text);
}

/** Renders the oldest waiting in-page box; mounted once by the application. */
export function DialogHost() {
  const pending = useSyncExternalStore(subscribe, () => queue);
  const current = pending[0];
  // A question starts on "取消", a message on "确定": Enter alone never says yes.
  const cancelButton = useRef<HTMLButtonElement>(null);
  const okButton = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!current) return;
    (current.kind === "confirm" ? cancelButton : okButton).current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        answer(current.id, false);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [current]);

  if (!current) return null;
  return (
    <div className="dialog-backdrop" role="presentation">
      <div className="dialog-box" role={current.kind === "confirm" ? "alertdialog" : "dialog"} aria-modal="true">
        <p className="dialog-text">{current.text}</p>
        <div className="dialog-actions">
          {current.kind === "confirm" && (
            <button type="button" className="btn" ref={cancelButton} onClick={() => answer(current.id, false)}>
              取消
            </button>
          )}
          <button type="button" className="btn btn-primary" ref={okButton} onClick={() => answer(current.id, true)}>
            确定
          </button>
        </div>
      </div>
    </div>
  );
}
