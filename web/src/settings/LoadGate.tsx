// What a settings tab shows in place of its list until the list is in: a waiting line while the
// first load runs, the load's error with a retry button when it failed, and the list itself once
// there is one. Once a tab has data, a reload (running or failed) keeps it shown.
import type { ReactNode } from "react";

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
