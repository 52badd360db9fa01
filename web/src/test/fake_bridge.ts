// A stand-in for the desktop shell's bridge object: records every call and answers through the
// function the test gives.
import { vi } from "vitest";
import type { VexaloBridge } from "../bridge/ipc";

export function installBridge(answer: (cmd: string, args?: object) => unknown = () => ({ ok: true, data: null, error: null })) {
  const bridge = {
    invoke: vi.fn(async (cmd: string, args?: object) => answer(cmd, args)),
    listen: vi.fn(() => () => {}),
    channel: vi.fn(() => ({ __channel: 7 })),
    ready: vi.fn(),
    alert: vi.fn(async () => {}),
    confirm: vi.fn(async () => false),
  } satisfies VexaloBridge;
  window.__VEXALO_IPC__ = bridge;
  return bridge;
}
