// The page's one way to reach the back end. Every command goes through `invoke`, which always
// resolves with the result envelope: outside the desktop shell nothing is sent, and a rejected call
// becomes an envelope with `ok` false, so no view ever sees a thrown error from a command.
import type { CommandName, CommandTypes } from "./command_types";
import type { UnservedCommandName } from "./unserved_commands";
import { takeEarly } from "./early";
import { previewInvoke, previewListen } from "./preview";

export type { CommandName };

/** The shell's own built-in commands, answered by the window rather than the command table. */
export type ShellCommandName = "plugin:dialog|open" | "plugin:app|version";

type AnyCommand = CommandName | ShellCommandName | UnservedCommandName;

/** The argument object of a command, as its row in the back end's table declares it. */
export type ArgsOf<C> = C extends keyof CommandTypes ? CommandTypes[C]["args"] : object;
/** The `data` of a command's answer, as its row declares it. */
export type AnswerOf<C> = C extends keyof CommandTypes ? CommandTypes[C]["answer"] : unknown;
/** The arguments after the name: optional when the command has no required argument. */
export type ArgTuple<C> = Record<never, never> extends ArgsOf<C> ? [args?: ArgsOf<C>] : [args: ArgsOf<C>];
/** Commands whose row does not declare its answer yet, the shell's own and the unserved ones. */
export type UntypedCommand =
  | { [K in keyof CommandTypes]: unknown extends CommandTypes[K]["answer"] ? K : never }[keyof CommandTypes]
  | Exclude<CommandName, keyof CommandTypes>
  | ShellCommandName
  | UnservedCommandName;

export interface ApiResponse<T = unknown> {
  ok: boolean;
  data: T | null;
  error: string | null;
}

/** What the desktop shell injects into the page before any script of ours runs. */
export interface VexaloBridge {
  invoke(cmd: string, args?: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  channel(onMessage: (msg: unknown) => void): { __channel: number };
  ready(): void;
  alert(text: string): Promise<void>;
  confirm(text: string): Promise<boolean>;
}

declare global {
  interface Window {
    __VEXALO_IPC__?: VexaloBridge;
  }
}

export const REQUEST_FAILED_TEXT = "请求失败，请稍后重试";
export { DESKTOP_ONLY_TEXT } from "./preview";

export function getBridge(): VexaloBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__VEXALO_IPC__;
}

/** True inside the desktop shell; false in an ordinary browser (preview mode). */
export function isDesktop(): boolean {
  return getBridge() !== undefined;
}

export function ok<T>(data: T | null = null): ApiResponse<T> {
  return { ok: true, data, error: null };
}

export function fail<T = never>(error: string): ApiResponse<T> {
  return { ok: false, data: null, error };
}

/** The text of a rejection: a text as it is, an error's message, anything else the fallback. */
export function rejectionText(reason: unknown): string {
  if (typeof reason === "string") return reason || REQUEST_FAILED_TEXT;
  if (reason instanceof Error) return reason.message || REQUEST_FAILED_TEXT;
  if (reason && typeof reason === "object" && "message" in reason) {
    const message = (reason as { message: unknown }).message;
    if (typeof message === "string" && message) return message;
  }
  return REQUEST_FAILED_TEXT;
}

/**
 * Reads whatever the back end answered as an envelope. The back end always answers one, but a
 * malformed reply must not reach a view as `undefined`.
 */
function asEnvelope<T>(reply: unknown): ApiResponse<T> {
  if (reply && typeof reply === "object" && "ok" in reply) {
    const r = reply as { ok: unknown; data?: unknown; error?: unknown };
    return {
      ok: r.ok === true,
      data: (r.data ?? null) as T | null,
      // A failure without text keeps null, so that the view asking shows its own fallback.
      error: typeof r.error === "string" ? r.error : null,
    };
  }
  return fail(REQUEST_FAILED_TEXT);
}

/** Commands of the table that answer their bare value (a template list, a schema), not an envelope. */
const BARE_VALUE_COMMANDS: ReadonlySet<string> = new Set(["list_asr_provider_templates_cmd", "get_asr_provider_schema_cmd"]);

/**
 * Invokes one command by name. Never retried, cached or timed out: the back end owns those
 * decisions. In preview mode the answer comes from the built-in preview answers instead.
 */
export function invoke<C extends AnyCommand>(cmd: C, ...args: ArgTuple<C>): Promise<ApiResponse<AnswerOf<C>>>;
/** A command whose row does not declare its answer: the caller names the answer's type. */
export function invoke<T>(cmd: UntypedCommand, args?: object): Promise<ApiResponse<T>>;
export function invoke(cmd: AnyCommand, args?: object): Promise<ApiResponse<unknown>> {
  return send(cmd, args);
}

async function send<T>(cmd: AnyCommand, args?: object): Promise<ApiResponse<T>> {
  const bridge = getBridge();
  if (!bridge) return previewInvoke<T>(cmd, args);
  let sent: Promise<unknown>;
  try {
    sent = args === undefined ? bridge.invoke(cmd) : bridge.invoke(cmd, args);
  } catch (reason) {
    return fail(rejectionText(reason));
  }
  return settle<T>(cmd, sent);
}

/**
 * Invokes one command, unless the page's first script already sent it with the same arguments
 * (src/bridge/early.ts): then that request's reply is read instead, once.
 */
export function invokeOrTakeEarly<C extends CommandName>(cmd: C, ...rest: ArgTuple<C>): Promise<ApiResponse<AnswerOf<C>>>;
/** A command whose row does not declare its answer: the caller names the answer's type. */
export function invokeOrTakeEarly<T>(cmd: UntypedCommand & CommandName, args?: object): Promise<ApiResponse<T>>;
export function invokeOrTakeEarly(cmd: CommandName, ...rest: [args?: object]): Promise<ApiResponse<unknown>> {
  const args: object | undefined = rest[0];
  const early = takeEarly(cmd, args);
  return early ? settle(cmd, early) : send(cmd, args);
}

/** Reads the reply of a call already sent through the bridge, exactly as `invoke` reads its own. */
export async function settle<T = unknown>(cmd: CommandName | ShellCommandName | UnservedCommandName, sent: Promise<unknown>): Promise<ApiResponse<T>> {
  try {
    const reply = await sent;
    // The shell's own built-in commands ("plugin:…") answer with their bare value, not an envelope.
    if (cmd.startsWith("plugin:") || BARE_VALUE_COMMANDS.has(cmd)) return ok((reply ?? null) as T | null);
    return asEnvelope<T>(reply);
  } catch (reason) {
    return fail(rejectionText(reason));
  }
}

/** Subscribes to a back-end event; returns the function that ends the subscription. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  const bridge = getBridge();
  const cb = handler as (payload: unknown) => void;
  if (!bridge) return previewListen(event, cb);
  try {
    return bridge.listen(event, cb);
  } catch {
    return () => {};
  }
}

/** A streaming channel to pass as a command argument; null in preview mode. */
export function createChannel<T = unknown>(onMessage: (msg: T) => void): { __channel: number } | null {
  const bridge = getBridge();
  if (!bridge) return null;
  return bridge.channel(onMessage as (msg: unknown) => void);
}

let readySent = false;

/** Tells the shell that the page's listeners are registered, so held events may flow. Once only. */
export function notifyReady(): void {
  if (readySent) return;
  const bridge = getBridge();
  if (!bridge) return;
  readySent = true;
  try {
    bridge.ready();
  } catch {
    // A shell that cannot take the signal still delivers replies; nothing to recover here.
  }
}
