// A fake desktop bridge for the chat view and the sidebar: records every invoke and listen in the
// order they happen, answers through the test's function, and plays back-end events to the
// handlers that are subscribed at that moment.
import { vi } from "vitest";
import type { VexaloBridge } from "../bridge/ipc";

export type Answer = (cmd: string, args: Record<string, unknown> | undefined) => unknown;

export interface Call {
  kind: "invoke" | "listen";
  name: string;
  args?: Record<string, unknown>;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (v: T) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

export const okEnvelope = (data: unknown = null) => ({ ok: true, data, error: null });
export const failEnvelope = (error: string) => ({ ok: false, data: null, error });

export function installStreamBridge(answer: Answer = () => okEnvelope()) {
  const calls: Call[] = [];
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const bridge = {
    invoke: vi.fn(async (cmd: string, args?: object) => {
      calls.push({ kind: "invoke", name: cmd, args: args as Record<string, unknown> | undefined });
      return answer(cmd, args as Record<string, unknown> | undefined);
    }),
    listen: vi.fn((event: string, handler: (p: unknown) => void) => {
      calls.push({ kind: "listen", name: event });
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(handler);
      return () => void handlers.get(event)?.delete(handler);
    }),
    channel: vi.fn(() => ({ __channel: 1 })),
    ready: vi.fn(),
    alert: vi.fn(async () => {}),
    confirm: vi.fn(async () => false),
  } satisfies VexaloBridge;
  window.__VEXALO_IPC__ = bridge;
  return {
    bridge,
    calls,
    emit(event: string, payload: unknown) {
      for (const h of [...(handlers.get(event) ?? [])]) h(payload);
    },
    subscribed(event: string): number {
      return handlers.get(event)?.size ?? 0;
    },
    invoked(cmd: string): Record<string, unknown>[] {
      return calls.filter((c) => c.kind === "invoke" && c.name === cmd).map((c) => c.args ?? {});
    },
  };
}

/** Lets pending promise callbacks run. */
export const settle = async (times = 5) => {
  for (let i = 0; i < times; i++) await Promise.resolve();
};

/** `vi.waitFor` with room for a loaded machine (the whole suite runs its files in parallel). */
export const until = <T>(check: () => T | Promise<T>) => vi.waitFor(check, { timeout: 15000, interval: 10 });
