// The character list the page's first script (public/early.js) asked for before the framework and
// the views were parsed. The rail's first load takes it; a page without it asks as usual.
declare global {
  interface Window {
    __VEXALO_EARLY_CHARACTERS__?: Promise<unknown>;
  }
}

/** The early request's raw reply, handed out once; null when none is waiting. */
export function takeEarlyCharacters(): Promise<unknown> | null {
  const early = window.__VEXALO_EARLY_CHARACTERS__ ?? null;
  delete window.__VEXALO_EARLY_CHARACTERS__;
  return early;
}
