import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emitSessionLifecycle, onSessionLifecycle } from "../page_state/events";
import { deferred, failEnvelope, installStreamBridge, okEnvelope, settle, type Deferred, until } from "../test/stream_bridge";
import { ChatController, STREAM_EVENTS, type ChatAssistantResponse } from "./controller";
import { segmentsText } from "./segments";
import type { ToolCallRecord } from "./types";

type Env = ReturnType<typeof installStreamBridge> & { turns: Deferred<unknown>[]; c: ChatController };

function setup(answers: Record<string, (args: Record<string, unknown> | undefined) => unknown> = {}): Env {
  const turns: Deferred<unknown>[] = [];
  const env = installStreamBridge((cmd, args) => {
    if (answers[cmd]) return answers[cmd](args);
    if (cmd === "get_active_config") return okEnvelope({ general: { is_configured: true } });
    if (cmd === "chat_assistant_stream") {
      const d = deferred();
      turns.push(d);
      return d.promise;
    }
    return okEnvelope();
  });
  const c = new ChatController();
  return Object.assign(env, { turns, c });
}

async function ready(env: Env) {
  await env.c.checkModel();
}

const lastReq = (env: Env) => env.invoked("chat_assistant_stream").at(-1)!.req as Record<string, unknown>;
const assistant = (env: Env) => env.c.viewEntry().messages.filter((m) => m.role === "assistant").at(-1)!;
const tools = (env: Env): ToolCallRecord[] =>
  (assistant(env).segments ?? []).flatMap((s) => (s.type === "tool-call" ? [s.toolCall] : []));

/** Sends `text` and waits until the turn's invoke went out; returns its request id. */
async function startTurn(env: Env, text = "你好"): Promise<string> {
  const before = env.turns.length;
  await env.c.send(text, [], false);
  await until(() => expect(env.turns.length).toBe(before + 1));
  return lastReq(env).request_id as string;
}

async function finish(env: Env, r: { ok: boolean; data: ChatAssistantResponse | null; error: string | null }) {
  env.turns.at(-1)!.resolve(r);
  await until(() => expect(env.c.viewEntry().running).toBeNull());
}

afterEach(() => {
  vi.useRealTimers();
});

describe("sending a turn", () => {
  it("subscribes to all twelve stream events before invoking, and sends an agent request without role or binding", async () => {
    const env = setup();
    await ready(env);
    const requestId = await startTurn(env);
    const invokeAt = env.calls.findIndex((c) => c.kind === "invoke" && c.name === "chat_assistant_stream");
    const listened = env.calls.slice(0, invokeAt).filter((c) => c.kind === "listen").map((c) => c.name);
    expect(new Set(listened)).toEqual(new Set(STREAM_EVENTS));
    expect(listened).toHaveLength(12);
    expect(listened.slice(0, 3)).toEqual(["chat-stream-chunk", "chat-stream-done", "chat-stream-error"]);

    const req = lastReq(env);
    expect(requestId).toMatch(/^chat-\d+-[0-9a-f]{8}$/);
    expect(req).toMatchObject({ content: "你好", mode: "agent", character_id: "vexalo", history: [], attachments: [] });
    for (const key of ["role", "model_binding", "source", "plan_mode"]) expect(req).not.toHaveProperty(key);
    expect(req.session_id).toBe(env.c.getSnapshot().inView);

    await finish(env, okEnvelope({ reply: "嗨", session_id: req.session_id as string }) as never);
    // Every subscription ends with the invocation.
    for (const e of STREAM_EVENTS) expect(env.subscribed(e)).toBe(0);
  });

  it("announces a new task to the session list once its first turn stored it, and only then", async () => {
    const env = setup();
    await ready(env);
    const seen: unknown[] = [];
    const off = onSessionLifecycle((d) => seen.push(d));
    try {
      await startTurn(env);
      const id = lastReq(env).session_id as string;
      expect(seen).toEqual([]);
      await finish(env, okEnvelope({ reply: "嗨", session_id: id }) as never);
      expect(seen).toEqual([expect.objectContaining({ type: "updated", sessionId: id })]);
      await startTurn(env, "第二句");
      await finish(env, okEnvelope({ reply: "好", session_id: id }) as never);
      expect(seen).toHaveLength(1);
    } finally {
      off();
    }
  });

  it("sends plan_mode only when the switch is on", async () => {
    const env = setup();
    await ready(env);
    await env.c.send("规划一下", [], true);
    await until(() => expect(env.turns).toHaveLength(1));
    expect(lastReq(env).plan_mode).toBe(true);
  });

  it("turns a schedule command without attachments into a local scheduled task", async () => {
    const env = setup({
      create_scheduled_task_from_text_cmd: () => okEnvelope({ title: "周报", cron: "0 9 * * 1", prompt: "每周一 9 点输出项目周报", mode: "chat" }),
    });
    await ready(env);
    const text = "/cron 0 9 * * 1 | 每周一 9 点输出项目周报";
    expect(await env.c.send(text, [], false)).toBe(true);
    expect(env.invoked("create_scheduled_task_from_text_cmd")).toEqual([{ text }]);
    expect(env.invoked("chat_assistant_stream")).toHaveLength(0);
    const reply = assistant(env).content;
    expect(reply).toBe(
      "定时任务已创建。\n\n- 名称：周报\n- Cron：`0 9 * * 1`\n- 模式：chat\n- 消息：每周一 9 点输出项目周报\n\n可在 设置 -> 定时任务 中继续编辑、启停或删除。",
    );
    expect(env.c.getSnapshot().notice?.text).toBe("定时任务已创建");

    // With an attachment the same text is a message for the model.
    await env.c.send(text, ["/tmp/a.txt"], false);
    await until(() => expect(env.turns).toHaveLength(1));
    expect(lastReq(env).content).toBe(text);
    expect(lastReq(env).attachments).toEqual(["/tmp/a.txt"]);
  });

  it("shows the failure of a schedule command with the usage example", async () => {
    const env = setup({ create_scheduled_task_from_text_cmd: () => failEnvelope("格式不对") });
    await ready(env);
    await env.c.send("创建定时任务 明天", [], false);
    expect(assistant(env).content).toBe("定时任务创建失败：格式不对\n\n可用格式示例：\n`/cron 0 9 * * 1 | 每周一 9 点输出项目周报`");
  });

  it("queues a second message while a turn runs and starts it when the first ends", async () => {
    const env = setup();
    await ready(env);
    await startTurn(env, "一");
    await env.c.send("二", [], false);
    expect(env.c.viewEntry().queue).toHaveLength(1);
    expect(env.c.viewEntry().messages.at(-1)).toMatchObject({ role: "user", status: "queued" });
    expect(env.turns).toHaveLength(1);
    env.turns[0].resolve(okEnvelope({ reply: "好" }));
    await until(() => expect(env.turns).toHaveLength(2));
    expect(lastReq(env).content).toBe("二");
    // The first exchange went into the history of the second turn.
    expect(lastReq(env).history).toEqual([
      { role: "user", content: "一" },
      { role: "assistant", content: "好" },
    ]);
  });

  it("puts attachments into the bubble by name and into the history by path", async () => {
    const env = setup();
    await ready(env);
    await env.c.send("", ["/home/u/a.md", "/home/u/b.txt"], false);
    await until(() => expect(env.turns).toHaveLength(1));
    const user = env.c.viewEntry().messages.find((m) => m.role === "user")!;
    expect(lastReq(env).content).toBe("请基于我上传的附件继续处理任务");
    expect(user.content).toBe("请基于我上传的附件继续处理任务\n\n**附件：**\n- a.md\n- b.txt");
    expect(user.historyContent).toBe("请基于我上传的附件继续处理任务\n\n附件：\n• /home/u/a.md\n• /home/u/b.txt");
  });

  it("refuses more than 12 attachments and refuses to send without a configured model", async () => {
    const env = setup({ get_active_config: () => okEnvelope({ general: { is_configured: false } }) });
    await ready(env);
    expect(await env.c.send("hi", [], false)).toBe(false);
    expect(env.c.getSnapshot().notice?.text).toBe("办公搭子还没接上 General 模型：请先前往设置完成配置");
    env.c.getSnapshot().model.configured = true;
    const paths = Array.from({ length: 13 }, (_, i) => `/f/${i}.txt`);
    expect(await env.c.send("hi", paths, false)).toBe(false);
    expect(env.c.getSnapshot().notice?.text).toBe("附件最多支持 12 个，请移除后重试");
    expect(env.invoked("chat_assistant_stream")).toHaveLength(0);
  });
});

describe("streamed text", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
  });

  it("applies the first chunk at once, later ones at most once per 48 ms, and flushes before a tool card", async () => {
    const env = setup();
    await ready(env);
    const request_id = await startTurn(env);
    env.emit("chat-stream-chunk", { request_id, chunk: "a" });
    expect(segmentsText(assistant(env).segments)).toBe("a");
    env.emit("chat-stream-chunk", { request_id, chunk: "b" });
    env.emit("chat-stream-chunk", { request_id: "chat-other", chunk: "X" });
    expect(segmentsText(assistant(env).segments)).toBe("a");
    expect(env.c.viewEntry().running?.requestStage).toBe("streaming");
    await vi.advanceTimersByTimeAsync(47);
    expect(segmentsText(assistant(env).segments)).toBe("a");
    await vi.advanceTimersByTimeAsync(1);
    expect(segmentsText(assistant(env).segments)).toBe("ab");
    // After a quiet of a whole interval, the next chunk is drawn at once again.
    await vi.advanceTimersByTimeAsync(48);
    env.emit("chat-stream-chunk", { request_id, chunk: "-" });
    expect(segmentsText(assistant(env).segments)).toBe("ab-");
    // Within the interval after that draw, the next waits for the rest of it.
    await vi.advanceTimersByTimeAsync(20);
    env.emit("chat-stream-chunk", { request_id, chunk: "+" });
    await vi.advanceTimersByTimeAsync(27);
    expect(segmentsText(assistant(env).segments)).toBe("ab-");
    await vi.advanceTimersByTimeAsync(1);
    expect(segmentsText(assistant(env).segments)).toBe("ab-+");
    env.emit("chat-stream-chunk", { request_id, chunk: "c" });
    env.emit("chat-stream-tool-call", { request_id, call_id: "t1", name: "read_file", arguments: "{\"path\":\"/a\"}", requires_approval: false });
    env.emit("chat-stream-chunk", { request_id, chunk: "d" });
    await vi.advanceTimersByTimeAsync(48);
    expect(assistant(env).segments!.map((s) => s.type)).toEqual(["text", "tool-call", "text"]);
    expect(env.c.viewEntry().running?.requestStage).toBe("streaming");
  });

  it.each([
    ["abc", "abc"],
    ["xyz", "ab"],
    ["", "ab"],
  ])("a reply of %j after streamed \"ab\" leaves the text segments as %j", async (reply, expected) => {
    const env = setup();
    await ready(env);
    const request_id = await startTurn(env);
    env.emit("chat-stream-chunk", { request_id, chunk: "ab" });
    await vi.advanceTimersByTimeAsync(48);
    env.turns[0].resolve(okEnvelope({ reply, model: "m1", usage_prompt_tokens: 10, usage_completion_tokens: 3 }));
    await until(() => expect(env.c.viewEntry().running).toBeNull());
    const m = assistant(env);
    expect(m.segments).toHaveLength(1);
    expect(segmentsText(m.segments)).toBe(expected);
    expect(m).toMatchObject({ status: "done", modelName: "m1", usagePromptTokens: 10, usageCompletionTokens: 3 });
  });
});

describe("tool calls", () => {
  it("a result for an unannounced call adds a collapsed done card that a late announcement does not reopen", async () => {
    const env = setup();
    await ready(env);
    const request_id = await startTurn(env);
    env.emit("chat-stream-tool-result", { request_id, call_id: "c9", name: "web_search", success: true, output: "ok", error: null });
    expect(tools(env)).toEqual([
      expect.objectContaining({ callId: "c9", name: "web_search", status: "done", collapsed: true, arguments: "{\"call_id\":\"c9\"}" }),
    ]);
    const before = tools(env)[0];
    env.emit("chat-stream-tool-call", { request_id, call_id: "c9", name: "web_search", arguments: "{\"q\":\"x\"}", requires_approval: false });
    const after = tools(env)[0];
    expect(after.status).toBe("done");
    expect(after.collapsed).toBe(true);
    // The real arguments replace the placeholder; the status stays final.
    expect(after.arguments).toBe("{\"q\":\"x\"}");
    // A repeated identical event keeps the very same record.
    env.emit("chat-stream-tool-call", { request_id, call_id: "c9", name: "web_search", arguments: "{\"q\":\"x\"}", requires_approval: false });
    expect(tools(env)[0]).toBe(after);
    expect(before).not.toBe(after);
  });

  it("a result for an unnamed unannounced call is named tool_call", async () => {
    const env = setup();
    await ready(env);
    const request_id = await startTurn(env);
    env.emit("chat-stream-tool-result", { request_id, call_id: "c1", success: false, output: "", error: "boom" });
    expect(tools(env)[0]).toMatchObject({ name: "tool_call", status: "done" });
  });

  it.each([
    [{ reason: "timeout", timeout_secs: 29.6 }, { rejectedReason: "timeout", rejectedTimeoutSecs: 30 }],
    [{ reason: "timeout", timeout_secs: 0 }, { rejectedReason: "timeout", rejectedTimeoutSecs: undefined }],
    [{ reason: "cancelled" }, { rejectedReason: "cancelled" }],
    [{ reason: "whatever" }, { rejectedReason: "user_rejected" }],
  ])("a rejection %j is kept as %j", async (event, expected) => {
    const env = setup();
    await ready(env);
    const request_id = await startTurn(env);
    env.emit("chat-stream-tool-pending", { request_id, call_id: "c1" });
    expect(tools(env)[0]).toMatchObject({ status: "pending", name: "tool_call" });
    env.emit("chat-stream-tool-rejected", { request_id, call_id: "c1", ...event });
    const { rejectedTimeoutSecs, ...rest } = expected as { rejectedTimeoutSecs?: number };
    expect(tools(env)[0]).toMatchObject({ status: "rejected", ...rest });
    expect(tools(env)[0].rejectedTimeoutSecs).toBe(rejectedTimeoutSecs);
  });

  it("approving, rejecting and an expired approval", async () => {
    const approve = vi.fn((args?: Record<string, unknown>) =>
      args?.callId === "gone" ? failEnvelope("该工具调用不在待审批列表中，可能已过期") : args?.callId === "bad" ? failEnvelope("炸了") : okEnvelope(),
    );
    const env = setup({ approve_tool_call: approve });
    await ready(env);
    const request_id = await startTurn(env);
    for (const call_id of ["ok", "gone", "bad", "wide"]) {
      env.emit("chat-stream-tool-call", { request_id, call_id, name: "run_command", arguments: "{\"command\":\"ls\"}", requires_approval: true });
    }
    expect(tools(env).map((t) => t.status)).toEqual(["pending", "pending", "pending", "pending"]);

    await env.c.approve(request_id, "ok");
    expect(approve).toHaveBeenLastCalledWith({ requestId: request_id, callId: "ok", scope: "once" });
    expect(tools(env)[0].status).toBe("executing");

    const noticeBefore = env.c.getSnapshot().notice;
    await env.c.approve(request_id, "gone");
    expect(tools(env)[1]).toMatchObject({ status: "rejected", rejectedReason: "timeout" });
    expect(env.c.getSnapshot().notice).toBe(noticeBefore);

    await env.c.approve(request_id, "bad");
    expect(tools(env)[2].status).toBe("pending");
    expect(env.c.getSnapshot().notice?.text).toBe("批准失败：炸了");

    await env.c.approve(request_id, "wide", "run_all_commands");
    expect(env.c.getSnapshot().notice?.text).toBe("已生效：本次运行内全部命令将自动执行");

    env.emit("chat-stream-tool-call", { request_id, call_id: "r", name: "write_file", arguments: "{}", requires_approval: true });
    await env.c.reject(request_id, "r");
    expect(tools(env)[4]).toMatchObject({ status: "rejected", rejectedReason: "user_rejected" });
  });
});

describe("stopping", () => {
  it("a failed cancel brings back the previous stage with the failure notice", async () => {
    const env = setup({ cancel_chat_assistant_stream: () => failEnvelope("网络断了") });
    await ready(env);
    const request_id = await startTurn(env);
    env.emit("chat-stream-tool-call", { request_id, call_id: "c1", name: "read_file", arguments: "{}", requires_approval: false });
    expect(env.c.viewEntry().running?.requestStage).toBe("tool");
    await env.c.stop();
    expect(env.invoked("cancel_chat_assistant_stream")).toEqual([{ requestId: request_id }]);
    expect(env.c.viewEntry().running).toMatchObject({ requestStage: "tool", isStopping: false });
    expect(env.c.getSnapshot().notice?.text).toBe("停止失败：网络断了");
    // The open call was marked cancelled when the stop was asked for.
    expect(tools(env)[0]).toMatchObject({ status: "rejected", rejectedReason: "cancelled" });
  });

  it("while stopping, events do not change the stage; a cancelled result says so", async () => {
    const env = setup();
    await ready(env);
    const request_id = await startTurn(env);
    await env.c.stop();
    expect(env.c.getSnapshot().notice?.text).toBe("停止指令已发送，正在结束当前执行...");
    env.emit("chat-stream-chunk", { request_id, chunk: "（已停止）" });
    expect(env.c.viewEntry().running?.requestStage).toBe("stopping");
    await finish(env, okEnvelope({ reply: "（已停止）", cancelled: true }) as never);
    expect(env.c.getSnapshot().notice?.text).toBe("当前执行已停止");
  });

  it("without a running turn there is nothing to stop", async () => {
    const env = setup();
    await env.c.stop();
    expect(env.c.getSnapshot().notice?.text).toBe("当前执行即将结束，无需停止");
    expect(env.invoked("cancel_chat_assistant_stream")).toHaveLength(0);
  });
});

describe("turn failures", () => {
  it.each([
    ["an error event", (env: Env, request_id: string) => {
      env.emit("chat-stream-error", { request_id, error: "上游 500" });
      env.turns[0].resolve(failEnvelope("上游 500"));
    }, "上游 500"],
    ["a failed envelope", (env: Env) => env.turns[0].resolve(failEnvelope("超时")), "超时"],
    ["a failed envelope without text", (env: Env) => env.turns[0].resolve({ ok: false, data: null, error: null }), "请求失败，请稍后重试"],
    ["a rejected invocation", (env: Env) => env.turns[0].resolve(Promise.reject(new Error("断开"))), "断开"],
  ])("%s shows the no-reply error with the cause and a retry", async (_name, fail, detail) => {
    const env = setup();
    await ready(env);
    const request_id = await startTurn(env);
    env.emit("chat-stream-chunk", { request_id, chunk: "半截" });
    fail(env, request_id);
    await until(() => expect(env.c.viewEntry().running).toBeNull());
    const m = assistant(env);
    expect(m).toMatchObject({ status: "error", content: "发送失败，未获取到模型回复。", errorDetail: detail });
    expect(segmentsText(m.segments)).toBe("半截");
    expect(m.retryPayload?.content).toBe("你好");

    env.c.retry(m.id);
    await until(() => expect(env.turns).toHaveLength(2));
    expect(lastReq(env).content).toBe("你好");
    expect(env.c.viewEntry().messages.filter((x) => x.role === "user")).toHaveLength(1);
  });

  it("an error that names the general model blocks sending", async () => {
    const env = setup();
    await ready(env);
    const request_id = await startTurn(env);
    env.emit("chat-stream-error", { request_id, error: "未配置模型：general" });
    env.turns[0].resolve(failEnvelope("未配置模型：general"));
    await until(() => expect(env.c.getSnapshot().model.configured).toBe(false));
  });
});

describe("clarifications and pets", () => {
  it("answers a clarification and closes the card 600 ms later; a failed answer keeps it", async () => {
    let fail = true;
    const env = setup({ respond_to_clarification: () => (fail ? failEnvelope("稍后") : okEnvelope()) });
    await ready(env);
    const request_id = await startTurn(env);
    env.emit("chat-stream-clarification", { request_id, call_id: "q1", question: "哪个？", clarification_type: "approach_choice", context: "", options: ["A", "B"] });
    expect(env.c.viewEntry().panels.clarification).toMatchObject({ question: "哪个？", options: ["A", "B"] });
    expect(await env.c.answerClarification(request_id, "q1", "  A ")).toBe(false);
    expect(env.c.viewEntry().panels.clarification?.answered).toBeUndefined();
    fail = false;
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    expect(await env.c.answerClarification(request_id, "q1", "  A ")).toBe(true);
    expect(env.invoked("respond_to_clarification").at(-1)).toEqual({ requestId: request_id, callId: "q1", response: "A" });
    expect(env.c.viewEntry().panels.clarification?.answered).toBe("A");
    await vi.advanceTimersByTimeAsync(599);
    expect(env.c.viewEntry().panels.clarification).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(env.c.viewEntry().panels.clarification).toBeNull();
  });

  it("keeps pet sub-tools and pet questions per call and answers through the pet command", async () => {
    const env = setup();
    await ready(env);
    const request_id = await startTurn(env);
    env.emit("chat-stream-pet-tool-call", { request_id, call_id: "p1", tool_call_id: "s1", tool_name: "web_search", tool_arguments: "{}" });
    env.emit("chat-stream-pet-tool-result", { request_id, call_id: "p1", tool_call_id: "s1", success: true, output: "x", error: null });
    expect(env.c.viewEntry().panels.petTools.p1).toEqual([expect.objectContaining({ toolCallId: "s1", status: "done", success: true })]);
    env.emit("chat-stream-pet-clarification", { request_id, call_id: "p1", pet_id: "fox_scout", pet_name: "小狐", question: "范围？" });
    expect(env.c.viewEntry().panels.petClarifications.p1).toMatchObject({ petName: "小狐", question: "范围？" });
    await env.c.answerPetClarification(request_id, "p1", "国内");
    expect(env.invoked("respond_to_pet_clarification")).toEqual([{ requestId: request_id, callId: "p1", response: "国内" }]);
  });

  it("sends /pet lines as call_pet instructions with the route notice", async () => {
    const env = setup({
      get_global_config: () =>
        okEnvelope({
          persona_preset: "office_partner",
          pet_agents: [
            { id: "fox_scout", name: "狐狸侦察", enabled: true },
            { id: "owl_analyst", name: "猫头鹰", enabled: true },
          ],
        }),
    });
    await ready(env);
    await env.c.loadPersona();
    await startTurn(env, "/pet fox_scout,owl_analyst 调研竞品");
    const content = lastReq(env).content as string;
    expect(content).toContain("[宠物工具调度任务]");
    expect(content).toContain('1. {"pet_id":"fox_scout","task":"调研竞品"}');
    expect(content).toContain('2. {"pet_id":"owl_analyst","task":"调研竞品"}');
    const notice = env.c.getSnapshot().notice!.text;
    expect(notice.startsWith("检测到 ")).toBe(true);
    expect(notice.endsWith("已统一切换到 call_pet 工具链")).toBe(true);
    // The bubble keeps what the user typed.
    expect(env.c.viewEntry().messages.find((m) => m.role === "user")!.content).toBe("/pet fox_scout,owl_analyst 调研竞品");
  });

  it("sends the typed text as display_content only when the pets rewrote the content", async () => {
    const env = setup({
      get_global_config: () => okEnvelope({ persona_preset: "office_partner", pet_agents: [{ id: "fox_scout", name: "狐狸侦察", enabled: true }] }),
    });
    await ready(env);
    await env.c.loadPersona();
    await startTurn(env, "/pet fox_scout 调研竞品");
    expect(lastReq(env).display_content).toBe("/pet fox_scout 调研竞品");
    expect(lastReq(env).content).not.toBe("/pet fox_scout 调研竞品");
    await finish(env, okEnvelope({ reply: "好", session_id: lastReq(env).session_id as string }) as never);
    await startTurn(env, "普通的一句话");
    expect(lastReq(env)).not.toHaveProperty("display_content");
  });
});

describe("sessions and history", () => {
  const stored = (n: number, from = 0) =>
    Array.from({ length: n }, (_, i) => ({ role: (from + i) % 2 === 0 ? "user" : "assistant", content: `m${from + i}`, timestamp: "2024-05-01T10:00:00Z" }));

  it("opens a long session with its last 200 messages and loads older pages of at most 50", async () => {
    const env = setup({
      get_session_detail: () => okEnvelope({ info: {}, messages: stored(200, 60), messages_truncated: true, omitted_message_count: 60 }),
      get_session_messages_page: (a) => okEnvelope({ messages: stored(a!.limit as number, a!.offset as number) }),
    });
    await env.c.showSession(" s1 ");
    expect(env.invoked("get_session_detail")).toEqual([{ sessionId: "s1", messageLimit: 200 }]);
    const e = env.c.viewEntry();
    expect(e.messages).toHaveLength(201);
    expect(e).toMatchObject({ partial: true, omittedCount: 60 });

    await env.c.loadOlder();
    await env.c.loadOlder();
    expect(env.invoked("get_session_messages_page")).toEqual([
      { sessionId: "s1", offset: 10, limit: 50 },
      { sessionId: "s1", offset: 0, limit: 10 },
    ]);
    const after = env.c.viewEntry();
    expect(after).toMatchObject({ partial: false, omittedCount: 0, everPartial: true });
    expect(after.messages.slice(1).map((m) => m.content)).toEqual(stored(260).map((m) => m.content));
    expect(await env.c.loadOlder()).toBe(0);
  });

  it("forks at the whole-session position of a message", async () => {
    const env = setup({
      get_session_detail: (a) =>
        a!.sessionId === "s1"
          ? okEnvelope({ info: {}, messages: stored(200, 60), messages_truncated: true, omitted_message_count: 60 })
          : okEnvelope({ info: { parent_session_id: "s1" }, messages: stored(3) }),
      fork_session: () => okEnvelope({ id: "s2" }),
    });
    const lifecycle = vi.fn();
    window.addEventListener("vexalo:session-lifecycle", (e) => lifecycle((e as CustomEvent).detail));
    await env.c.showSession("s1");
    const third = env.c.viewEntry().messages[3];
    await env.c.fork(third.id);
    expect(env.invoked("fork_session")).toEqual([{ sessionId: "s1", forkAtMessageIndex: 63 }]);
    expect(lifecycle).toHaveBeenCalledWith({ type: "updated", sessionId: "s2" });
    await until(() => expect(env.c.getSnapshot().inView).toBe("s2"));
    expect(env.c.viewEntry().parentSessionId).toBe("s1");
  });

  it("shows a stored call that never finished as failed by the interruption", async () => {
    const env = setup({
      get_session_detail: () =>
        okEnvelope({
          info: {},
          messages: [
            { role: "user", content: "跑一下" },
            {
              role: "assistant",
              content: "好的",
              segments: [
                { segmentId: "t0", type: "text", content: "好" },
                { segmentId: "x", type: "tool-call", toolCall: { requestId: "r", callId: "c", name: "run_command", status: "executing" } },
                { type: "text", content: "no id: skipped" },
              ],
            },
            { role: "system", content: "skipped" },
          ],
        }),
    });
    await env.c.showSession("s1");
    const m = env.c.viewEntry().messages;
    expect(m).toHaveLength(3);
    const segs = m[2].segments!;
    expect(segs.map((s) => s.type)).toEqual(["text", "tool-call", "text"]);
    expect(segs[1].type === "tool-call" && segs[1].toolCall).toMatchObject({
      status: "done",
      arguments: "{\"call_id\":\"c\"}",
      result: { success: false, error: "工具执行被中断（应用关闭或进程异常终止）" },
    });
    // The stored text beyond the segments' text is appended.
    expect(segmentsText(segs)).toBe("好的");
  });

  it("starts the next turn of a compressed session with the summary", async () => {
    const env = setup({
      get_session_detail: () =>
        okEnvelope({
          info: { context_compression: { summary: "S", compressed_up_to_message_index: 4 } },
          messages: stored(6),
          messages_truncated: false,
          omitted_message_count: 0,
        }),
    });
    await ready(env);
    await env.c.showSession("s1");
    await startTurn(env, "继续");
    expect(lastReq(env).history).toEqual([
      { role: "user", content: "以下是之前对话的摘要：\n\nS" },
      { role: "user", content: "m4" },
      { role: "assistant", content: "m5" },
    ]);
  });

  it("fetches the full history before a turn of a partly loaded session, and fails cleanly when it cannot", async () => {
    let full = false;
    const env = setup({
      get_session_detail: (a) =>
        a!.messageLimit === 200
          ? okEnvelope({ info: {}, messages: [], messages_truncated: true, omitted_message_count: 500 })
          : full
            ? okEnvelope({ info: {}, messages: stored(2) })
            : failEnvelope("磁盘错误"),
    });
    await ready(env);
    await env.c.showSession("s1");
    await env.c.send("继续", [], false);
    await until(() => expect(assistant(env).status).toBe("error"));
    expect(assistant(env)).toMatchObject({ content: "发送失败，未能补全完整上下文。", errorDetail: "磁盘错误" });
    expect(env.c.getSnapshot().notice?.text).toBe("发送失败：磁盘错误");
    expect(env.invoked("chat_assistant_stream")).toHaveLength(0);

    full = true;
    env.c.retry(assistant(env).id);
    await until(() => expect(env.turns).toHaveLength(1));
    expect(lastReq(env).history).toEqual([
      { role: "user", content: "m0" },
      { role: "assistant", content: "m1" },
    ]);
  });

  it("takes a turn's history of a long, partly loaded session from its newest messages, and the whole log only when they hold too few", async () => {
    const total = 5000;
    const windowOf = (n: number, failedFrom = Infinity) =>
      stored(n, total - n).map((m, i) => (total - n + i >= failedFrom && m.role === "assistant" ? { ...m, failed: true } : m));
    let failedFrom = Infinity;
    const env = setup({
      get_session_detail: (a) => {
        const limit = a!.messageLimit as number | undefined;
        if (limit === undefined) return okEnvelope({ info: {}, messages: stored(total) });
        return okEnvelope({ info: { context_compression: { summary: "S", compressed_up_to_message_index: 4990 - 100 } }, messages: windowOf(limit, failedFrom), messages_truncated: true, omitted_message_count: total - limit });
      },
    });
    await ready(env);
    await env.c.showSession("s1");
    await startTurn(env, "继续");
    // Only the window is asked for; the history is the window from the compressed position on.
    expect(env.invoked("get_session_detail").map((a) => a.messageLimit)).toEqual([200, 160]);
    const history = lastReq(env).history as { role: string; content: string }[];
    expect(history.map((h) => h.content)).toEqual(stored(total).slice(4890).map((m) => m.content));

    // A window of failed replies and few usable messages: the whole log is read as before.
    failedFrom = 0;
    const again = setup({
      get_session_detail: (a) =>
        a!.messageLimit === undefined
          ? okEnvelope({ info: {}, messages: stored(4) })
          : okEnvelope({ info: {}, messages: windowOf(a!.messageLimit as number, failedFrom).slice(-60), messages_truncated: true, omitted_message_count: total - 60 }),
    });
    await ready(again);
    await again.c.showSession("s1");
    await startTurn(again, "继续");
    expect(again.invoked("get_session_detail").map((a) => a.messageLimit)).toEqual([200, 160, undefined]);
    expect((lastReq(again).history as { content: string }[]).map((h) => h.content)).toEqual(["m0", "m1", "m2", "m3"]);
  });

  it("a deletion of the session in view cancels its turn and starts a new task", async () => {
    const env = setup({ get_session_detail: () => okEnvelope({ info: {}, messages: stored(2) }) });
    const detach = env.c.attachPageEvents();
    await ready(env);
    await env.c.showSession("s1");
    const request_id = await startTurn(env, "长任务");
    await env.c.send("排队的", [], false);
    emitSessionLifecycle("deleted", "s1");
    expect(env.invoked("cancel_chat_assistant_stream")).toEqual([{ requestId: request_id }]);
    const s = env.c.getSnapshot();
    expect(s.inView).toBeNull();
    expect(s.notice?.text).toBe("当前任务已删除，已切到新任务");
    expect(s.sessions.has("s1")).toBe(false);
    // The queued job is dropped with its session, and late events change nothing.
    env.turns[0].resolve(okEnvelope({ reply: "x" }));
    await settle(20);
    expect(env.turns).toHaveLength(1);
    await env.c.showSession("s1");
    expect(env.invoked("get_session_detail")).toHaveLength(1);
    detach();
  });

  it("switching away from a streaming session keeps its turn going in the background", async () => {
    const env = setup({ get_session_detail: (a) => okEnvelope({ info: {}, messages: stored(2, a!.sessionId === "s2" ? 10 : 0) }) });
    await ready(env);
    await env.c.showSession("s1");
    const request_id = await startTurn(env);
    env.emit("chat-stream-tool-call", { request_id, call_id: "c1", name: "run_command", arguments: "{}", requires_approval: true });
    await env.c.showSession("s2");
    expect(env.c.getSnapshot().notice?.text).toBe("已切换任务，原任务在后台继续执行");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    env.emit("chat-stream-chunk", { request_id, chunk: "后台" });
    await vi.advanceTimersByTimeAsync(48);
    vi.useRealTimers();
    await env.c.showSession("s1");
    expect(env.invoked("get_session_detail")).toHaveLength(2);
    expect(segmentsText(assistant(env).segments)).toBe("后台");
    await env.c.approve(request_id, "c1");
    expect(tools(env)[0].status).toBe("executing");
  });
});
