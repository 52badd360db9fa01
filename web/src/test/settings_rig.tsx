// Renders the settings view alone at an address, over the fake bridge, with scripted answers per
// command and the address shown for assertions.
import { act, configure, render, screen } from "@testing-library/react";
import { vi } from "vitest";
import { MemoryRouter, Route, Routes, useLocation } from "react-router-dom";
import SettingsView from "../settings/SettingsView";
import { installBridge } from "./fake_bridge";

// The first render of a tab loads its module on demand, which can take seconds on a busy machine
// (a parallel compile, a two-core CI runner); the waits allow for that.
configure({ asyncUtilTimeout: 15000 });
vi.setConfig({ testTimeout: 30000 });

export type Answer = unknown | ((args: Record<string, unknown> | undefined) => unknown);

export const okEnv = (data: unknown = null) => ({ ok: true, data, error: null });
export const failEnv = (error: string) => ({ ok: false, data: null, error });

function Where() {
  const loc = useLocation();
  return <output data-testid="where">{loc.pathname + loc.search}</output>;
}

/** Installs a bridge answering each command from `answers` (ok null for the rest). */
export function scriptBridge(answers: Record<string, Answer>) {
  return installBridge((cmd, args) => {
    const a = answers[cmd];
    if (typeof a === "function") return (a as (x: unknown) => unknown)(args);
    return a === undefined ? okEnv(null) : a;
  });
}

export function renderSettings(path: string, answers: Record<string, Answer> = {}) {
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
