// The Markdown renderer is not needed for the first view of a start (its built-in texts are drawn
// from kept HTML), but it is for the first text a user sends or opens. It is loaded in the background
// a moment after the page started, once the first view has been drawn, so that neither the first view
// nor that first text waits for it. A text that needs it sooner waits for it where it is drawn.
import { loadMarkdownRenderer } from "../chat/markdown";

/** How long after the page's start the renderer is loaded. */
export const RENDERER_LOAD_DELAY_MS = 1000;

export function loadRendererAfterStart(): void {
  setTimeout(() => void loadMarkdownRenderer(), RENDERER_LOAD_DELAY_MS);
}
