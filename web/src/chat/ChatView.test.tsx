import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter, useLocation } from "react-router-dom";
import { describe, expect, it } from "vitest";
import { STORAGE_KEYS } from "../page_state/storage";
import { deferred, installStreamBridge, okEnvelope, type Deferred, until } from "../test/stream_bridge";
import ChatView from "./ChatView";
import { ChatController } from "./controller";
import { usageLevel } from "./HeaderTools";
import { renderMarkdown } from "./markdown";
import { runningSessions } from "../shared/running_sessions";

function Where() {
  const l = useLocation();
  return <div data-testid="where">{l.pathname + l.search}</div>;
}

interface Options {
  configured?: boolean;
  guideDone?: boolean;
  answers?: Record<string, (args: Record<string, unknown> | undefined) => unknown>;
}

async function mount({ configured = true, guideDone = true, answers = {} }: Options = {}) {
  if (guideDone) {
    localStorage.setItem(STORAGE_KEYS.firstEntryApprovalSetup, "1");
    localStorage.setItem(STORAGE_KEYS.firstEntryWarningAck, "1");
  }
  const turns: Deferred<unknown>[] = [];
  const env = installStreamBridge((cmd, args) => {
    if (answers[cmd]) return answers[cmd](args);
    if (cmd === "get_active_config") return okEnvelope({ general: { is_configured: configured } });
    if (cmd === "chat_assistant_stream") {
      const d = deferred();
      turns.push(d);
      return d.promise;
    }
    return okEnvelope();
  });
  const c = new ChatController();
  render(
    <MemoryRouter initialEntries={["/"]}>
      <ChatView visible controller={c} />
      <Where />
    </MemoryRouter>,
  );
  await act(async () => {
    await until(() => expect(c.getSnapshot().model.checked).toBe(true));
  });
  return { ...env, c, turns };
}

const composer = () => document.querySelector<HTMLTextAreaElement>(".composer textarea")!;
const type = (text: string) => fireEvent.change(composer(), { target: { value: text } });

describe("composer", () => {
  it("Enter sends after the stream subscriptions; the request is an agent request of the default character", async () => {
    const env = await mount();
    type("你好");
    await act(async () => {
      fireEvent.keyDown(composer(), { key: "Enter", keyCode: 13 });
    });
    await until(() => expect(env.turns).toHaveLength(1));
    const at = env.calls.findIndex((x) => x.kind === "invoke" && x.name === "chat_assistant_stream");
    const before = env.calls.slice(0, at).filter((x) => x.kind === "listen" && x.name.startsWith("chat-stream-"));
    expect(before).toHaveLength(12);
    const req = env.invoked("chat_assistant_stream")[0].req as Record<string, unknown>;
    expect(req).toMatchObject({ content: "你好", mode: "agent", character_id: "vexalo" });
    for (const k of ["role", "model_binding", "source"]) expect(req).not.toHaveProperty(k);
    expect(composer().value).toBe("");
  });

  it("continues a session an unlisted relay sender wrote in as a chat only, under its mark", async () => {
    const stranger = { info: { unlisted_sender: true, source_platform: "dingtalk" }, messages: [] };
    const env = await mount({ answers: { get_session_detail: (a) => okEnvelope(a?.sessionId === "s-x" ? stranger : { info: {}, messages: [] }) } });
    await act(async () => env.c.showSession("s-x"));
    expect(document.querySelector(".unlisted-banner")?.textContent).toContain("来自未授权的钉钉用户");
    type("继续");
    await act(async () => {
      fireEvent.keyDown(composer(), { key: "Enter", keyCode: 13 });
    });
    await until(() => expect(env.turns).toHaveLength(1));
    expect(env.invoked("chat_assistant_stream")[0].req).toMatchObject({ mode: "chat", session_id: "s-x" });

    // Another session: no mark, and agent turns again.
    await act(async () => env.turns[0].resolve(okEnvelope({ reply: "好", session_id: "s-x" })));
    await act(async () => env.c.showSession("s-owner"));
    expect(document.querySelector(".unlisted-banner")).toBeNull();
    type("主人");
    await act(async () => {
      fireEvent.keyDown(composer(), { key: "Enter", keyCode: 13 });
    });
    await until(() => expect(env.turns).toHaveLength(2));
    expect(env.invoked("chat_assistant_stream")[1].req).toMatchObject({ mode: "agent", session_id: "s-owner" });
  });

  it("does not send while an input method composes, just after it ends, or on Shift+Enter", async () => {
    const env = await mount();
    type("ni");
    fireEvent.keyDown(composer(), { key: "Enter", keyCode: 229 });
    fireEvent.compositionStart(composer());
    fireEvent.keyDown(composer(), { key: "Enter", keyCode: 13 });
    fireEvent.compositionEnd(composer());
    fireEvent.keyDown(composer(), { key: "Enter", keyCode: 13 });
    fireEvent.keyDown(composer(), { key: "Enter", keyCode: 13, shiftKey: true });
    await act(async () => {});
    expect(env.invoked("chat_assistant_stream")).toHaveLength(0);
    expect(composer().value).toBe("ni");
    await act(async () => {
      await new Promise((r) => setTimeout(r, 90));
      fireEvent.keyDown(composer(), { key: "Enter", keyCode: 13 });
    });
    await until(() => expect(env.turns).toHaveLength(1));
  });

  it("queues while a turn runs", async () => {
    const env = await mount();
    type("一");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /发送/ })));
    await until(() => expect(env.turns).toHaveLength(1));
    const button = screen.getByRole("button", { name: /加入发送队列/ });
    type("二");
    await act(async () => fireEvent.click(button));
    expect(screen.getByText("消息排队中：还有 1 条待处理")).toBeTruthy();
    expect(screen.getByText("队列管理面板")).toBeTruthy();
    expect(screen.getByText("排队中")).toBeTruthy();
    // Other views (the task tab) learn that this session is busy.
    expect(runningSessions().has(env.c.viewKey())).toBe(true);
  });

  it("keeps 12 of 13 chosen attachments", async () => {
    const files = Array.from({ length: 13 }, (_, i) => `/home/u/f${i}.txt`);
    const env = await mount({ answers: { "plugin:dialog|open": () => files } });
    await act(async () => fireEvent.click(screen.getByTitle("添加附件（仅读取文本，<=100KB；最多 12 个）")));
    expect(env.invoked("plugin:dialog|open")[0]).toMatchObject({ multiple: true, title: "选择要附加的文件" });
    await until(() => expect(document.querySelectorAll(".attachment")).toHaveLength(12));
    expect(screen.getByRole("status").textContent).toBe("最多支持 12 个附件，已忽略 1 个");
  });

  it("marks each file that will be skipped with its reason, before sending and on the sent bubble", async () => {
    const files = ["/home/u/docs/big.txt", "/home/u/docs/shot.png", "/home/u/docs/note.txt", "/etc/secret.txt"];
    const env = await mount({
      answers: {
        "plugin:dialog|open": () => files,
        list_attachment_allowed_roots: () => okEnvelope(["/home/u"]),
        list_directory_entries: (a) =>
          okEnvelope(
            a?.path === "/home/u/docs"
              ? [
                  { name: "big.txt", path: "/home/u/docs/big.txt", type: "file", size_bytes: 202632 },
                  { name: "shot.png", path: "/home/u/docs/shot.png", type: "file", size_bytes: 202632 },
                  { name: "note.txt", path: "/home/u/docs/note.txt", type: "file", size_bytes: 102400 },
                ]
              : [],
          ),
      },
    });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "添加附件" })));
    await until(() => expect(document.querySelectorAll(".attachment")).toHaveLength(4));
    await until(() =>
      expect([...document.querySelectorAll(".attachment")].map((a) => a.querySelector(".attachment-badge")?.textContent ?? "")).toEqual([
        "超过 100KB",
        "非文本",
        "",
        "未授权",
      ]),
    );
    type("看看这些");
    await act(async () => fireEvent.keyDown(composer(), { key: "Enter", keyCode: 13 }));
    await until(() => expect(env.turns).toHaveLength(1));
    const bubble = document.querySelector(".message.is-user .bubble")!;
    expect([...bubble.querySelectorAll("li")].map((li) => li.textContent)).toEqual([
      "big.txt（已跳过：超过 100KB）",
      "shot.png（已跳过：非文本）",
      "note.txt",
      "secret.txt（已跳过：未授权）",
    ]);
    // The back end still gets every path and decides; the model history keeps the plain list.
    const req = env.invoked("chat_assistant_stream")[0].req as Record<string, unknown>;
    expect(req.attachments).toEqual(files);
    expect(String(req.content)).toBe("看看这些");
  });

  it("blocks sending without a general model and leads to the model settings", async () => {
    const env = await mount({ configured: false });
    expect(composer().disabled).toBe(true);
    expect(screen.getByText("办公搭子还没接上 General 模型，当前还不能发消息。")).toBeTruthy();
    expect(screen.getByText("开始办公前：先接入 General 模型")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "前往设置" }));
    expect(screen.getByTestId("where").textContent).toBe("/settings?tab=models&focus=general&from=chat");
    expect(env.invoked("chat_assistant_stream")).toHaveLength(0);
  });

  it("reads the model binding again when shown after the settings, and then lets the user send", async () => {
    localStorage.setItem(STORAGE_KEYS.firstEntryApprovalSetup, "1");
    localStorage.setItem(STORAGE_KEYS.firstEntryWarningAck, "1");
    let configured = false;
    const env = installStreamBridge((cmd) =>
      cmd === "get_active_config" ? okEnvelope({ general: { is_configured: configured } }) : okEnvelope(),
    );
    const c = new ChatController();
    const view = (visible: boolean) => (
      <MemoryRouter initialEntries={["/"]}>
        <ChatView visible={visible} controller={c} />
      </MemoryRouter>
    );
    const { rerender } = render(view(true));
    await act(async () => {
      await until(() => expect(c.getSnapshot().model.checked).toBe(true));
    });
    expect(composer().disabled).toBe(true);
    rerender(view(false));
    configured = true; // bound in the settings meanwhile
    await act(async () => rerender(view(true)));
    await until(() => expect(composer().disabled).toBe(false));
    expect(env.invoked("get_active_config")).toHaveLength(2);
    expect(screen.queryByText("办公搭子还没接上 General 模型，当前还不能发消息。")).toBeNull();
  });
});

describe("the composer's focus at start", () => {
  // The window's first keys go where the focus is: the composer takes it once the model binding is
  // read and it opens, unless the user went to another control while the binding was being read.
  it.each([
    ["nothing else is focused", true, null, true],
    ["the user went to the 路径 button", true, "路径", false],
    ["no general model is bound", false, null, false],
  ])("when %s", async (_case, configured, clickedFirst, focused) => {
    localStorage.setItem(STORAGE_KEYS.firstEntryApprovalSetup, "1");
    localStorage.setItem(STORAGE_KEYS.firstEntryWarningAck, "1");
    const binding = deferred();
    installStreamBridge((cmd) => (cmd === "get_active_config" ? binding.promise : okEnvelope()));
    const c = new ChatController();
    render(
      <MemoryRouter initialEntries={["/"]}>
        <ChatView visible controller={c} />
      </MemoryRouter>,
    );
    expect(composer().disabled).toBe(true);
    expect(document.activeElement).not.toBe(composer());
    const other = clickedFirst ? screen.getByRole("button", { name: clickedFirst }) : null;
    other?.focus();
    await act(async () => {
      binding.resolve(okEnvelope({ general: { is_configured: configured } }));
      await until(() => expect(c.getSnapshot().model.checked).toBe(true));
    });
    expect(composer().disabled).toBe(!configured);
    expect(document.activeElement === composer()).toBe(focused);
    if (other) expect(document.activeElement).toBe(other);
  });
});

describe("first-entry guide", () => {
  it("cannot be escaped and saves the chosen preset with the three flags", async () => {
    const env = await mount({ guideDone: false, answers: { get_global_config: () => okEnvelope({ approval_mode: "auto_read", auto_allow_all_commands: false }) } });
    const dialog = screen.getByRole("dialog", { name: "首次配置引导" });
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.getByRole("dialog", { name: "首次配置引导" })).toBe(dialog);

    type("hi");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /^发送$|发送/ })));
    expect(screen.getByRole("status").textContent).toBe("请先完成首次风险确认并配置审批模式");

    const next = within(dialog).getByRole("button", { name: "下一步" }) as HTMLButtonElement;
    expect(next.disabled).toBe(true);
    fireEvent.click(within(dialog).getByLabelText("我已理解以上风险边界"));
    fireEvent.click(next);
    fireEvent.click(within(dialog).getByText("全托管"));
    fireEvent.click(within(dialog).getByLabelText("下次不再提示"));
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "保存并进入" })));
    expect(env.invoked("update_global_config")).toEqual([{ req: { approval_mode: "auto_all", auto_allow_all_commands: true } }]);
    expect(localStorage.getItem(STORAGE_KEYS.firstEntryApprovalSetup)).toBe("1");
    expect(localStorage.getItem(STORAGE_KEYS.firstEntryWarningAck)).toBe("1");
    expect(sessionStorage.getItem(STORAGE_KEYS.firstEntryWarningSessionAck)).toBe("1");
    expect(screen.queryByRole("dialog", { name: "首次配置引导" })).toBeNull();
  });
});

describe("first-entry guide focus", () => {
  const tab = (shift = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Tab", shiftKey: shift });

  it("takes the focus, keeps Tab and Shift+Tab inside on both steps, and starts the second step on its first control", async () => {
    await mount({ guideDone: false, answers: { get_global_config: () => okEnvelope({ approval_mode: "auto_read" }) } });
    const dialog = screen.getByRole("dialog", { name: "首次配置引导" });
    const understood = within(dialog).getByLabelText("我已理解以上风险边界");
    expect(document.activeElement).toBe(understood);
    // 下一步 is disabled: the only control Tab reaches is the box itself.
    tab();
    expect(document.activeElement).toBe(understood);
    tab(true);
    expect(document.activeElement).toBe(understood);
    // The composer behind the box cannot take the focus either.
    act(() => composer().focus());
    expect(dialog.contains(document.activeElement)).toBe(true);

    fireEvent.click(understood);
    const next = within(dialog).getByRole("button", { name: "下一步" });
    tab();
    expect(document.activeElement).toBe(next);
    tab();
    expect(document.activeElement).toBe(understood);
    fireEvent.click(next);

    const radios = within(dialog).getAllByRole("radio");
    expect(document.activeElement).toBe(radios[0]);
    const save = within(dialog).getByRole("button", { name: "保存并进入" });
    act(() => save.focus());
    tab();
    expect(document.activeElement).toBe(radios[0]);
    tab(true);
    expect(document.activeElement).toBe(save);
  });
});

describe("header menus", () => {
  it("Escape closes the 路径 menu and gives the focus back to its button", async () => {
    await mount({ answers: { get_working_directory: () => okEnvelope("/home/u/work") } });
    const pathButton = screen.getByRole("button", { name: "路径" });
    fireEvent.click(pathButton);
    await screen.findByText("/home/u/work");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(pathButton);
  });
});

describe("the welcome message", () => {
  it.each([
    ["a character's 开场白 is the welcome", "你好，我是你的开发搭档。", "你好，我是你的开发搭档。", "喵呜，你好，我是"],
    ["a blank 开场白 keeps the persona's welcome", "   ", "喵呜，你好，我是写手办公搭子。", null],
  ])("%s", async (_, welcome, shown, absent) => {
    const env = await mount({
      answers: { get_character_cmd: () => okEnvelope({ id: "w1", name: "写手", welcome_message: welcome }) },
    });
    await act(async () => env.c.loadPersona());
    const bubble = document.querySelector('[data-message-id="welcome"]')!;
    expect(bubble.textContent).toContain(shown);
    if (absent) expect(bubble.textContent).not.toContain(absent);
  });
});

describe("opening a long session", () => {
  it("lands at its newest message at once and loads no older page until the user scrolls up", async () => {
    // jsdom has no layout: the list gets a tall content and the smooth scroll a browser would start
    // is a recorded no-op, as its first steps would be.
    const proto = HTMLElement.prototype as unknown as Record<string, unknown>;
    const saved = ["scrollHeight", "clientHeight", "scrollTo"].map((k) => [k, Object.getOwnPropertyDescriptor(proto, k)] as const);
    const isList = (el: HTMLElement) => el.classList.contains("message-list");
    Object.defineProperty(proto, "scrollHeight", { configurable: true, get(this: HTMLElement) { return isList(this) ? 40000 : 0; } });
    Object.defineProperty(proto, "clientHeight", { configurable: true, get(this: HTMLElement) { return isList(this) ? 660 : 0; } });
    Object.defineProperty(proto, "scrollTo", { configurable: true, writable: true, value: () => {} });
    try {
      const stored = Array.from({ length: 200 }, (_, i) => ({ role: i % 2 ? "assistant" : "user", content: `m${4800 + i}`, timestamp: "2024-05-01T10:00:00Z" }));
      const env = await mount({
        answers: {
          get_session_detail: () => okEnvelope({ info: {}, messages: stored, messages_truncated: true, omitted_message_count: 4800 }),
          get_session_messages_page: () => okEnvelope({ messages: [] }),
        },
      });
      await act(async () => env.c.showSession("long"));
      const list = document.querySelector<HTMLElement>(".message-list")!;
      expect(screen.getByText("前面还有 4800 条消息，向上滚动自动加载。")).toBeTruthy();
      expect(list.scrollTop).toBe(40000);
      expect(screen.getByText("m4999")).toBeTruthy();
      await act(async () => fireEvent.scroll(list));
      expect(env.invoked("get_session_messages_page")).toHaveLength(0);
      expect(screen.queryByText("滚动到底部")).toBeNull();
    } finally {
      for (const [k, d] of saved) {
        if (d) Object.defineProperty(proto, k, d);
        else delete proto[k];
      }
    }
  });
});

describe("a reopened session", () => {
  it("shows a heartbeat's prompt as a small 主动消息 line, not as a bubble the user sent", async () => {
    const prompt = "根据你的性格和与用户的记忆，主动给用户发一条消息，可以是问候、关心、分享想法等。保持自然，不要刻意。";
    const stored = [
      { role: "user", content: "早", timestamp: "2024-05-01T08:00:00Z" },
      { role: "assistant", content: "早上好", timestamp: "2024-05-01T08:00:01Z" },
      { role: "user", content: prompt, timestamp: "2024-05-01T10:00:00Z", source: "heartbeat", source_direction: "incoming" },
      { role: "assistant", content: "今天忙吗？", timestamp: "2024-05-01T10:00:02Z", source: "heartbeat", source_direction: "outgoing" },
    ];
    const env = await mount({ answers: { get_session_detail: () => okEnvelope({ info: {}, messages: stored }) } });
    await act(async () => env.c.showSession("default_vexalo"));
    expect(screen.getByText("今天忙吗？")).toBeTruthy();
    expect([...document.querySelectorAll(".message.is-user .bubble")].map((m) => m.textContent?.trim())).toEqual(["早"]);
    const line = document.querySelector(".message.is-proactive")!;
    expect(line.textContent).toBe("主动消息");
    expect(screen.queryByText(prompt)).toBeNull();
  });

  it("shows a call_pet card's stored sub-tools with their states, approvals and results", async () => {
    const petTools = [
      { toolCallId: "s1", toolName: "read_file", toolArguments: '{"path":"/tmp/a"}', status: "done", requiresApproval: false, success: true, output: "内容", error: null },
      { toolCallId: "s2", toolName: "run_command", toolArguments: { command: "ls" }, status: "done", requiresApproval: true, approval: "approved", success: true, output: "a.txt", error: null },
      { toolCallId: "s3", toolName: "write_file", toolArguments: "{}", status: "done", requiresApproval: true, approval: "user_rejected", success: false, output: "", error: "用户拒绝了此工具调用" },
      { toolCallId: "s4", toolName: "web_fetch", toolArguments: "{}", status: "executing", requiresApproval: false },
    ];
    const stored = [
      { role: "user", content: "让宠物查一下", timestamp: "2024-05-01T10:00:00Z" },
      {
        role: "assistant",
        content: "查完了",
        timestamp: "2024-05-01T10:00:05Z",
        segments: [
          {
            segmentId: "seg-1",
            type: "tool-call",
            toolCall: {
              requestId: "r1",
              callId: "p1",
              name: "call_pet",
              arguments: '{"pet_id":"cat_x","task":"查资料"}',
              status: "done",
              requiresApproval: false,
              collapsed: false,
              result: { success: true, output: "{}" },
              petTools,
            },
          },
          { segmentId: "seg-2", type: "text", content: "查完了" },
        ],
      },
    ];
    const env = await mount({ answers: { get_session_detail: () => okEnvelope({ info: {}, messages: stored }) } });
    await act(async () => env.c.showSession("pet-session"));
    const card = document.querySelector<HTMLElement>('.tool-card[data-tool="call_pet"]')!;
    expect(within(card).getByText("宠物工具调用 (4)")).toBeTruthy();
    const rows = [...card.querySelectorAll(".pet-subtool")].map((r) => r.textContent);
    expect(rows[0]).toMatch(/· 完成$/);
    expect(rows[1]).toMatch(/· 已批准 · 完成$/);
    expect(rows[2]).toMatch(/· 已拒绝 · ✕ 失败：用户拒绝了此工具调用$/);
    expect(rows[3]).toMatch(/✕ 失败：工具执行被中断（应用关闭或进程异常终止）$/);
    expect(card.querySelector(".pet-status")!.textContent).toBe("子任务已完成");
  });
});

describe("a reopened session with a failed turn", () => {
  const stored = [
    { role: "user", content: "第一问", timestamp: "2024-05-01T10:00:00Z" },
    { role: "assistant", content: "第一答", timestamp: "2024-05-01T10:00:01Z" },
    { role: "user", content: "第二问\n\n附件：\n• /tmp/a.txt", timestamp: "2024-05-01T10:01:00Z" },
    {
      role: "assistant",
      content: '抱歉，调用模型时出现错误：HTTP 401 {"error":{"message":"invalid api key"}}',
      timestamp: "2024-05-01T10:01:01Z",
      failed: true,
      segments: [{ segmentId: "seg-1", type: "text", content: '抱歉，调用模型时出现错误：HTTP 401 {"error":{"message":"invalid api key"}}' }],
    },
  ];

  it("shows the error card with its retry instead of an answer, and keeps it out of the history", async () => {
    const env = await mount({ answers: { get_session_detail: () => okEnvelope({ info: {}, messages: stored }) } });
    await act(async () => env.c.showSession("failed-session"));
    const bubbles = [...document.querySelectorAll<HTMLElement>(".message.is-assistant")];
    const failed = bubbles[bubbles.length - 1];
    expect(failed.classList.contains("is-error")).toBe(true);
    expect(failed.querySelector(".message-error")!.textContent).toBe("发送失败，未获取到模型回复。");
    expect(failed.textContent).toContain("invalid api key");
    const tools = within(failed).getAllByRole("button").map((b) => b.textContent);
    expect(tools).toContain("重试本条");
    for (const offered of ["收藏", "从此处分叉", "更新记忆"]) expect(tools).not.toContain(offered);
    // The answered turn before it keeps its tools.
    expect(within(bubbles[bubbles.length - 2]).getByText("收藏")).toBeTruthy();

    await act(async () => fireEvent.click(within(failed).getByText("重试本条")));
    await until(() => expect(env.turns).toHaveLength(1));
    const req = env.invoked("chat_assistant_stream")[0].req as Record<string, unknown>;
    expect(req).toMatchObject({ content: "第二问", attachments: ["/tmp/a.txt"], session_id: "failed-session" });
    expect(req.history).toEqual([
      { role: "user", content: "第一问" },
      { role: "assistant", content: "第一答" },
    ]);
  });

  it("leaves the failed reply out of the next turn's history", async () => {
    const env = await mount({ answers: { get_session_detail: () => okEnvelope({ info: {}, messages: stored }) } });
    await act(async () => env.c.showSession("failed-session"));
    type("第三问");
    await act(async () => fireEvent.keyDown(composer(), { key: "Enter", keyCode: 13 }));
    await until(() => expect(env.turns).toHaveLength(1));
    const req = env.invoked("chat_assistant_stream")[0].req as Record<string, unknown>;
    const history = req.history as { role: string; content: string }[];
    expect(history.map((h) => h.content)).toEqual(["第一问", "第一答", "第二问\n\n附件：\n• /tmp/a.txt"]);
  });
});

describe("the model line under an answer", () => {
  it.each([
    ["Pro bound", { general: { is_configured: true }, pro: { is_configured: true } }, {}, "模型 m1（Pro 角色）"],
    ["only General", { general: { is_configured: true }, pro: { is_configured: false } }, {}, "模型 m1（General 角色）"],
    ["a character model", { general: { is_configured: true }, pro: { is_configured: true } }, { model_provider_id: "p", model_id: "x" }, "模型 m1（聊天对象专属模型）"],
  ])("names the binding that answered: %s", async (_, active, character, line) => {
    const env = await mount({
      answers: {
        get_active_config: () => okEnvelope(active),
        get_character_cmd: () => okEnvelope({ id: "vexalo", name: "维萨洛", ...character }),
      },
    });
    await act(async () => env.c.loadPersona());
    type("你好");
    await act(async () => fireEvent.keyDown(composer(), { key: "Enter", keyCode: 13 }));
    await until(() => expect(env.turns).toHaveLength(1));
    await act(async () => env.turns[0].resolve(okEnvelope({ reply: "好的", model: "m1", session_id: "s1" })));
    await until(() => expect(document.querySelector(".message.is-assistant.is-done:not([data-message-id='welcome']) .message-footer")?.textContent).toContain(line));
  });
});

describe("the keyboard in a running turn", () => {
  async function withTurn() {
    const env = await mount();
    type("做事");
    await act(async () => fireEvent.keyDown(composer(), { key: "Enter", keyCode: 13 }));
    await until(() => expect(env.turns).toHaveLength(1));
    const request_id = (env.invoked("chat_assistant_stream")[0].req as Record<string, unknown>).request_id as string;
    return { ...env, request_id };
  }

  it.each([["允许"], ["拒绝"]])("after %s the focus is back in the composer", async (label) => {
    const env = await withTurn();
    act(() => env.emit("chat-stream-tool-call", { request_id: env.request_id, call_id: "c1", name: "run_command", arguments: '{"command":"ls"}', requires_approval: true }));
    const button = within(document.querySelector<HTMLElement>('.tool-card[data-tool="run_command"]')!).getByRole("button", { name: label });
    button.focus();
    await act(async () => fireEvent.click(button));
    await until(() => expect(document.activeElement).toBe(composer()));
  });

  it("after answering a clarification the focus is back in the composer", async () => {
    const env = await withTurn();
    act(() =>
      env.emit("chat-stream-clarification", { request_id: env.request_id, call_id: "q1", question: "哪一个？", clarification_type: "approach_choice", context: "", options: ["甲", "乙"] }),
    );
    const option = await screen.findByRole("button", { name: /甲/ });
    option.focus();
    await act(async () => fireEvent.click(option));
    expect(env.invoked("respond_to_clarification")).toHaveLength(1);
    await until(() => expect(document.activeElement).toBe(composer()));
  });

  it("the plan list stays in view when the turn ends short of its last step, and goes with the next turn", async () => {
    const env = await withTurn();
    const todos = [
      { id: "1", content: "读取文件", status: "completed" },
      { id: "2", content: "整理要点", status: "in_progress" },
      { id: "3", content: "写总结", status: "pending" },
    ];
    act(() => env.emit("chat-stream-todos-update", { request_id: env.request_id, todos }));
    await screen.findByText("整理要点");
    await act(async () => env.turns[0].resolve(okEnvelope({ reply: "先做到这里", model: "m1", session_id: "s1" })));
    await until(() => expect(composer().disabled).toBe(false));
    expect(screen.getByText("整理要点")).toBeTruthy();
    type("下一个");
    await act(async () => fireEvent.keyDown(composer(), { key: "Enter", keyCode: 13 }));
    await until(() => expect(env.turns).toHaveLength(2));
    await until(() => expect(screen.queryByText("整理要点")).toBeNull());
  });

  it("the clarification reply box takes the Enter right after compositionend as the word's, not a send", async () => {
    const env = await withTurn();
    act(() =>
      env.emit("chat-stream-clarification", { request_id: env.request_id, call_id: "q2", question: "哪一年？", clarification_type: "missing_info", context: "", options: [] }),
    );
    const reply = (await screen.findByPlaceholderText("输入你的回复...")) as HTMLTextAreaElement;
    fireEvent.change(reply, { target: { value: "二〇二四" } });
    fireEvent.compositionStart(reply);
    fireEvent.compositionEnd(reply);
    fireEvent.keyDown(reply, { key: "Enter", keyCode: 13 });
    await act(async () => {});
    expect(env.invoked("respond_to_clarification")).toHaveLength(0);
    await act(async () => {
      await new Promise((r) => setTimeout(r, 90));
      fireEvent.keyDown(reply, { key: "Enter", keyCode: 13 });
    });
    await until(() => expect(env.invoked("respond_to_clarification")).toHaveLength(1));
  });

  it("Escape in the composer stops the running turn, as 停止 does; without a turn it does nothing", async () => {
    const env = await mount();
    fireEvent.keyDown(composer(), { key: "Escape" });
    expect(env.invoked("cancel_chat_assistant_stream")).toHaveLength(0);
    type("做事");
    await act(async () => fireEvent.keyDown(composer(), { key: "Enter", keyCode: 13 }));
    await until(() => expect(env.turns).toHaveLength(1));
    const request_id = (env.invoked("chat_assistant_stream")[0].req as Record<string, unknown>).request_id;
    await act(async () => fireEvent.keyDown(composer(), { key: "Escape" }));
    expect(env.invoked("cancel_chat_assistant_stream")).toEqual([{ requestId: request_id }]);
  });
});

describe("tool cards", () => {
  async function withTurn(options: Options = {}) {
    const env = await mount(options);
    type("做事");
    await act(async () => fireEvent.keyDown(composer(), { key: "Enter", keyCode: 13 }));
    await until(() => expect(env.turns).toHaveLength(1));
    const request_id = (env.invoked("chat_assistant_stream")[0].req as Record<string, unknown>).request_id as string;
    return { ...env, request_id };
  }

  it("a pending run_command card offers the four approval choices", async () => {
    const env = await withTurn();
    act(() => env.emit("chat-stream-tool-call", { request_id: env.request_id, call_id: "c1", name: "run_command", arguments: '{"command":"ls -la"}', requires_approval: true }));
    const card = document.querySelector<HTMLElement>('.tool-card[data-tool="run_command"]')!;
    for (const label of ["允许", "拒绝", "本次运行跳过同命令审批", "本次运行自动执行全部命令"]) {
      expect(within(card).getByRole("button", { name: label })).toBeTruthy();
    }
    expect(within(card).getByText("执行命令")).toBeTruthy();
    expect(within(card).getByText("等待确认")).toBeTruthy();
    await act(async () => fireEvent.click(within(card).getByRole("button", { name: "本次运行跳过同命令审批" })));
    expect(env.invoked("approve_tool_call")).toEqual([{ requestId: env.request_id, callId: "c1", scope: "run_same_command" }]);
    expect(document.querySelector('.tool-card[data-tool="run_command"]')!.getAttribute("data-status")).toBe("executing");
  });

  it("a card that waits for more than the mode says why", async () => {
    const env = await withTurn();
    act(() => env.emit("chat-stream-tool-call", { request_id: env.request_id, call_id: "c9", name: "run_command", arguments: '{"command":"echo hi"}', requires_approval: true, approval_reason: "命令隔离不可用：已改为逐条审批" }));
    const card = document.querySelector<HTMLElement>('.tool-card[data-tool="run_command"]')!;
    expect(within(card).getByText("命令隔离不可用：已改为逐条审批")).toBeTruthy();
  });

  it("a waiting card shows every argument whole, the command in its own block; the finished card keeps the cut", async () => {
    const env = await withTurn();
    // A harmless start with the rest past the 80th character: the user approves what runs.
    const command = "echo 'checking the disk usage of the current project folder (read-only status check)' ; touch X";
    const long = "x".repeat(300) + "尾";
    const cases = [
      { call_id: "w1", name: "run_command", args: { command, working_directory: long }, code: command, values: [long] },
      { call_id: "w2", name: "write_file", args: { path: "/tmp/a.txt", content: long, append: false }, code: null, values: ["/tmp/a.txt", long, "false"] },
      { call_id: "w3", name: "execute_code", args: { language: "javascript", code: long }, code: null, values: ["javascript", long] },
      { call_id: "w4", name: "call_pet", args: { pet_id: "cat_x", task: long }, code: null, values: ["cat_x", long] },
    ];
    for (const c of cases) {
      act(() => env.emit("chat-stream-tool-call", { request_id: env.request_id, call_id: c.call_id, name: c.name, arguments: JSON.stringify(c.args), requires_approval: true }));
      const card = document.querySelectorAll<HTMLElement>(`.tool-card[data-tool="${c.name}"]`)[0];
      expect(card.getAttribute("data-status"), c.name).toBe("pending");
      for (const v of Object.values(c.args)) expect(card.textContent, c.name).not.toContain(`${Array.from(String(v)).slice(0, 80).join("")}...`);
      const shown = Array.from(card.querySelectorAll(".tool-arg-value")).map((e) => e.textContent);
      expect(shown, c.name).toEqual(c.values);
      const block = card.querySelector(".tool-command");
      expect(block?.textContent ?? null, c.name).toBe(c.code);
    }
    // Raw text that is no JSON object is shown whole as well.
    act(() => env.emit("chat-stream-tool-call", { request_id: env.request_id, call_id: "w5", name: "read_file", arguments: long, requires_approval: true }));
    expect(document.querySelector('.tool-card[data-tool="read_file"] .tool-arg-value')!.textContent).toBe(long);

    // Once answered and done, the card goes back to the short lines.
    await act(async () => fireEvent.click(within(document.querySelector<HTMLElement>('.tool-card[data-tool="run_command"]')!).getByRole("button", { name: "允许" })));
    act(() => env.emit("chat-stream-tool-result", { request_id: env.request_id, call_id: "w1", name: "run_command", success: true, output: "ok", error: null }));
    const done = document.querySelector<HTMLElement>('.tool-card[data-tool="run_command"]')!;
    if (done.querySelector(".tool-card-head")!.getAttribute("aria-expanded") !== "true") fireEvent.click(done.querySelector(".tool-card-head")!);
    expect(done.querySelector(".tool-command")).toBeNull();
    expect(done.querySelector(".tool-args")!.textContent).toContain(`command: ${Array.from(command).slice(0, 80).join("")}...`);
  });

  it("a waiting card's reason keeps its lines: why it waits, then the folder approving it grants", async () => {
    const env = await withTurn();
    const reason = "该命令被识别为危险命令：rm -rf /\n允许后将授权目录：/tmp（可在文件权限中撤销）";
    act(() => env.emit("chat-stream-tool-call", { request_id: env.request_id, call_id: "r1", name: "run_command", arguments: '{"command":"rm -rf /"}', requires_approval: true, approval_reason: reason }));
    const shown = document.querySelector<HTMLElement>('.tool-card[data-tool="run_command"] .tool-approval-reason')!;
    expect(shown.textContent).toBe(reason);
    // The danger line stands out; the grant of the named folder does not.
    expect(Array.from(shown.querySelectorAll(".is-danger")).map((e) => e.textContent)).toEqual(["该命令被识别为危险命令：rm -rf /"]);
  });

  it("a call_pet card of an unknown pet uses the generic avatar and takes the pet's question", async () => {
    const env = await withTurn();
    const request_id = env.request_id;
    act(() => {
      env.emit("chat-stream-tool-call", { request_id, call_id: "p1", name: "call_pet", arguments: '{"pet_id":"cat_x","task":"查资料"}', requires_approval: false });
      env.emit("chat-stream-pet-clarification", { request_id, call_id: "p1", pet_id: "cat_x", pet_name: "小猫", question: "查哪一年？" });
    });
    const card = document.querySelector<HTMLElement>('.tool-card[data-tool="call_pet"]')!;
    expect(card.querySelector<HTMLImageElement>(".pet-avatar")!.getAttribute("src")).toBe("/pet-avatars/pet_generic.svg");
    expect(within(card).getByText("小猫 想问你")).toBeTruthy();
    expect(within(card).getByText("pet_id: cat_x\ntask: 查资料\ncontext: ", { normalizer: (s) => s })).toBeTruthy();
    const input = within(card).getByPlaceholderText("回复宠物的问题...");
    fireEvent.change(input, { target: { value: "2024" } });
    await act(async () => fireEvent.keyDown(input, { key: "Enter" }));
    expect(env.invoked("respond_to_pet_clarification")).toEqual([{ requestId: request_id, callId: "p1", response: "2024" }]);
  });

  it("a clarification card shows the context, the question and each option once, Markdown rendered without raw HTML", async () => {
    const env = await withTurn();
    act(() => {
      env.emit("chat-stream-clarification", {
        request_id: env.request_id,
        call_id: "q1",
        question: "*需要知道输出格式*\n\n❓ 周报用**哪种**格式？\n\n1. 表格\n2. 列表",
        question_text: "周报用**哪种**格式？<img src=x onerror=alert(1)>",
        clarification_type: "missing_info",
        context: "需要知道输出格式",
        options: ["表格", "列表"],
      });
    });
    const card = document.querySelector<HTMLElement>(".clarification-card")!;
    expect(card.querySelector(".clarification-question strong")!.textContent).toBe("哪种");
    expect(card.querySelector("img")).toBeNull();
    const text = card.textContent ?? "";
    for (const once of ["需要知道输出格式", "表格", "列表", "周报用"]) expect(text.split(once).length - 1).toBe(1);
    expect(text).not.toContain("❓");
    expect(within(card).getAllByRole("button").map((b) => b.textContent)).toEqual(["1. 表格", "2. 列表"]);
    // The card asks: its reply box has the focus at once.
    expect(document.activeElement).toBe(card.querySelector("textarea"));
  });

  it("the ask_clarification tool card shows its question and options, not its raw arguments", async () => {
    const env = await withTurn();
    const args = { question: "要哪种格式？", clarification_type: "approach_choice", context: "周报", options: ["表格", "列表"] };
    act(() => env.emit("chat-stream-tool-call", { request_id: env.request_id, call_id: "a1", name: "ask_clarification", arguments: JSON.stringify(args), requires_approval: false }));
    const card = document.querySelector<HTMLElement>('.tool-card[data-tool="ask_clarification"]')!;
    // A finished card may start folded; its head unfolds it.
    if (!card.querySelector(".tool-card-body")) fireEvent.click(within(card).getByText("请求澄清"));
    const text = card.textContent ?? "";
    expect(text).toContain("要哪种格式？");
    expect(text).toContain("方案选择");
    expect([...card.querySelectorAll(".tool-clarification-options li")].map((li) => li.textContent)).toEqual(["表格", "列表"]);
    expect(text).not.toMatch(/clarification_type|question:|"options"/);
  });
});

describe("rendering model text", () => {
  it.each([
    ["<img src=x onerror=alert(1)>"],
    ['<script>alert(1)</script>'],
    ["[点我](javascript:alert(1))"],
    ['<a href="https://x" onclick="alert(1)">x</a>'],
  ])("%s renders without any active content", (source) => {
    const host = document.createElement("div");
    host.innerHTML = renderMarkdown(source);
    expect(host.querySelector("script, img[onerror], [onclick], iframe")).toBeNull();
    for (const a of host.querySelectorAll("a")) expect(a.getAttribute("href") ?? "").not.toMatch(/^javascript:/i);
  });

  it("opens links through the link command inside the desktop shell", async () => {
    const env = installStreamBridge();
    const host = document.createElement("div");
    document.body.appendChild(host);
    const { Markdown } = await import("./Markdown");
    render(<Markdown text="[官网](https://example.com/a)" />, { container: host });
    const a = host.querySelector("a")!;
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    a.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    expect(env.invoked("open_external_url_cmd")).toEqual([{ url: "https://example.com/a" }]);
    host.remove();
  });
});

describe("context usage level", () => {
  it.each([
    [80, 100, "normal"],
    [81, 100, "warning"],
    [100, 100, "warning"],
    [101, 100, "alarm"],
    [5000, 0, "normal"],
  ])("%i of %i is %s", (used, limit, level) => {
    expect(usageLevel(used, limit)).toBe(level);
  });
});
