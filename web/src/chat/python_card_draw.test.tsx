// When a Python code card is drawn. The page's own worker answers a warm run in a few milliseconds;
// drawing the card meanwhile puts React's commit, the layout and the paint on the main thread
// between the run's request and its answer. So the card of a Python run the page answers is drawn
// once, with its result, a moment after the run's result event, or after a short limit for a longer
// run; any other card is drawn at once. When the model calls the next page run within that moment,
// the hold goes on: a chain of quick runs is drawn at most once per limit, also when a run is in
// flight at the limit.
import { act, fireEvent, render } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, describe, expect, it, vi } from "vitest";
import { STORAGE_KEYS } from "../page_state/storage";
import { PythonRunner, type WorkerLike } from "../python/runner";
import type { PythonResult } from "../python/protocol";
import { deferred, installStreamBridge, okEnvelope, until } from "../test/stream_bridge";
import ChatView from "./ChatView";
import { ChatController } from "./controller";
import { SPIN_AFTER_MS } from "./ToolCards";
import { PYTHON_CARD_HOLD_MS, PYTHON_CHAIN_DRAW_MS, PYTHON_RESULT_QUIET_MS } from "./python_run_hold";

async function turnInView() {
  localStorage.setItem(STORAGE_KEYS.firstEntryApprovalSetup, "1");
  localStorage.setItem(STORAGE_KEYS.firstEntryWarningAck, "1");
  const stream = deferred();
  const env = installStreamBridge((cmd) => {
    if (cmd === "get_active_config") return okEnvelope({ general: { is_configured: true } });
    if (cmd === "chat_assistant_stream") return stream.promise;
    return okEnvelope();
  });
  const c = new ChatController();
  render(
    <MemoryRouter initialEntries={["/"]}>
      <ChatView visible controller={c} />
    </MemoryRouter>,
  );
  await act(async () => {
    await until(() => expect(c.getSnapshot().model.checked).toBe(true));
  });
  const area = document.querySelector<HTMLTextAreaElement>(".composer textarea")!;
  fireEvent.change(area, { target: { value: "跑代码" } });
  await act(async () => fireEvent.keyDown(area, { key: "Enter", keyCode: 13 }));
  await until(() => expect(env.invoked("chat_assistant_stream")).toHaveLength(1));
  const request_id = (env.invoked("chat_assistant_stream")[0].req as Record<string, unknown>).request_id as string;
  const toolCall = (call_id: string, args: Record<string, unknown>, requires_approval = false) =>
    env.emit("chat-stream-tool-call", { request_id, call_id, name: "execute_code", arguments: JSON.stringify(args), requires_approval });
  return { ...env, request_id, toolCall, endTurn: (reply: string) => stream.resolve(okEnvelope({ reply, model: "m1" })) };
}

/** A runner over a worker that answers when told to. */
function runnerWithWorker() {
  let worker: WorkerLike | null = null;
  const sent: string[] = [];
  const runner = new PythonRunner({
    createWorker: () => {
      worker = { onmessage: null, onerror: null, postMessage: () => {}, terminate: () => {} };
      return worker;
    },
    send: async (execId) => {
      sent.push(execId);
    },
    subscribe: () => () => {},
  });
  const result: PythonResult = { stdout: "1", stderr: "", exit_code: 0, images: [] };
  const answer = (execId: string) => worker!.onmessage!({ data: { type: "result", execId, result } } as MessageEvent);
  return { runner, answer, sent };
}

const card = (status: string) => document.querySelector(`.tool-card[data-tool="execute_code"][data-status="${status}"]`);
const anyCard = () => document.querySelector('.tool-card[data-tool="execute_code"]');
/** How many calls the drawn group of the answer counts (a finished chain is drawn as a closed group). */
const groupCount = () => Number(/调用工具 (\d+) 次/.exec(document.querySelector(".tool-group-head")?.textContent ?? "")?.[1] ?? 0);
/** The drawn code cards' states, in order. */
const cards = () => [...document.querySelectorAll<HTMLElement>('.tool-card[data-tool="execute_code"]')].map((c) => c.dataset.status);
const toolResult = (request_id: string, call_id: string) => ({ request_id, call_id, name: "execute_code", success: true, output: '{"exit_code":0,"stdout":"1"}', error: null });

afterEach(() => {
  vi.useRealTimers();
});

describe("drawing a Python code card while its run is in flight", () => {
  it("draws the card once, with its result, just after the result event: not while the worker runs nor at the answer", async () => {
    const env = await turnInView();
    const { runner, answer, sent } = runnerWithWorker();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    act(() => env.toolCall("c1", { language: "python", code: "print(1)" }));
    act(() => runner.run({ exec_id: "e1", code: "print(1)" }));
    expect(anyCard()).toBeNull();
    act(() => answer("e1"));
    expect(sent).toEqual(["e1"]);
    expect(anyCard()).toBeNull();
    act(() => env.emit("chat-stream-tool-result", toolResult(env.request_id, "c1")));
    expect(anyCard()).toBeNull();
    act(() => vi.advanceTimersByTime(PYTHON_RESULT_QUIET_MS));
    expect(cards()).toEqual(["done"]);
    // The next card of the turn that is no held Python run draws at once again.
    act(() => env.toolCall("c2", { language: "javascript", code: "1" }));
    expect(cards()).toEqual(["done", "executing"]);
  });

  it("holds a chain of quick runs across their results; a run in flight at the limit, counted from the first call, has the chain drawn at its result", async () => {
    const env = await turnInView();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const step = PYTHON_RESULT_QUIET_MS - 1;
    let k = 0;
    for (; (k + 1) * 2 * step < PYTHON_CARD_HOLD_MS; k++) {
      act(() => env.toolCall(`c${k}`, { language: "python", code: `print(${k})` }));
      act(() => vi.advanceTimersByTime(step));
      act(() => env.emit("chat-stream-tool-result", toolResult(env.request_id, `c${k}`)));
      act(() => vi.advanceTimersByTime(step));
      expect(anyCard()).toBeNull();
    }
    act(() => env.toolCall(`c${k}`, { language: "python", code: `print(${k})` }));
    act(() => vi.advanceTimersByTime(PYTHON_CARD_HOLD_MS - k * 2 * step - 1));
    expect(anyCard()).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(anyCard()).toBeNull();
    act(() => env.emit("chat-stream-tool-result", toolResult(env.request_id, `c${k}`)));
    expect(groupCount()).toBe(k + 1);
    expect(card("executing")).toBeNull();
  });

  it("draws a chain whose run is in flight at the limit at that run's result, not in the middle of the run, and holds on after", async () => {
    const env = await turnInView();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    act(() => env.toolCall("c1", { language: "python", code: "print(1)" }));
    act(() => env.emit("chat-stream-tool-result", toolResult(env.request_id, "c1")));
    act(() => env.toolCall("c2", { language: "python", code: "print(2)" }));
    act(() => vi.advanceTimersByTime(PYTHON_CARD_HOLD_MS));
    expect(anyCard()).toBeNull();
    act(() => env.emit("chat-stream-tool-result", toolResult(env.request_id, "c2")));
    expect(groupCount()).toBe(2);
    expect(card("executing")).toBeNull();
    act(() => env.toolCall("c3", { language: "python", code: "print(3)" }));
    expect(groupCount()).toBe(2);
    act(() => env.emit("chat-stream-tool-result", toolResult(env.request_id, "c3")));
    act(() => vi.advanceTimersByTime(PYTHON_RESULT_QUIET_MS - 1));
    expect(groupCount()).toBe(2);
    act(() => vi.advanceTimersByTime(1));
    expect(groupCount()).toBe(3);
    expect(card("executing")).toBeNull();
  });

  it("draws a long chain between its runs only, the first time at the limit and then once per chain interval", async () => {
    const env = await turnInView();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const step = 20;
    const total = 1000;
    const draws: number[] = [];
    let shown = groupCount();
    let t = 0;
    const look = (inFlight: boolean) => {
      if (groupCount() === shown) return;
      expect(inFlight, `drawn at ${t} ms with a run in flight`).toBe(false);
      shown = groupCount();
      draws.push(t);
    };
    for (let k = 0; t < total; k++) {
      act(() => env.toolCall(`c${k}`, { language: "python", code: `print(${k})` }));
      act(() => vi.advanceTimersByTime(step));
      t += step;
      look(true);
      act(() => env.emit("chat-stream-tool-result", toolResult(env.request_id, `c${k}`)));
      look(false);
      act(() => vi.advanceTimersByTime(step));
      t += step;
      look(false);
    }
    expect(draws[0]).toBeGreaterThanOrEqual(PYTHON_CARD_HOLD_MS);
    expect(draws[0]).toBeLessThanOrEqual(PYTHON_CARD_HOLD_MS + 2 * step);
    // Each draw is seen at the end of the step it fell in.
    for (let i = 1; i < draws.length; i++) expect(draws[i] - draws[i - 1]).toBeGreaterThanOrEqual(PYTHON_CHAIN_DRAW_MS - step);
    expect(draws.length).toBeGreaterThanOrEqual(Math.floor((total - PYTHON_CARD_HOLD_MS) / (PYTHON_CHAIN_DRAW_MS + 2 * step)));
  });

  it("shows a chain's run that is still in flight a limit after the chain's limit as running", async () => {
    const env = await turnInView();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    act(() => env.toolCall("c1", { language: "python", code: "print(1)" }));
    act(() => env.emit("chat-stream-tool-result", toolResult(env.request_id, "c1")));
    act(() => env.toolCall("c2", { language: "python", code: "import time; time.sleep(5)" }));
    act(() => vi.advanceTimersByTime(2 * PYTHON_CARD_HOLD_MS - 1));
    expect(anyCard()).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(cards()).toEqual(["done", "executing"]);
    act(() => env.emit("chat-stream-tool-result", toolResult(env.request_id, "c2")));
    expect(cards()).toEqual(["done", "done"]);
  });

  it("ends the hold at the limit when no result came within it: a longer run's later changes are drawn at once", async () => {
    const env = await turnInView();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    act(() => env.toolCall("c1", { language: "python", code: "import time; time.sleep(5)" }));
    act(() => vi.advanceTimersByTime(PYTHON_CARD_HOLD_MS));
    expect(cards()).toEqual(["executing"]);
    act(() => env.emit("chat-stream-tool-result", toolResult(env.request_id, "c1")));
    expect(cards()).toEqual(["done"]);
  });

  it.each([
    ["another tool's result", "chat-stream-tool-result", (request_id: string) => ({ ...toolResult(request_id, "other"), name: "read_file" })],
    ["a text chunk", "chat-stream-chunk", (request_id: string) => ({ request_id, chunk: "好" })],
  ])("draws a held chain at once when %s comes", async (_, event, payload) => {
    const env = await turnInView();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    act(() => env.toolCall("c1", { language: "python", code: "print(1)" }));
    act(() => env.emit("chat-stream-tool-result", toolResult(env.request_id, "c1")));
    act(() => env.toolCall("c2", { language: "python", code: "print(2)" }));
    expect(anyCard()).toBeNull();
    act(() => env.emit(event, payload(env.request_id)));
    expect(cards()).toEqual(["done", "executing"]);
  });

  it("draws the card of a longer run after the limit, with the runtime still working", async () => {
    const env = await turnInView();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    act(() => env.toolCall("c1", { language: "python", code: "import time; time.sleep(5)" }));
    act(() => vi.advanceTimersByTime(PYTHON_CARD_HOLD_MS - 1));
    expect(card("executing")).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(card("executing")).not.toBeNull();
  });

  it("shows a slow run as running: its card after the hold with a still mark, the mark turning once the run has gone on", async () => {
    const env = await turnInView();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    act(() => env.toolCall("c1", { language: "python", code: "import time; time.sleep(5)" }));
    act(() => vi.advanceTimersByTime(PYTHON_CARD_HOLD_MS));
    const mark = () => card("executing")?.querySelector('[aria-label="执行中"]');
    expect(mark()).toBeTruthy();
    expect(mark()!.classList.contains("spin")).toBe(false);
    act(() => vi.advanceTimersByTime(SPIN_AFTER_MS - 1));
    expect(mark()!.classList.contains("spin")).toBe(false);
    act(() => vi.advanceTimersByTime(1));
    expect(mark()!.classList.contains("spin")).toBe(true);
    act(() => env.emit("chat-stream-tool-result", toolResult(env.request_id, "c1")));
    expect(cards()).toEqual(["done"]);
    expect(document.querySelector(".spin")).toBeNull();
  });

  it("draws a long chain of quick runs as it goes, never with a run in flight shown running or a mark turning", async () => {
    const env = await turnInView();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const step = PYTHON_RESULT_QUIET_MS - 1;
    let k = 0;
    for (; k * 2 * step < 3 * SPIN_AFTER_MS; k++) {
      act(() => env.toolCall(`c${k}`, { language: "python", code: `print(${k})` }));
      act(() => vi.advanceTimersByTime(step));
      expect(card("executing")).toBeNull();
      act(() => env.emit("chat-stream-tool-result", toolResult(env.request_id, `c${k}`)));
      act(() => vi.advanceTimersByTime(step));
      expect(card("executing")).toBeNull();
      expect(document.querySelector(".spin")).toBeNull();
    }
    // Drawn along the way, and never more than a chain's interval and a run behind.
    expect(groupCount()).toBeGreaterThanOrEqual(k - Math.ceil((PYTHON_CHAIN_DRAW_MS + 2 * step) / (2 * step)));
  });

  it.each([
    ["a JavaScript run", { language: "javascript", code: "1" }, false, "executing"],
    ["a call without a language", { code: "print(1)" }, false, "executing"],
    ["a Python run that waits for approval", { language: "python", code: "print(1)" }, true, "pending"],
  ])("draws the card of %s at once", async (_, args, approval, status) => {
    const env = await turnInView();
    act(() => env.toolCall("c1", args, approval));
    expect(card(status)).not.toBeNull();
  });

  it("draws a held chain and the finished answer at once when the turn ends", async () => {
    const env = await turnInView();
    act(() => env.toolCall("c1", { language: "python", code: "print(1)" }));
    act(() => env.emit("chat-stream-tool-result", toolResult(env.request_id, "c1")));
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await act(async () => env.endTurn("完成"));
    expect(cards()).toEqual(["done"]);
    expect([...document.querySelectorAll(".message.is-assistant.is-done")].at(-1)?.textContent).toContain("完成");
  });

  it("draws a held card when the turn's next event comes first", async () => {
    const env = await turnInView();
    act(() => env.toolCall("c1", { language: "python", code: "print(1)" }));
    expect(card("executing")).toBeNull();
    act(() => env.emit("chat-stream-chunk", { request_id: env.request_id, chunk: "好" }));
    expect(card("executing")).not.toBeNull();
  });
});
