// The chat request, its answer and the turn's event payloads are the back end's generated records:
// a field the page reads or sends that the back end does not declare fails the type check.
import { describe, expect, it } from "vitest";
import type { CommandTypes, EventTypes } from "../bridge/command_types";
import type { ChatAssistantResponse, ChatTurnRequest } from "./api";
import type { StreamPayloads } from "./stream_reducer";

describe("the chat channel's declared types", () => {
  it("the request and answer are the command's own", () => {
    const req: ChatTurnRequest = { content: "hi", mode: "agent", attachments: [], history: [{ role: "user", content: "x" }] };
    const sent: CommandTypes["chat_assistant_stream"]["args"] = { req };
    // @ts-expect-error: the request has no "message" field; the text is `content`
    const misnamed: ChatTurnRequest = { message: "hi" };
    // @ts-expect-error: `content` is required
    const empty: ChatTurnRequest = {};
    const answer: ChatAssistantResponse = { reply: "好", mode: "chat", session_id: "s1" };
    const answered: CommandTypes["chat_assistant_stream"]["answer"] = answer;
    // @ts-expect-error: the answer's text is `reply`, not "content"
    expect(answered.content).toBeUndefined();
    // The optional parts are left out when unset, never null.
    const model: string | undefined = answered.model;
    void [sent, misnamed, empty, model];
  });

  it("each declared event's payload is its record, and the reducer reads those", () => {
    const call: StreamPayloads["chat-stream-tool-call"] = {
      request_id: "r1",
      call_id: "c1",
      name: "read_file",
      arguments: "{}",
      requires_approval: false,
    };
    const declared: EventTypes["chat-stream-tool-call"] = call;
    // @ts-expect-error: the reason of a waiting call is `approval_reason`
    expect(declared.reason).toBeUndefined();
    const rejected: StreamPayloads["chat-stream-tool-rejected"] = { request_id: "r1", call_id: "c1", reason: "timeout", timeout_secs: null };
    // @ts-expect-error: a rejection's wait is `timeout_secs`, always present (null when none)
    const noWait: StreamPayloads["chat-stream-tool-rejected"] = { request_id: "r1", call_id: "c1", reason: "timeout" };
    // @ts-expect-error: a chunk carries `chunk`, not "text"
    const chunk: StreamPayloads["chat-stream-chunk"] = { request_id: "r1", text: "x" };
    const result: EventTypes["chat-stream-tool-result"] = { request_id: "r1", call_id: "c1", name: "n", success: true, output: "", error: null };
    void [rejected, noWait, chunk, result];
    expect(declared.call_id).toBe("c1");
  });

  it("the plan list, the questions and a pet's steps are declared records too", () => {
    const todos: StreamPayloads["chat-stream-todos-update"] = { request_id: "r1", todos: [{ id: "1", content: "写", status: "pending" }] };
    // @ts-expect-error: an item's text is `content`, not "title"
    const titled: StreamPayloads["chat-stream-todos-update"] = { request_id: "r1", todos: [{ id: "1", title: "写", status: "pending" }] };
    const question: StreamPayloads["chat-stream-clarification"] = {
      request_id: "r1",
      call_id: "q1",
      question: "❓ 哪个？",
      question_text: "哪个？",
      clarification_type: "missing_info",
      context: null,
      options: ["甲", "乙"],
    };
    // @ts-expect-error: context and options are always present (null when the model gave none)
    const bare: StreamPayloads["chat-stream-clarification"] = { request_id: "r1", call_id: "q1", question: "q", question_text: "q", clarification_type: "x" };
    const petQuestion: StreamPayloads["chat-stream-pet-clarification"] = { request_id: "r1", call_id: "p1", pet_id: "fox", pet_name: "小狐", question: "范围？" };
    const petCall: StreamPayloads["chat-stream-pet-tool-call"] = {
      request_id: "r1",
      call_id: "p1",
      pet_id: "fox",
      tool_call_id: "t1",
      tool_name: "web_search",
      tool_arguments: "{}",
    };
    // @ts-expect-error: a pet's call names its tool `tool_name`, not "name"
    const misnamed: StreamPayloads["chat-stream-pet-tool-call"] = { request_id: "r1", call_id: "p1", pet_id: "fox", tool_call_id: "t1", name: "x", tool_arguments: "{}" };
    const petResult: EventTypes["chat-stream-pet-tool-result"] = {
      request_id: "r1",
      call_id: "p1",
      pet_id: "fox",
      tool_call_id: "t1",
      tool_name: "web_search",
      success: false,
      output: "",
      error: "超时",
    };
    void [todos, titled, question, bare, petQuestion, petCall, misnamed];
    expect(petResult.error).toBe("超时");
  });
});
