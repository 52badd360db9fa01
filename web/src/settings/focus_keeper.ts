// Keeps the keyboard focus in the settings view when a control the user just used is disabled for
// the time of its save (the browser then drops the focus to the page body): once the control is
// enabled again and nothing else took the focus meanwhile, it gets the focus back. A click on the
// page itself (the user moving on) and a control that is gone end the watch.
import { useEffect, type RefObject } from "react";

/** How long a disabled control is waited for. */
export const FOCUS_KEEP_MS = 15000;

const isDisabled = (el: HTMLElement) => el.matches(":disabled") || el.closest("fieldset:disabled") !== null;

export function useFocusKeeper(root: RefObject<HTMLElement | null>): void {
  useEffect(() => {
    const el = root.current;
    if (!el) return;
    // Set from a press until the task that handles it ends: the focus change a press makes.
    let pressing = false;
    let stop: (() => void) | null = null;
    const onPointer = () => {
      pressing = true;
      setTimeout(() => (pressing = false), 0);
      stop?.();
    };
    const watch = (lost: HTMLElement) => {
      stop?.();
      const give = () => {
        if (!lost.isConnected) return end();
        if (isDisabled(lost)) return;
        if (document.activeElement === document.body || document.activeElement === null) lost.focus();
        end();
      };
      const observer = new MutationObserver(give);
      observer.observe(el, { attributes: true, attributeFilter: ["disabled"], subtree: true, childList: true });
      const timer = setTimeout(() => end(), FOCUS_KEEP_MS);
      const end = () => {
        observer.disconnect();
        clearTimeout(timer);
        if (stop === end) stop = null;
      };
      stop = end;
    };
    const onFocusOut = (e: FocusEvent) => {
      const target = e.target;
      if (!(target instanceof HTMLElement) || e.relatedTarget !== null) return;
      // A press on the page that moves the focus away is the user's own choice.
      if (pressing) return;
      // Only a control that lost the focus by being disabled; after the event its state is settled.
      queueMicrotask(() => {
        if (target.isConnected && isDisabled(target) && (document.activeElement === document.body || document.activeElement === null)) watch(target);
      });
    };
    const onFocusIn = (e: FocusEvent) => {
      if (e.target !== document.body) stop?.();
    };
    el.addEventListener("focusout", onFocusOut);
    document.addEventListener("focusin", onFocusIn);
    document.addEventListener("pointerdown", onPointer, true);
    return () => {
      stop?.();
      el.removeEventListener("focusout", onFocusOut);
      document.removeEventListener("focusin", onFocusIn);
      document.removeEventListener("pointerdown", onPointer, true);
    };
  }, [root]);
}
