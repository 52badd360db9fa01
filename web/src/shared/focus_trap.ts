// Keeps the keyboard inside a modal box: the box's first control takes the focus when it opens (and
// again when its content is replaced, as a step guide does), and Tab / Shift+Tab cycle through the
// box's own controls only, until the box goes away.
import { useEffect, type RefObject } from "react";

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

/** The controls of `box` that Tab can reach, in document order. */
export function focusableIn(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !(el as HTMLButtonElement).disabled && el.getAttribute("aria-hidden") !== "true" && !el.closest("[inert]"),
  );
}

/**
 * Traps Tab in `box` while it is mounted. `stepKey` changes when the box shows new content; the
 * first control of the new content then takes the focus.
 */
export function useFocusTrap(box: RefObject<HTMLElement | null>, stepKey: unknown = null): void {
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    if (!el.contains(document.activeElement)) (focusableIn(el)[0] ?? el).focus();
  }, [box, stepKey]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const el = box.current;
      if (e.key !== "Tab" || !el) return;
      const items = focusableIn(el);
      if (items.length === 0) {
        e.preventDefault();
        el.focus();
        return;
      }
      const at = items.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at < 0 || at === items.length - 1 ? 0 : at + 1;
      e.preventDefault();
      items[next].focus();
    };
    // A click on the backdrop or a script must not leave the focus outside either.
    const onFocusIn = (e: FocusEvent) => {
      const el = box.current;
      if (el && e.target instanceof Node && !el.contains(e.target)) (focusableIn(el)[0] ?? el).focus();
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocusIn, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn, true);
    };
  }, [box]);
}
