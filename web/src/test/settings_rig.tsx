// Renders the settings view alone at an address, over the fake bridge, with scripted answers per
// command and the address shown for assertions.
import { act, configure, render, screen } from "@testing-library/react";
import { vi } from "vitest";
import { MemoryRouter, Route, Routes, useLocation } from "react-router-dom";
import type { AnswerOf, ArgsOf, CommandName, ShellCommandName } from "../bridge/ipc";
import type { UnservedCommandName } from "../bridge/unserved_commands";
import SettingsView from "../settings/SettingsView";
import { installBridge } from "./fake_bridge";

// The first render of a tab loads its module on demand, which can take seconds on a busy machine
// (a parallel compile, a two-core CI runner); the waits allow for that.
configure({ asyncUtilTimeout: 15000 });
vi.setConfig({ testTimeout: 30000 });

type Named = CommandName | ShellCommandName | UnservedCommandName;

/** Commands whose reply is their bare value, not an envelope (see BARE_VALUE_COMMANDS in ipc.ts). */
type BareValueCommand = "list_asr_provider_templates_cmd" | "get_asr_provider_schema_cmd" | ShellCommandName;

/** A scripted reply of one command, checked against the data its row declares. */
export type Reply<C extends Named> = C extends BareValueCommand
  ? AnswerOf<C>
  : { ok: boolean; data: AnswerOf<C> | null; error: string | null };

/** A reply, or a function of the call's arguments giving one (or a promise of one). */
export type Answer<C extends Named> = Reply<C> | ((args: ArgsOf<C> | undefined) => Reply<C> | Promise<Reply<C>>);

/** Scripted replies by command: a misspelt name, or a reply that leaves out a field the answer declares, fails the type check. */
export type Answers = { [C in Named]?: Answer<C> };

export const okEnv = <T = null>(data: T = null as T) => ({ ok: true, data, error: null });
export const failEnv = (error: string) => ({ ok: false, data: null, error });
/**
 * An answer that is not the command's declared record, on purpose: an older back end's or a damaged
 * one, which the view must still read. Only for the tests of that reading.
 */
export const looseEnv = (data: unknown) => ({ ok: true, data: data as never, error: null });

function Where() {
  const loc = useLocation();
  return <output data-testid="where">{loc.pathname + loc.search}</output>;
}

/** Installs a bridge answering each command from `answers` (ok null for the rest). */
export function scriptBridge(answers: Answers) {
  return installBridge((cmd, args) => {
    const a = (answers as Record<string, unknown>)[cmd];
    if (typeof a === "function") return (a as (x: unknown) => unknown)(args);
    return a === undefined ? okEnv(null) : a;
  });
}

export function renderSettings(path: string, answers: Answers = {}) {
  const bridge = scriptBridge(answers);
  const view = render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path="/settings" element={<SettingsView />} />
        <Route path="*" element={null} />
      </Routes>
      <Where />
    </MemoryRouter>,
  );
  return { bridge, view };
}

/** The commands sent so far, in order, with their arguments. */
export function sent(bridge: ReturnType<typeof installBridge>, cmd?: string): { cmd: string; args: Record<string, unknown> | undefined }[] {
  const calls = bridge.invoke.mock.calls.map((c) => ({ cmd: c[0] as string, args: c[1] as Record<string, unknown> | undefined }));
  return cmd ? calls.filter((c) => c.cmd === cmd) : calls;
}

export const where = () => screen.getByTestId("where").textContent;

/**
 * Switches to a clock that moves only when told, once the view has rendered with the real one
 * (module loading and the waiting queries need real time). Delays are then measured exactly.
 */
export function manualClock() {
  vi.useFakeTimers();
}

export const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
