// A settings tab's list loaded from the back end: `useTabLoad` holds the list, whether a load runs
// and the last load's error; `LoadGate` shows, in place of the list until there is one, a waiting
// line while the first load runs and the load's error with a retry button when it failed. Once a
// tab has data, a reload (running or failed) keeps it shown.
import { useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { flushSync } from "react-dom";

/** What one load gives: the list, or the text to show for the failure. */
export type LoadAnswer<T> = { data: T } | { error: string };

export interface TabLoad<T> {
  /** The list, null until a load succeeds. */
  data: T | null;
  loading: boolean;
  error: string | null;
  /** Loads again (ignored while a load runs). */
  load: () => Promise<void>;
  /** Changes the shown list in place, after an edit the back end accepted. */
  update: (change: (data: T | null) => T) => void;
}

/**
 * Whether two lists as loaded (JSON-shaped values: objects, arrays, texts, numbers, booleans, null)
 * hold the same. Walks both at once and stops at the first difference, where a comparison of their
 * JSON texts would build both texts whole: a text of megabytes for a list of ten thousand rows, on
 * the page's thread, before the list could be drawn.
 */
export function sameLoaded(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const bs = b as unknown[];
    if (a.length !== bs.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameLoaded(a[i], bs[i])) return false;
    return true;
  }
  const ao = a as Record<string, unknown>;
  const bo = b as Record<string, unknown>;
  const keys = Object.keys(ao);
  if (keys.length !== Object.keys(bo).length) return false;
  for (const k of keys) if (!Object.prototype.hasOwnProperty.call(bo, k) || !sameLoaded(ao[k], bo[k])) return false;
  return true;
}

/**
 * Loads when the tab opens and on `load`. One load at a time; an answer overtaken by a later load
 * is dropped; an answer equal to the shown list does not replace it, so an unchanged reload neither
 * re-renders the list nor resets its scroll. A load may `show` the first part of its list while it
 * reads the rest: that part is shown only while the tab has no list yet (a reload keeps the old
 * one until its answer), and a load that then fails takes it back for its error.
 */
export function useTabLoad<T>(fetch: (show: (first: T) => void) => Promise<LoadAnswer<T>>): TabLoad<T> {
  const [data, setData] = useState<T | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const seq = useRef(0);
  // The list a load or an update last put on screen; `hasShown` false until there is one.
  const shown = useRef<{ hasShown: boolean; data: T | null }>({ hasShown: false, data: null });

  const load = async () => {
    if (loading) return;
    const mine = ++seq.current;
    setLoading(true);
    setError(null);
    let shownFirst = false;
    // The first list a tab gets is drawn in the task its answer arrives in: an update left to
    // React's scheduler waits behind the frame that paints the tab without it.
    const asFirst = (change: () => void) => (!shown.current.hasShown && !shownFirst ? flushSync(change) : change());
    const show = (first: T) => {
      if (mine !== seq.current || shown.current.hasShown) return;
      asFirst(() => setData(first));
      shownFirst = true;
    };
    const answer = await fetch(show);
    if (mine !== seq.current) return;
    if ("error" in answer) {
      setLoading(false);
      setError(answer.error);
      if (shownFirst) setData(null);
    } else {
      if (shown.current.hasShown && sameLoaded(answer.data, shown.current.data)) {
        setLoading(false);
        return;
      }
      asFirst(() => {
        setLoading(false);
        setData(answer.data);
      });
      shown.current = { hasShown: true, data: answer.data };
    }
  };

  const update = (change: (data: T | null) => T) => {
    setData((current) => {
      const next = change(current);
      shown.current = { hasShown: true, data: next };
      return next;
    });
  };

  // Loaded when the tab opens, asked for before its first frame is painted: a tab switch renders
  // as a transition, whose passive effects may wait until after that frame. Later loads come from
  // the tab's buttons.
  useLayoutEffect(() => {
    void load();
  }, []);

  return { data, loading, error, load, update };
}

export interface LoadGateProps {
  /** A load is running. */
  loading: boolean;
  /** The last load's error, or null. */
  error: string | null;
  /** The tab has data to show (from this load or an earlier one). */
  hasData: boolean;
  /** The waiting line, in the tab's own words. */
  loadingText: string;
  /** Runs the load again. */
  onRetry: () => void;
  children: ReactNode;
}

export function LoadGate({ loading, error, hasData, loadingText, onRetry, children }: LoadGateProps) {
  if (hasData) return <>{children}</>;
  if (loading) return <div className="empty-state">{loadingText}</div>;
  if (error) {
    return (
      <div className="empty-state">
        <div className="error-text">{error}</div>
        <button type="button" className="btn" onClick={onRetry}>
          重试
        </button>
      </div>
    );
  }
  return <>{children}</>;
}
