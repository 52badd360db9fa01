import { fireEvent, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { okEnv, renderSettings, sent } from "../../test/settings_rig";
import { globalConfig, sessionDetail } from "../../test/fixtures";
import { eventSummary, traceSize } from "./DebugTraceSection";

describe("trace formatting", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [2048, "2.0 KB"],
    [1536 * 1024, "1.5 MB"],
  ])("%d bytes → %s", (n, text) => expect(traceSize(n)).toBe(text));

  it.each([
    [{ kind: "llm_request", data: { messages_count: 4 } }, "第 ? 轮，4 条消息"],
    [{ kind: "llm_response", data: { round: 2 } }, "第 2 轮，0 个工具调用"],
    [{ kind: "setup", data: { mode: "agent", role: "general", model_id: "m" } }, "代理模式 · General 角色 → m"],
    // A Pro request without a Pro binding was answered by General: the summary says which answered.
    [{ kind: "setup", data: { mode: "agent", role: "pro", effective_role: "general", model_id: "m" } }, "代理模式 · General 角色 → m（请求 Pro，未绑定时由 General 回答）"],
    [{ kind: "setup", data: { mode: "agent", role: "pro", effective_role: "pro", model_id: "m" } }, "代理模式 · Pro 角色 → m"],
    [{ kind: "setup", data: {} }, "? · ? 角色 → ?"],
    [{ kind: "tool_call", data: { name: "run_command", requires_approval: true } }, "run_command（需要审批）"],
    [{ kind: "tool_result", data: { name: "read_file", success: false } }, "read_file：失败"],
    [{ kind: "finish", data: { status: "completed" } }, "已完成，0 轮工具调用"],
    [{ kind: "finish", data: { status: "success", tool_rounds: 1 } }, "成功，1 轮工具调用"],
    [{ kind: "tool_call", data: { name: "read_file" } }, "read_file（自动执行）"],
    [{ kind: "other", data: {} }, null],
  ])("summary %#", (event, text) => expect(eventSummary(event)).toBe(text));
});

describe("debug trace tab", () => {
  it("names each session by its title and the start of its id", async () => {
    const id = "3f2a9c1e-7b4d-4c2a-9e1f-000000000001";
    renderSettings("/settings?tab=debug-trace", {
      get_global_config: okEnv(globalConfig({ debug_trace_enabled: true })),
      list_debug_trace_sessions_cmd: okEnv([
        { session_id: id, trace_count: 2, latest_modified_at: "2026-01-01T00:00:00Z" },
        { session_id: "gone", trace_count: 1, latest_modified_at: "2026-01-01T00:00:00Z" },
      ]),
      get_debug_trace_stats_cmd: okEnv({ session_count: 2, total_traces: 3, total_size_bytes: 2048 }),
      get_session_detail: (a: Record<string, unknown> | undefined) =>
        a?.sessionId === id ? okEnv(sessionDetail({ title: "整理周报" })) : { ok: false, data: null, error: "会话未找到: gone" },
    });
    expect((await screen.findByText("整理周报 · 3f2a9c1e")).getAttribute("title")).toBe(id);
    expect(screen.getByText("未命名会话 · gone")).toBeTruthy();
  });

  it("with recording off and no data the empty text asks to switch recording on", async () => {
    renderSettings("/settings?tab=debug-trace", {
      get_global_config: okEnv(globalConfig({ debug_trace_enabled: false })),
      list_debug_trace_sessions_cmd: okEnv([]),
      get_debug_trace_stats_cmd: okEnv({ session_count: 0, total_traces: 0, total_size_bytes: 0 }),
    });
    await screen.findByText("请先开启调试追踪开关。");
    expect(screen.queryByTestId("trace-stats")).toBeNull();
    expect((screen.getByRole("button", { name: "清理" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("walks sessions → traces → events and unfolds an event's data", async () => {
    const { bridge } = renderSettings("/settings?tab=debug-trace", {
      get_global_config: okEnv(globalConfig({ debug_trace_enabled: true })),
      list_debug_trace_sessions_cmd: okEnv([{ session_id: "s1", trace_count: 1, latest_modified_at: "2026-01-01T00:00:00Z" }]),
      get_debug_trace_stats_cmd: okEnv({ session_count: 1, total_traces: 1, total_size_bytes: 2048 }),
      list_debug_traces_cmd: okEnv([{ request_id: "req-1234567890abcdef", event_count: 1, size_bytes: 2048, modified_at: "2026-01-01T00:00:00Z" }]),
      get_debug_trace_detail_cmd: okEnv([{ ts: "2026-01-01T00:00:00Z", kind: "llm_request", data: { messages_count: 3 } }]),
    });
    expect((await screen.findByTestId("trace-stats")).textContent).toBe("会话: 1 · 追踪: 1 · 占用: 2.0 KB");
    fireEvent.click(await screen.findByText("未命名会话 · s1"));
    fireEvent.click(await screen.findByText("req-1234567890abcdef"));
    await screen.findByText("第 ? 轮，3 条消息");
    expect(screen.getByText("req-12345678...")).toBeTruthy();
    // The path names the session as the list does, with the whole id as its tooltip; the kind in words.
    expect(screen.getByRole("button", { name: "未命名会话 · s1" }).getAttribute("title")).toBe("s1");
    expect(screen.getByText("请求模型").getAttribute("title")).toBe("llm_request");
    expect(sent(bridge, "get_debug_trace_detail_cmd")[0].args).toEqual({ sessionId: "s1", requestId: "req-1234567890abcdef" });
    expect(document.querySelector(".trace-data")).toBeNull();
    fireEvent.click(screen.getByText("第 ? 轮，3 条消息"));
    expect(document.querySelector(".trace-data")!.textContent).toContain('"messages_count": 3');
  });
});
