import { fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { manualClock, okEnv, renderSettings, sent, tick, type Answers } from "../../test/settings_rig";
import { globalConfig } from "../../test/fixtures";
import { buildUpdateBody, normalizeGlobalConfig } from "../global_config";
import { previewReasonText } from "./ConfigSection";

const stored = globalConfig({
  approval_mode: "manual",
  approval_timeout_secs: 60,
  default_allowed_commands: ["git status", "ls"],
  auto_allow_all_commands: false,
  log_level: "info",
  max_steps: 20,
  log_retention_days: 14,
  max_context_tokens: 0,
  max_output_tokens: 0,
  custom_prompt_file: null,
  max_concurrent_subagents: 3,
  persona_preset: "office_partner",
  persona_prompt: null,
  pet_agents: [],
  memory_strategy: { max_prompt_entries: 99 },
  web_search_enabled: false,
  tavily_api_key: "********",
  jina_api_key: "",
  summarization_enabled: true,
  summarization_max_messages: 40,
  summarization_keep_recent: 8,
  sandbox_enabled: false,
  sandbox_timeout_secs: 30,
  debug_trace_enabled: false,
});

const presets = [{ id: "office_partner", name: "办公搭子", summary: "稳重。", prompt: "你是办公搭子" }];

function configAt(sub: string, extra: Answers = {}) {
  return renderSettings(`/settings?tab=config&sub=${sub}`, {
    get_global_config: okEnv(stored),
    get_persona_presets: okEnv(presets),
    ...extra,
  });
}

const saves = (bridge: Parameters<typeof sent>[0]) => sent(bridge, "update_global_config").map((c) => (c.args as { req: Record<string, unknown> }).req);

describe("update body", () => {
  it("keeps the documented key order and fills the absent texts and the sub-agent count", () => {
    const body = buildUpdateBody(normalizeGlobalConfig({ ...stored, max_concurrent_subagents: null }), "a\n\n a \nb\na");
    expect(Object.keys(body)).toEqual([
      "approval_mode", "approval_timeout_secs", "default_allowed_commands", "auto_allow_all_commands", "log_level", "max_steps",
      "log_retention_days", "max_context_tokens", "max_output_tokens", "custom_prompt_file", "max_concurrent_subagents",
      "persona_preset", "persona_prompt", "pet_agents", "memory_strategy", "network_proxy", "web_search_enabled", "tavily_api_key",
      "jina_api_key", "summarization_enabled", "summarization_max_messages", "summarization_keep_recent", "sandbox_enabled",
      "sandbox_timeout_secs", "debug_trace_enabled",
    ]);
    expect(body).toMatchObject({
      approval_mode: "auto_read",
      auto_allow_all_commands: false,
      default_allowed_commands: ["a", "b"],
      custom_prompt_file: "",
      persona_prompt: "",
      max_concurrent_subagents: 0,
      tavily_api_key: "********",
    });
    expect((body.memory_strategy as { max_prompt_entries: number }).max_prompt_entries).toBe(24);
  });

  it.each([
    [{ matched: true, reason: "matched_rules", matched_rules: ["git", "ls"] }, "命中规则：git，ls"],
    [{ matched: false, reason: "conservative_mode", matched_rules: ["git"] }, '当前是"保守"模式，默认允许命令规则不会生效，这条命令仍需你手动审核。'],
  ])("preview reason %#", (result, text) => {
    expect(previewReasonText(result)).toBe(text);
  });
});

describe("automatic save", () => {
  afterEach(() => vi.useRealTimers());

  it('"全托管" is saved 700 ms later as auto_all with true, without a notice', async () => {
    const { bridge } = configAt("approval");
    const preset = (await screen.findByLabelText("命令审核策略")) as HTMLSelectElement;
    expect(preset.value).toBe("conservative");
    manualClock();
    fireEvent.change(preset, { target: { value: "fully_managed" } });
    await tick(650);
    expect(saves(bridge)).toHaveLength(0);
    await tick(60);
    expect(saves(bridge)).toHaveLength(1);
    expect(saves(bridge)[0]).toMatchObject({ approval_mode: "auto_all", auto_allow_all_commands: true });
    await tick(10);
    expect(document.querySelector(".settings-notice")).toBeNull();
  });

  it("the approval hint says the danger check is a list of known forms", async () => {
    configAt("approval");
    await screen.findByLabelText("命令审核策略");
    expect(
      screen.getByText(
        "首次进入聊天页的策略就是这一项。保守模式更稳，自动通过更流畅，全托管仅建议在隔离环境使用。自动通过模式下，危险命令的识别依据的是一份已知危险写法的清单，无法识别所有写法。",
      ),
    ).toBeTruthy();
  });

  it("a rules text with a repeat and blank lines saves each rule once and is rewritten", async () => {
    const { bridge } = configAt("approval");
    const rules = (await screen.findByLabelText("默认允许的命令")) as HTMLTextAreaElement;
    expect(rules.value).toBe("git status\nls");
    manualClock();
    fireEvent.change(rules, { target: { value: "git status\n\n  npm test  \ngit status\n" } });
    await tick(710);
    expect(saves(bridge)[0].default_allowed_commands).toEqual(["git status", "npm test"]);
    expect(rules.value).toBe("git status\nnpm test");
  });

  it("an unchanged copy is never saved; a failed save is a notice and the next edit tries again", async () => {
    const { bridge } = configAt("logging", { update_global_config: { ok: false, data: null, error: "写入配置失败: 磁盘满" } });
    const days = (await screen.findByLabelText("日志保留天数")) as HTMLInputElement;
    manualClock();
    await tick(2000);
    expect(saves(bridge)).toHaveLength(0);
    fireEvent.change(days, { target: { value: "30" } });
    await tick(710);
    expect(screen.getByText("写入配置失败: 磁盘满")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("日志级别"), { target: { value: "debug" } });
    await tick(710);
    expect(saves(bridge)).toHaveLength(2);
    expect(saves(bridge)[1]).toMatchObject({ log_retention_days: 30, log_level: "debug" });
  });

  it('"最大步数": letters change nothing, 0 stores 1; clearing the sub-agent count sends 0', async () => {
    const { bridge } = configAt("runtime");
    const steps = (await screen.findByLabelText("最大步数")) as HTMLInputElement;
    manualClock();
    fireEvent.change(steps, { target: { value: "abc" } });
    await tick(710);
    expect(saves(bridge)).toHaveLength(0);
    expect(steps.value).toBe("20");
    fireEvent.change(steps, { target: { value: "0" } });
    fireEvent.change(screen.getByLabelText("最大并发子代理数"), { target: { value: "" } });
    await tick(710);
    expect(saves(bridge)).toHaveLength(1);
    expect(saves(bridge)[0]).toMatchObject({ max_steps: 1, max_concurrent_subagents: 0 });
  });

  it("the preview sends the normalised rules and the preset's fields, and is cleared by an edit", async () => {
    const { bridge } = configAt("approval", {
      preview_allowed_command_match: okEnv({ command: "git status -s", matched: true, reason: "matched_rules", matched_rules: ["git status"] }),
    });
    const input = await screen.findByLabelText("命令匹配预览测试");
    fireEvent.change(input, { target: { value: " git status -s " } });
    fireEvent.keyDown(input, { key: "Enter" });
    await screen.findByText("这条命令会自动放行");
    expect(sent(bridge, "preview_allowed_command_match")[0].args).toEqual({
      req: { command: "git status -s", rules: ["git status", "ls"], auto_allow_all_commands: false, approval_mode: "auto_read" },
    });
    fireEvent.change(screen.getByLabelText("默认允许的命令"), { target: { value: "ls" } });
    expect(screen.queryByText("这条命令会自动放行")).toBeNull();
  });

  it.each([
    // field, group, typed texts in order, what the field shows while typing, what is sent, what shows after the save
    ["审批等待超时（秒）", "approval", ["", "7"], "7", { approval_timeout_secs: 7 }, "7"],
    ["审批等待超时（秒）", "approval", ["99999999"], "99999999", { approval_timeout_secs: 99999999 }, "300"],
    ["审批等待超时（秒）", "approval", ["3"], "3", { approval_timeout_secs: 3 }, "5"],
    ["最大步数", "runtime", ["", "7"], "7", { max_steps: 7 }, "7"],
    ["最大步数", "runtime", ["2", "2a"], "2", { max_steps: 2 }, "2"],
    ["最大并发子代理数", "runtime", ["", "1", "12"], "12", { max_concurrent_subagents: 12 }, "12"],
    ["日志保留天数", "logging", ["", "9"], "9", { log_retention_days: 9 }, "9"],
  ] as const)("%s (group %s) typed as %j shows %s, sends %j, then shows %s", async (label, group, texts, typing, req, after) => {
    const { bridge } = configAt(group);
    const field = (await screen.findByLabelText(label)) as HTMLInputElement;
    manualClock();
    fireEvent.focus(field);
    for (const t of texts) {
      fireEvent.change(field, { target: { value: t } });
      if (t === "") expect(field.value).toBe("");
    }
    expect(field.value).toBe(typing);
    await tick(710);
    expect(saves(bridge)).toHaveLength(1);
    expect(saves(bridge)[0]).toMatchObject(req);
    expect(field.value).toBe(after);
  });

  it("an emptied field stays empty while focused across a save, and shows the stored value on leaving", async () => {
    const { bridge } = configAt("approval");
    const field = (await screen.findByLabelText("审批等待超时（秒）")) as HTMLInputElement;
    manualClock();
    fireEvent.focus(field);
    fireEvent.change(field, { target: { value: "" } });
    await tick(710);
    expect(saves(bridge)[0]).toMatchObject({ approval_timeout_secs: 0 });
    expect(field.value).toBe("");
    fireEvent.blur(field);
    expect(field.value).toBe("60");
  });

  it.each([
    ["最大步数", "runtime", "99999999999999999999", "最大步数不能超过 4294967295", "最大输出 Token", "500", { max_steps: 20, max_output_tokens: 500 }],
    ["最大输出 Token", "runtime", "4294967296", "最大输出 Token不能超过 4294967295", "最大并发子代理数", "4", { max_output_tokens: 0, max_concurrent_subagents: 4 }],
    ["审批等待超时（秒）", "approval", "99999999999999999999", "审批等待超时（秒）不能超过 4294967295", "命令审核策略", "fully_managed", { approval_timeout_secs: 60, approval_mode: "auto_all" }],
    ["最大上下文 Token", "runtime", "99999999999999999999", "最大上下文 Token不能超过 9007199254740991", "最大步数", "8", { max_context_tokens: 0, max_steps: 8 }],
  ] as const)("%s too large for its type is refused with its own message; another field still saves", async (label, group, huge, message, other, otherValue, req) => {
    const { bridge } = configAt(group, { update_global_config: (a: unknown) => (JSON.stringify(a).includes("e+") ? { ok: false, data: null, error: "invalid value: integer" } : okEnv(null)) });
    const field = (await screen.findByLabelText(label)) as HTMLInputElement;
    manualClock();
    fireEvent.focus(field);
    fireEvent.change(field, { target: { value: huge } });
    expect(screen.getByRole("alert").textContent).toBe(message);
    fireEvent.blur(field);
    expect(screen.getByRole("alert").textContent).toBe(message);
    fireEvent.change(screen.getByLabelText(other), { target: { value: otherValue } });
    await tick(710);
    expect(saves(bridge)).toHaveLength(1);
    expect(saves(bridge)[0]).toMatchObject(req);
    expect(document.querySelector(".settings-notice")).toBeNull();
    // Typing a value the type holds takes the message down and saves it.
    fireEvent.change(field, { target: { value: "12" } });
    expect(screen.queryByRole("alert")).toBeNull();
    await tick(710);
    expect(saves(bridge)).toHaveLength(2);
  });
});

describe("a number typed one key at a time", () => {
  afterEach(() => vi.useRealTimers());
  it.each([
    ["最大步数", "runtime", "99999999999999999999", "最大步数不能超过 4294967295", { max_steps: 20 }],
    ["审批等待超时（秒）", "approval", "99999999999", "审批等待超时（秒）不能超过 4294967295", { approval_timeout_secs: 60 }],
  ] as const)("%s that grows too large saves the value from before the typing, not the longest prefix that fit", async (label, group, huge, message, kept) => {
    const { bridge } = configAt(group);
    const field = (await screen.findByLabelText(label)) as HTMLInputElement;
    manualClock();
    fireEvent.focus(field);
    fireEvent.change(field, { target: { value: "" } });
    for (let i = 1; i <= huge.length; i++) {
      fireEvent.change(field, { target: { value: huge.slice(0, i) } });
      // From the first key that makes it too large, the typed text and its message stay up.
      if (i >= 10) {
        expect(field.value).toBe(huge.slice(0, i));
        expect(screen.getByRole("alert").textContent).toBe(message);
      }
    }
    await tick(710);
    // Nothing differs from what is stored, so nothing is sent; a save that went out must carry the old value.
    for (const body of saves(bridge)) expect(body).toMatchObject(kept);
    fireEvent.change(screen.getByLabelText(group === "runtime" ? "最大输出 Token" : "命令审核策略"), { target: { value: group === "runtime" ? "700" : "fully_managed" } });
    await tick(710);
    expect(saves(bridge).at(-1)).toMatchObject(kept);
  });
});

describe("unreadable config.toml", () => {
  it("shows the back end's notice above the groups, and nothing while the file reads", async () => {
    const notice = "config.toml 无法解析，当前使用默认设置；下次保存时原文件将保留为 config.toml.bak";
    const broken = renderSettings("/settings?tab=config&sub=approval", {
      get_global_config: okEnv({ ...stored, config_file_notice: notice }),
      get_persona_presets: okEnv(presets),
    });
    expect(await screen.findByText(notice)).toBeTruthy();
    broken.view.unmount();
    configAt("approval");
    await screen.findAllByRole("tab");
    expect(screen.queryByText(notice)).toBeNull();
  });
});
