import { describe, expect, it } from "vitest";
import { newEntry, type SessionEntry } from "./sessions_store";
import { DEFAULT_PERSONA } from "./persona";
import { appendAnswerText, failAnswer, reduceStreamEvent, type StreamEventName, type StreamPayloads, type StreamTurn } from "./stream_reducer";
import type { ChatMessage, ToolCallRecord } from "./types";

const turn: StreamTurn = { requestId: "r1", assistantMsgId: "a1", startedAt: 1_000 };
const answer: ChatMessage = { id: "a1", role: "assistant", content: "", timestamp: 1_000, status: "sending", segments: [] };

function running(extra: Partial<SessionEntry> = {}): SessionEntry {
  return {
    ...newEntry("s1", DEFAULT_PERSONA),
    messages: [answer],
    running: { requestId: "r1", assistantMsgId: "a1", requestStage: "waiting", isStopping: false },
    ...extra,
  };
}

// The payloads are loose on purpose: what crosses the bridge may be an older form or carry wrong types.
function apply(e: SessionEntry, ...events: [StreamEventName, Record<string, unknown>][]): SessionEntry {
  return events.reduce((x, [name, p]) => reduceStreamEvent(x, turn, name, { request_id: "r1", ...p } as StreamPayloads[StreamEventName], 3_500), e);
}

const msg = (e: SessionEntry) => e.messages.find((m) => m.id === "a1")!;
const toolsOf = (e: SessionEntry): ToolCallRecord[] => (msg(e).segments ?? []).flatMap((s) => (s.type === "tool-call" ? [s.toolCall] : []));

describe("reduceStreamEvent", () => {
  it("text and tool calls interleave in arrival order; a result collapses its call", () => {
    let e = appendAnswerText(apply(running(), ["chat-stream-chunk", { chunk: "先看看" }]), turn, "先看看");
    expect(e.running?.requestStage).toBe("streaming");
    e = apply(e, ["chat-stream-tool-call", { call_id: "c1", name: "read_file", arguments: { path: "a.txt" }, requires_approval: false }]);
    expect(e.running?.requestStage).toBe("tool");
    e = appendAnswerText(e, turn, "读完了");
    e = apply(e, ["chat-stream-tool-result", { call_id: "c1", name: "read_file", success: true, output: "内容", error: null }]);
    expect(msg(e).segments!.map((s) => s.type)).toEqual(["text", "tool-call", "text"]);
    expect(msg(e).content).toBe("先看看读完了");
    expect(toolsOf(e)[0]).toMatchObject({ name: "read_file", arguments: '{"path":"a.txt"}', status: "done", collapsed: true, result: { success: true, output: "内容" } });
  });

  it.each([
    ["an approval", [["chat-stream-tool-call", { call_id: "c1", name: "run_command", requires_approval: true }]], { status: "pending", requiresApproval: true }],
    ["a pending notice for an unknown call", [["chat-stream-tool-pending", { call_id: "c9" }]], { status: "pending", requiresApproval: true }],
    ["a time-out", [["chat-stream-tool-rejected", { call_id: "c1", reason: "timeout", timeout_secs: 29.6 }]], { status: "rejected", rejectedReason: "timeout", rejectedTimeoutSecs: 30 }],
    ["a zero time-out", [["chat-stream-tool-rejected", { call_id: "c1", reason: "timeout", timeout_secs: 0 }]], { status: "rejected", rejectedReason: "timeout" }],
    ["an unknown reason", [["chat-stream-tool-rejected", { call_id: "c1", reason: "??" }]], { status: "rejected", rejectedReason: "user_rejected" }],
  ] as [string, [StreamEventName, Record<string, unknown>][], Partial<ToolCallRecord>][])("%s", (_, events, expected) => {
    expect(toolsOf(apply(running(), ...events))[0]).toMatchObject(expected);
  });

  it("done ends the answer with its duration unless it already failed", () => {
    const done = apply(appendAnswerText(running(), turn, "好的"), ["chat-stream-done", {}]);
    expect(msg(done)).toMatchObject({ status: "done", generationDurationSec: 2.5, outputCharCount: 2 });
    const failed = apply(running(), ["chat-stream-error", { error: "HTTP 500: 服务器错误" }], ["chat-stream-done", {}]);
    expect(msg(failed)).toMatchObject({ status: "error", content: "发送失败，未获取到模型回复。", errorDetail: "HTTP 500: 服务器错误" });
  });

  it("an error without text falls back to the unknown-error detail, and keeps a retry payload already there", () => {
    const job = { id: "j", sessionId: "s1", userMessageId: "u", userDisplayContent: "x", userRawContent: "x", content: "x", attachments: [], queuedAt: 0 };
    const withRetry = failAnswer(running(), turn, "first", 2_000, job);
    const again = apply(withRetry, ["chat-stream-error", {}]);
    expect(msg(again).retryPayload).toBe(job);
    expect(msg(again).errorDetail).toBeTruthy();
    expect(msg(again).errorDetail).not.toBe("first");
  });

  it("panels change only for the turn that runs; a stopping turn keeps its stage", () => {
    const other = running({ running: { requestId: "r0", assistantMsgId: "a0", requestStage: "waiting", isStopping: false } });
    expect(apply(other, ["chat-stream-todos-update", { todos: [{ id: "1", content: "a", status: "pending" }] }])).toBe(other);
    const stopping = running({ running: { requestId: "r1", assistantMsgId: "a1", requestStage: "stopping", isStopping: true } });
    expect(apply(stopping, ["chat-stream-chunk", { chunk: "x" }]).running?.requestStage).toBe("stopping");
  });

  it("a clarification keeps the formatted question and the bare one beside it", () => {
    const e = apply(running(), [
      "chat-stream-clarification",
      { call_id: "q1", question: "*需要知道输出格式* ❓ 周报用哪种格式？", question_text: "周报用哪种格式？", clarification_type: "missing_info", context: "需要知道输出格式", options: ["表格", { a: 1 }] },
    ]);
    expect(e.panels.clarification).toEqual({
      requestId: "r1",
      callId: "q1",
      question: "*需要知道输出格式* ❓ 周报用哪种格式？",
      questionText: "周报用哪种格式？",
      clarificationType: "missing_info",
      context: "需要知道输出格式",
      options: ["表格", '{"a":1}'],
    });
    expect(apply(running(), ["chat-stream-clarification", { call_id: "q1", question: "旧格式" }]).panels.clarification?.questionText).toBeUndefined();
  });

  it("pet sub-tools are kept per call; a result for an unknown sub-tool changes nothing", () => {
    let e = apply(running(), ["chat-stream-pet-tool-call", { call_id: "p1", tool_call_id: "s1", tool_name: "web_search", tool_arguments: { q: "x" } }]);
    expect(e.panels.petTools.p1).toEqual([{ toolCallId: "s1", toolName: "web_search", toolArguments: '{"q":"x"}', status: "executing" }]);
    const before = e;
    e = apply(e, ["chat-stream-pet-tool-result", { call_id: "p1", tool_call_id: "s9", success: true }]);
    expect(e).toBe(before);
    e = apply(e, ["chat-stream-pet-tool-result", { call_id: "p1", tool_call_id: "s1", success: false, output: "", error: "超时" }]);
    expect(e.panels.petTools.p1[0]).toMatchObject({ status: "done", success: false, error: "超时" });
  });
});
