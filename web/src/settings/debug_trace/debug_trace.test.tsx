import { fireEvent, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { okEnv, renderSettings, sent } from "../../test/settings_rig";
import { eventSummary, traceSize } from "./DebugTraceSection";

describe("trace formatting", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [2048, "2.0 KB"],
    [1536 * 1024, "1.5 MB"],
  ])("%d bytes → %s", (n, text) => expect(traceSize(n)).toBe(text));

  it.each([
    [{ kind: "llm_request", data: { messages_count: 4 } }, "round ?, 4 messages"],
    [{ kind: "llm_response", data: { round: 2 } }, "round 2, 0 tool calls"],
    [{ kind: "setup", data: { mode: "agent", role: "general", model_id: "m" } }, "agent / general → m"],
    [{ kind: "tool_call", data: { name: "run_command", requires_approval: true } }, "run_command(needs approval)"],
    [{ kind: "tool_result", data: { name: "read_file", success: false } }, "read_file: error"],
    [{ kind: "finish", data: { status: "completed" } }, "completed, 0 rounds"],
    [{ kind: "other", data: {} }, null],
  ])("summary %#", (event, text) => expect(eventSummary(event)).toBe(text));
});

describe("debug trace tab", () => {
  it("with recording off and no data the empty text asks to switch recording on", async () => {
    renderSettings("/settings?tab=debug-trace", {
      get_global_config: okEnv({ debug_trace_enabled: false }),
      list_debug_trace_sessions_cmd: okEnv([]),
      get_debug_trace_stats_cmd: okEnv({ session_count: 0, total_traces: 0, total_size_bytes: 0 }),
    });
    await screen.findByText("请先开启调试追踪开关。");
    expect(screen.queryByTestId("trace-stats")).toBeNull();
    expect((screen.getByRole("button", { name: "清理" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("walks sessions → traces → events and unfolds an event's data", async () => {
    const { bridge } = renderSettings("/settings?tab=debug-trace", {
      get_global_config: okEnv({ debug_trace_enabled: true }),
      list_debug_trace_sessions_cmd: okEnv([{ session_id: "s1", trace_count: 1, latest_modified_at: "2026-01-01T00:00:00Z" }]),
      get_debug_trace_stats_cmd: okEnv({ session_count: 1, total_traces: 1, total_size_bytes: 2048 }),
      list_debug_traces_cmd: okEnv([{ request_id: "req-1234567890abcdef", event_count: 1, size_bytes: 2048, modified_at: "2026-01-01T00:00:00Z" }]),
      get_debug_trace_detail_cmd: okEnv([{ ts: "2026-01-01T00:00:00Z", kind: "llm_request", data: { messages_count: 3 } }]),
    });
    expect((await screen.findByTestId("trace-stats")).textContent).toBe("会话: 1 · 追踪: 1 · 占用: 2.0 KB");
    fireEvent.click(screen.getByText("s1"));
    fireEvent.click(await screen.findByText("req-1234567890abcdef"));
    await screen.findByText("round ?, 3 messages");
    expect(screen.getByText("req-12345678...")).toBeTruthy();
    expect(sent(bridge, "get_debug_trace_detail_cmd")[0].args).toEqual({ sessionId: "s1", requestId: "req-1234567890abcdef" });
    expect(document.querySelector(".trace-data")).toBeNull();
    fireEvent.click(screen.getByText("round ?, 3 messages"));
    expect(document.querySelector(".trace-data")!.textContent).toContain('"messages_count": 3');
  });
});
