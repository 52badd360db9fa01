// The requests the page's first script (public/early.js) sent before the framework and the views
// were parsed, by command name. A view's first ask of one of them takes the request's reply when it
// asks with the same arguments; a request is handed out at most once, so every later ask (a focus,
// a character change) reaches the back end anew.
declare global {
  interface Window {
    __VEXALO_EARLY__?: Record<string, { args: string; sent: Promise<unknown> } | undefined>;
  }
}

/** Arguments as the first script records them: absent arguments are the empty text. */
function argsKey(args: object | undefined): string {
  return args === undefined ? "" : JSON.stringify(args);
}

/**
 * The raw reply of the early request for `cmd` when it was sent with `args`, else null. Either way
 * the request is given up: a view that asks with other arguments wants another answer.
 */
export function takeEarly(cmd: string, args?: object): Promise<unknown> | null {
  const early = typeof window === "undefined" ? undefined : window.__VEXALO_EARLY__;
  const request = early?.[cmd];
  if (!early || !request) return null;
  delete early[cmd];
  return request.args === argsKey(args) ? request.sent : null;
}
