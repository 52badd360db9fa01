// A part of the page that fails to draw shows what it held as plain text, with the error and a way
// on, instead of taking the whole page down with it: React unmounts everything above a render error
// that nothing catches, and the user is left with a blank window and no control.
import { Component, type ErrorInfo, type ReactNode } from "react";
import "./render_guard.css";

/** The attribute a failed part's stand-in carries: tests and the page's own checks look for it. */
export const RENDER_ERROR_ATTRIBUTE = "data-render-error";

interface Props {
  /** What the part is, for the user ("这条消息", "设置页"). */
  what: string;
  /** The part's own content as plain text, shown in place of its drawing; read only after a failure. */
  raw?: () => string;
  /** A change of this value (say, the message it draws) clears a caught error: the new content is drawn afresh. */
  resetKey?: unknown;
  /** A small stand-in (a card inside a bubble) rather than a block. */
  inline?: boolean;
  /** Puts the stand-in where the part stood, in the element its container looks for (a list's row). */
  shell?: (standIn: ReactNode) => ReactNode;
  children: ReactNode;
}

interface State {
  error: Error | null;
  resetKey: unknown;
  /** Bumped by "重新显示": the part is mounted anew, not patched, so no state of the failed drawing is kept. */
  generation: number;
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message || error.name;
  return String(error);
}

export class RenderGuard extends Component<Props, State> {
  state: State = { error: null, resetKey: this.props.resetKey, generation: 0 };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  static getDerivedStateFromProps(props: Props, state: State): Partial<State> | null {
    if (Object.is(props.resetKey, state.resetKey)) return null;
    // Only a caught error is cleared: a part that draws keeps its state (and its loaded children).
    return { resetKey: props.resetKey, error: null };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error(`${this.props.what}显示出错`, error, info.componentStack ?? "");
  }

  private retry = () => this.setState((s) => ({ error: null, generation: s.generation + 1 }));

  render(): ReactNode {
    const { error, generation } = this.state;
    if (!error) return <GuardedPart key={generation}>{this.props.children}</GuardedPart>;
    let raw = "";
    try {
      raw = this.props.raw?.() ?? "";
    } catch {
      raw = "";
    }
    const attrs = { [RENDER_ERROR_ATTRIBUTE]: "" };
    const standIn = (
      <div className={this.props.inline ? "render-guard is-inline" : "render-guard"} role="alert" {...attrs}>
        <div className="render-guard-head">
          <span>{`${this.props.what}显示出错：${errorText(error)}`}</span>
          <button type="button" className="btn-link" onClick={this.retry}>
            重新显示
          </button>
          {!this.props.inline && (
            <button type="button" className="btn-link" onClick={() => window.location.reload()}>
              重新载入页面
            </button>
          )}
        </div>
        {raw && <pre className="render-guard-raw">{raw}</pre>}
      </div>
    );
    return this.props.shell ? this.props.shell(standIn) : standIn;
  }
}

// The children under a key of their own: "重新显示" remounts them.
function GuardedPart({ children }: { children: ReactNode }) {
  return <>{children}</>;
}
