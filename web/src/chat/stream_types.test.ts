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
});
