import { fireEvent, screen, within } from "@testing-library/react";
import { approvalModeLabel } from "../../shared/tables";
import { describe, expect, it, vi } from "vitest";
import { failEnv, manualClock, okEnv, renderSettings, sent, tick } from "../../test/settings_rig";
import { onboard, relayConfig, relayLogs, relayStatus } from "../../test/fixtures";
import {
  emptyForm,
  FEISHU_CHINA,
  FEISHU_INTL,
  guideMarks,
  LOG_CAP,
  LOG_OVERSCAN,
  LOG_ROW_PX,
  logCounts,
  logPlatformArg,
  logStatusLabel,
  logTime,
  logWindow,
  mergeLogs,
  onboardBody,
  otherFeishuBase,
  relayText,
  senderIdsFromText,
  startNotice,
  type LogItem,
} from "./relay";

const log = (i: number): LogItem => ({ timestamp: `2026-01-01T00:00:${i}`, direction: "incoming", platform: "feishu", chat_id: "c", message_id: `m${i}`, event_id: `e${i}`, preview: `p${i}`, status: "ok" });

describe("relay model", () => {
  it.each([
    [{ running: true, hasSecret: true }, { appId: "a" }, "请先停止飞书远程处理，再更新接入配置"],
    [{ running: false, hasSecret: true }, { appId: "  " }, "请先填写飞书 App ID"],
    [{ running: false, hasSecret: false }, { appId: "a", appSecret: " " }, "请填写 App Secret（首次接入必须填写）"],
    [{ running: false, hasSecret: true }, { appId: "a", base: "custom", customBase: " " }, "请输入自定义飞书开放域名"],
  ])("onboarding %j with %j is refused: %s", (opts, patch, error) => {
    expect(onboardBody("feishu", { ...emptyForm("feishu"), ...patch }, opts)).toEqual({ ok: false, error });
  });

  it("onboarding again with an empty secret while one is saved sends no app_secret", () => {
    const r = onboardBody("dingtalk", { ...emptyForm("dingtalk"), appId: " k ", allowedText: " u1 \n\nu2\nu1" }, { running: false, hasSecret: true });
    expect(r).toEqual({ ok: true, req: { app_id: "k", open_base_url: "https://api.dingtalk.com", relay_mode: "agent", allowed_sender_ids: ["u1", "u2"] } });
  });

  it("sender ids: one a line, trimmed, no blanks or repeats", () => {
    expect(senderIdsFromText("a\r\n b \n\n a\n")).toEqual(["a", "b"]);
  });

  it("600 distinct entries are cut to the newest 500; a poll of known entries adds none", () => {
    const page = Array.from({ length: 600 }, (_, i) => log(i));
    const kept = mergeLogs([], page, "back");
    expect(kept).toHaveLength(LOG_CAP);
    expect(kept[0]).toBe(page[0]);
    expect(mergeLogs(kept, page.slice(0, 40), "front")).toEqual(kept);
  });

  it("counts per direction and platform; unknown directions count as system", () => {
    const items: LogItem[] = [log(1), { ...log(2), direction: "outgoing", platform: "dingtalk" }, { ...log(3), direction: "weird" }, { ...log(4), direction: "error" }];
    expect(logCounts(items)).toEqual({ all: 4, incoming: 1, outgoing: 1, error: 1, system: 1, feishu: 3, dingtalk: 1 });
  });

  it.each([
    [{ start_result: "already_running", relay_mode: "chat", relay_mode_reason: "审批需要人工" }, "远程处理已在运行，当前按对话模式处理：审批需要人工"],
    [{ start_result: "started", connected: true, relay_mode: "agent" }, "远程处理已启动，已连上飞书 WebSocket；新消息会回到本地由维萨洛继续处理"],
    [{ start_result: "started", connected: false }, "远程处理已启动，正在和飞书建立长连接..."],
  ])("start notice for %j", (state, text) => {
    expect(startNotice("feishu", state)).toBe(text);
  });
});

describe("relay log window, platform filter and guide marks", () => {
  it.each([
    // count, scrollTop, height → windowed, start, end
    [116, 0, 800, false, 0, 116],
    [117, 0, 800, true, 0, 117],
    [140, 5000, 800, true, 0, 140],
    [141, 0, 800, true, 0, Math.ceil(800 / LOG_ROW_PX) + LOG_OVERSCAN],
    [500, 100 * LOG_ROW_PX, 800, true, 100 - LOG_OVERSCAN, 100 + Math.ceil(800 / LOG_ROW_PX) + LOG_OVERSCAN],
    [200, 10_000_000, 800, true, 200, 200],
    [200, -50, 800, true, 0, Math.ceil(800 / LOG_ROW_PX) + LOG_OVERSCAN],
  ])("%i entries at %i px in %i px: windowed %s, rows %i–%i", (count, top, height, windowed, start, end) => {
    const w = logWindow(count, top, height);
    expect(w).toMatchObject({ windowed, start, end });
    // The spacers keep the full scroll height of the entries not rendered.
    expect(w.above + w.below + (w.end - w.start) * LOG_ROW_PX).toBe(count > 140 ? count * LOG_ROW_PX : (w.end - w.start) * LOG_ROW_PX);
  });

  it("the platform filter leaves the key out only for every platform", () => {
    expect([logPlatformArg("all"), logPlatformArg("feishu"), logPlatformArg("dingtalk")]).toEqual([undefined, "feishu", "dingtalk"]);
  });

  it.each([
    ["nothing entered", { appId: "" }, null, null, [false, false, false]],
    ["an id without a secret", { appId: "a" }, { has_app_secret: false }, null, [false, false, false]],
    ["an id and a typed secret", { appId: "a", appSecret: "s" }, null, null, [true, false, false]],
    ["an id and a saved secret, configured", { appId: "a" }, { has_app_secret: true, configured: true }, null, [true, true, true]],
    ["connected but not configured", { appId: " " }, {}, { connected: true }, [false, true, false]],
  ])("guide marks: %s", (_name, patch, config, state, marks) => {
    expect(guideMarks({ ...emptyForm("feishu"), ...patch }, config, state)).toEqual(marks);
  });

  it("the Feishu site switch flips China and international; a custom domain goes to China", () => {
    expect([otherFeishuBase(FEISHU_CHINA), otherFeishuBase(FEISHU_INTL), otherFeishuBase("custom")]).toEqual([FEISHU_INTL, FEISHU_CHINA, FEISHU_CHINA]);
  });
});

describe("remote relay tab", () => {
  it("without the relay commands the tab says it is not available and offers nothing", async () => {
    const { bridge } = renderSettings("/settings?tab=remote", { get_feishu_websocket_config: failEnv("未找到命令: get_feishu_websocket_config") });
    expect((await screen.findByTestId("relay-unavailable")).textContent).toContain("远程接入当前不可用");
    expect((screen.getByRole("button", { name: "启动远程处理" }) as HTMLButtonElement).disabled).toBe(true);
    expect(sent(bridge, "start_feishu_remote_relay_cmd")).toHaveLength(0);
  });

  it.each([
    // the onboarding's answer, the line under the button
    [failEnv("请求飞书 WebSocket 接入地址失败: Could not resolve host: open.nosuch.invalid"), "找不到主机 open.nosuch.invalid（域名无法解析）：请检查服务地址是否拼写正确，以及 DNS 和网络连接"],
    [okEnv(onboard({ connected: false, message: "WebSocket 握手返回 HTTP 403" })), "服务拒绝访问（HTTP 403）：请检查账号权限、密钥的可用范围或服务所在地区的限制"],
    [failEnv(""), "飞书接入失败，请检查 App ID / App Secret 是否正确"],
  ])("a failed onboarding keeps its explanation under the button: %j", async (answer, line) => {
    renderSettings("/settings?tab=remote", {
      get_feishu_websocket_config: okEnv(relayConfig({ app_id: "cli_1", has_app_secret: true, configured: false, open_base_url: "https://open.feishu.cn", allowed_sender_ids: [] })),
      get_feishu_remote_relay_status: okEnv(relayStatus({ running: false, connected: false })),
      list_feishu_remote_logs: okEnv(relayLogs([])),
      onboard_feishu_websocket_cmd: answer,
    });
    const appId = (await screen.findByLabelText("App ID")) as HTMLInputElement;
    await vi.waitFor(() => expect(appId.value).toBe("cli_1"));
    fireEvent.click(screen.getByRole("button", { name: "校验并接入" }));
    const block = await screen.findByTestId("relay-onboard-error");
    expect(block.querySelector(".error-explain-line, .error-explain-cause")!.textContent).toBe(line);
  });

  it("the allow-list round-trips through the relay settings; switching platform clears the screen", async () => {
    const { bridge } = renderSettings("/settings?tab=remote", {
      get_feishu_websocket_config: okEnv(relayConfig({ app_id: "cli_1", has_app_secret: true, configured: true, open_base_url: "https://open.feishu.cn", allowed_sender_ids: ["ou_a", "ou_b"] })),
      get_feishu_remote_relay_status: okEnv(relayStatus({ running: false, connected: false })),
      list_feishu_remote_logs: okEnv(relayLogs([log(1)])),
      onboard_feishu_websocket_cmd: okEnv(onboard({ connected: true, connection_id: "conn-1", service_id: "svc", endpoint_url: "wss://x", message: "接入成功" })),
      get_dingtalk_stream_config: okEnv(relayConfig({ app_id: "", has_app_secret: false })),
      get_dingtalk_remote_relay_status: okEnv(relayStatus({ running: false })),
      list_dingtalk_remote_logs: okEnv(relayLogs([])),
    });
    const allowed = (await screen.findByLabelText("允许调度工具的发送者")) as HTMLTextAreaElement;
    await vi.waitFor(() => expect(allowed.value).toBe("ou_a\nou_b"));
    fireEvent.change(allowed, { target: { value: "ou_a\nou_c" } });
    fireEvent.click(screen.getByRole("button", { name: "校验并接入" }));
    const receipt = await screen.findByTestId("relay-receipt");
    expect(receipt.textContent).toContain("连接 ID：conn-1");
    expect(sent(bridge, "onboard_feishu_websocket_cmd")[0].args).toEqual({
      req: { app_id: "cli_1", open_base_url: "https://open.feishu.cn", relay_mode: "agent", allowed_sender_ids: ["ou_a", "ou_c"] },
    });
    expect(within(screen.getByTestId("relay-log")).getByText("p1")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("接入渠道"), { target: { value: "dingtalk" } });
    await vi.waitFor(() => expect(sent(bridge, "get_dingtalk_stream_config")).toHaveLength(1));
    expect(screen.queryByTestId("relay-receipt")).toBeNull();
    expect(within(screen.getByTestId("relay-log")).queryByText("p1")).toBeNull();
    expect((screen.getByLabelText("AppKey（Client ID）") as HTMLInputElement).value).toBe("");
    expect((screen.getByLabelText("允许调度工具的发送者") as HTMLTextAreaElement).value).toBe("");
  });

  it.each([
    ["清理 7 天前", { keep_days: 7 }, "远程日志已整理完成（删掉 3 条，还剩 5 条）"],
    ["清空日志", {}, "远程日志已清空（删掉 3 条）"],
  ])("%s sends %j after the confirmation", async (label, req, notice) => {
    const { bridge } = renderSettings("/settings?tab=remote", {
      get_feishu_websocket_config: okEnv(relayConfig({ app_id: "a", configured: true })),
      get_feishu_remote_relay_status: okEnv(relayStatus({ running: false })),
      list_feishu_remote_logs: okEnv(relayLogs([])),
      cleanup_feishu_remote_logs: (a) => okEnv({ removed: 3, remaining: 5, keep_days: a?.req.keep_days ?? null }),
    });
    await vi.waitFor(() => expect((screen.getByLabelText("App ID") as HTMLInputElement).value).toBe("a"));
    fireEvent.click(screen.getByRole("button", { name: label }));
    fireEvent.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "确定" }));
    await screen.findByText(notice);
    expect(sent(bridge, "cleanup_feishu_remote_logs")[0].args).toEqual({ req });
  });

  it("a running relay reads state and newest log every 5 s; known entries are not added twice", async () => {
    const { bridge } = renderSettings("/settings?tab=remote", {
      get_feishu_websocket_config: okEnv(relayConfig({ app_id: "a", configured: true })),
      get_feishu_remote_relay_status: okEnv(relayStatus({ running: true, connected: true })),
      start_feishu_remote_relay_cmd: okEnv(relayStatus({ running: true, connected: true, start_result: "started" })),
      list_feishu_remote_logs: okEnv(relayLogs([log(1)])),
    });
    await screen.findByText("运行中");
    // The relay was running before the clock was taken over; stop and start it under the manual clock.
    bridge.invoke.mockImplementationOnce((async () => okEnv({ running: false })) as never);
    fireEvent.click(screen.getByRole("button", { name: "停止" }));
    await screen.findByText("未启动");
    manualClock();
    fireEvent.click(screen.getByRole("button", { name: "启动远程处理" }));
    await tick(0);
    await tick(0);
    const states = () => sent(bridge, "get_feishu_remote_relay_status").length;
    const before = states();
    await tick(4990);
    expect(states()).toBe(before);
    await tick(10);
    expect(states()).toBe(before + 1);
    // The first page, the read after 停止, then the periodic one.
    expect(sent(bridge, "list_feishu_remote_logs").length).toBe(3);
    expect(within(screen.getByTestId("relay-log")).getAllByText("p1")).toHaveLength(1);
    vi.useRealTimers();
  });

  it("the log starts on the current platform; the channel filter re-reads the first page with its key", async () => {
    const { bridge } = renderSettings("/settings?tab=remote", {
      get_feishu_websocket_config: okEnv(relayConfig({ app_id: "a", configured: true })),
      get_feishu_remote_relay_status: okEnv(relayStatus({ running: false })),
      list_feishu_remote_logs: (args: Record<string, unknown> | undefined) => {
        const req = (args?.req ?? {}) as { platform?: string };
        return okEnv(relayLogs([{ ...log(1), preview: `only-${req.platform ?? "all"}` }]));
      },
    });
    await within(await screen.findByTestId("relay-log")).findByText("only-feishu");
    expect((screen.getByLabelText("渠道筛选") as HTMLSelectElement).value).toBe("feishu");
    fireEvent.change(screen.getByLabelText("渠道筛选"), { target: { value: "all" } });
    await within(screen.getByTestId("relay-log")).findByText("only-all");
    expect(within(screen.getByTestId("relay-log")).queryByText("only-feishu")).toBeNull();
    fireEvent.change(screen.getByLabelText("渠道筛选"), { target: { value: "dingtalk" } });
    await within(screen.getByTestId("relay-log")).findByText("only-dingtalk");
    expect(sent(bridge, "list_feishu_remote_logs").map((c) => c.args)).toEqual([
      { req: { limit: 40, cursor: 0, platform: "feishu" } },
      { req: { limit: 40, cursor: 0 } },
      { req: { limit: 40, cursor: 0, platform: "dingtalk" } },
    ]);
  });

  it("a long log renders only the rows near the view", async () => {
    renderSettings("/settings?tab=remote", {
      get_feishu_websocket_config: okEnv(relayConfig({ app_id: "a", configured: true })),
      get_feishu_remote_relay_status: okEnv(relayStatus({ running: false })),
      list_feishu_remote_logs: okEnv(relayLogs(Array.from({ length: 300 }, (_, i) => log(i)))),
    });
    const list = await screen.findByTestId("relay-log-list");
    await within(list).findByText("p0");
    const rows = list.querySelectorAll(".relay-log-row").length;
    expect(rows).toBeGreaterThan(0);
    expect(rows).toBeLessThan(300);
    expect(within(list).queryByText("p299")).toBeNull();
  });

  it("the guide marks its steps, opens documentation through the shell and switches the Feishu site", async () => {
    const { bridge } = renderSettings("/settings?tab=remote", {
      get_feishu_websocket_config: okEnv(relayConfig({ app_id: "a", has_app_secret: true, configured: false, open_base_url: FEISHU_CHINA })),
      get_feishu_remote_relay_status: okEnv(relayStatus({ running: false, connected: false })),
      list_feishu_remote_logs: okEnv(relayLogs([])),
      open_external_url_cmd: okEnv(null),
    });
    const guide = await screen.findByTestId("relay-guide");
    await vi.waitFor(() => expect([...guide.querySelectorAll("li")].map((li) => li.dataset.done)).toEqual(["true", "false", "false"]));
    expect(guide.textContent).toContain("im.message.receive_v1");
    const link = within(guide).getAllByRole("link")[0] as HTMLAnchorElement;
    fireEvent.click(link);
    await vi.waitFor(() => expect(sent(bridge, "open_external_url_cmd").map((c) => c.args)).toEqual([{ url: link.getAttribute("href") }]));
    fireEvent.click(within(guide).getByRole("button", { name: "切换到 Lark 国际站" }));
    expect((screen.getByLabelText("开放平台地址") as HTMLSelectElement).value).toBe(FEISHU_INTL);
    fireEvent.change(screen.getByLabelText("接入渠道"), { target: { value: "dingtalk" } });
    await vi.waitFor(() => expect(screen.getByTestId("relay-guide").textContent).toContain("/v1.0/im/bot/messages/get"));
    expect(within(screen.getByTestId("relay-guide")).queryByRole("button")).toBeNull();
  });
});

describe("shown relay values", () => {
  it.each([
    ["replied", "已回复"],
    ["received", "已接收"],
    ["connected", "已连接"],
    ["config_updated", "配置已更新"],
    ["mode_adjusted", "模式已调整"],
    ["stopping", "正在停止"],
    ["", "正常"],
    [null, "正常"],
    ["new_status", "new_status"],
  ])("status %j reads %s", (status, label) => expect(logStatusLabel(status)).toBe(label));

  it.each([
    ["远程处理已启动，模式：chat", "远程处理已启动，模式：对话模式"],
    ["远程处理已启动，模式：agent", "远程处理已启动，模式：代理工作模式"],
    ["当前审批策略不是 auto_all，远程链路无法等待人工审批，已自动切回 chat 模式。", "当前审批策略不是 “全部自动通过”，远程链路无法等待人工审批，已自动切回 对话模式。"],
    ["发送者 staff_x 不在允许列表中，本条消息按 chat 模式处理", "发送者 staff_x 不在允许列表中，本条消息按 对话模式处理"],
    ["用户问 chatting 与 auto_allow 的区别", "用户问 chatting 与 auto_allow 的区别"],
  ])("log text %j reads %j", (text, shown) => expect(relayText(text)).toBe(shown));

  it.each([
    ["auto_all", "全部自动通过"],
    ["AUTO_READ", "只读操作自动通过"],
    ["manual", "逐项审批"],
    ["", "--"],
    [null, "--"],
  ])("approval mode %j reads %s", (mode, label) => expect(approvalModeLabel(mode)).toBe(label));
});

describe("log times", () => {
  it("show 24-hour local date and time, and a dash when missing or unreadable", () => {
    const at = new Date(2026, 2, 4, 17, 6, 7);
    expect(logTime(at.toISOString().replace(".000Z", ".123456789Z"))).toBe("2026/03/04 17:06:07");
    for (const missing of [undefined, null, "", "  ", "not a time"]) expect(logTime(missing)).toBe("—");
  });
});
