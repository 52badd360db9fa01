import { fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AsrProviderTemplate } from "../../bridge/command_types";
import { manualClock, okEnv, renderSettings, sent, tick, type Answers } from "../../test/settings_rig";
import { ASR_SAVE_DELAY_MS } from "./AsrProvidersSection";
import { asrUpsertBody, credentialKeys, emptyForm, formOfProvider, switchVendor, type AsrProvider, type AsrTemplate } from "./forms";

// A template's credential field and endpoint as the back end lists them.
const auth = (key: string, label: string) => ({ key, label, required: true, sensitive: key !== "app_id", placeholder: "", description: "" });
const endpoint = (mode: string, default_url: string) => ({ mode, default_url, description: "" });

const tencent: AsrProviderTemplate = {
  vendor: "tencent",
  label: "腾讯云",
  docs_url: "https://cloud.example/asr",
  supported_modes: ["realtime", "sentence", "file"],
  endpoint_mapping: [
    endpoint("realtime", "wss://asr.tencent.example/rt"),
    endpoint("sentence", "https://asr.tencent.example/sentence"),
    endpoint("file", "https://asr.tencent.example/file"),
  ],
  auth_fields: [auth("app_id", "App ID"), auth("secret_id", "Secret ID"), auth("secret_key", "Secret Key")],
  default_params: { voice_format: "wav", needvad: "1" },
};
const xfyun: AsrProviderTemplate = {
  vendor: "xfyun",
  label: "讯飞",
  docs_url: "https://xf.example/asr",
  supported_modes: ["realtime", "sentence"],
  endpoint_mapping: [endpoint("realtime", "wss://iat.xf.example/v2")],
  auth_fields: [auth("api_key", "API Key"), auth("api_secret", "API Secret")],
  default_params: { language: "zh_cn" },
};
const templates = [xfyun, tencent];

const stored: AsrProvider = {
  id: "tencent_asr",
  name: "腾讯识别",
  vendor: "tencent",
  enabled: true,
  supported_modes: ["sentence"],
  endpoints: { sentence: "https://custom.example/s" },
  auth: { secret_id: "********", secret_key: "********" },
  params: { voice_format: "pcm" },
  headers: { Authorization: "********", "X-Trace": "1" },
  configured: false,
  missing_auth_fields: ["app_id"],
  warnings: ["模式 realtime 缺少 endpoint 配置"],
  updated_at: "2026-12-01T08:00:00Z",
};
const settings = (providers: AsrProvider[] = [stored]) => okEnv({ active_provider_id: "tencent_asr", providers });
const answers = (extra: Answers = {}): Answers => ({
  get_asr_settings: settings(),
  // These two answer their bare value, not an envelope.
  list_asr_provider_templates_cmd: templates,
  get_asr_provider_schema_cmd: { title: "Vexalo ASR Provider Config", type: "object" },
  ...extra,
});

describe("speech-input form", () => {
  const base = { ...emptyForm(tencent), name: "新的识别" };
  it.each([
    ["a blank name", { name: "  " }, "ASR 供应商名称不能为空"],
    ["no mode", { modes: { realtime: false, sentence: false, file: false } }, "请至少启用一个 ASR 模式"],
    ["params that are no JSON", { params: "{voice" }, /^高级参数（params） 不是合法 JSON：.+/],
    ["params as an array", { params: '["wav"]' }, "高级参数（params） 必须是 JSON 对象"],
    ["headers as a number", { headers: "3" }, "自定义请求头（headers） 必须是 JSON 对象"],
    ["headers that are no JSON", { headers: "{'a':1}" }, /^自定义请求头（headers） 不是合法 JSON：.+/],
  ])("%s is refused before anything is sent", (_, patch, error) => {
    const r = asrUpsertBody({ ...base, ...patch });
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.error).toMatch(error instanceof RegExp ? error : new RegExp(`^${error}$`));
  });

  it("keeps text values only, modes in their fixed order, and never a blank or masked credential", () => {
    const r = asrUpsertBody({
      ...base,
      modes: { file: true, realtime: true, sentence: false },
      endpoints: { realtime: " wss://a.example/rt ", sentence: "https://b.example", file: "  " },
      auth: { app_id: " 1250 ", secret_id: "   ", secret_key: "********" },
      params: '{"voice_format":" wav ","sample_rate":16000,"needvad":true,"":"x","blank":" "}',
      headers: "",
    });
    expect(r).toEqual({
      ok: true,
      req: {
        provider_id: "",
        name: "新的识别",
        vendor: "tencent",
        enabled: true,
        set_active: false,
        supported_modes: ["realtime", "file"],
        endpoints: { realtime: "wss://a.example/rt", sentence: "https://b.example" },
        auth: { app_id: "1250" },
        params: { voice_format: "wav" },
        headers: {},
      },
    });
  });

  it("a stored provider's form: credentials start empty, template defaults where the provider has none", () => {
    const f = formOfProvider(stored, tencent, "tencent_asr");
    expect(f.auth).toEqual({});
    expect(f.modes).toEqual({ realtime: false, sentence: true, file: false });
    expect(f.endpoints).toEqual({ realtime: "wss://asr.tencent.example/rt", sentence: "https://custom.example/s", file: "https://asr.tencent.example/file" });
    expect(JSON.parse(f.params)).toEqual({ voice_format: "pcm" });
    expect(f.setActive).toBe(true);
    const body = asrUpsertBody(f);
    expect(body.ok && body.req.auth).toEqual({});
    expect(JSON.stringify(body.ok && body.req.auth)).not.toContain("********");
    // A provider without modes opens with realtime only.
    expect(formOfProvider({ ...stored, supported_modes: [] }, tencent, "").modes).toEqual({ realtime: true, sentence: false, file: false });
  });

  it("switching the vendor rebuilds modes, endpoints, credentials and params, and keeps id, name, enabled and the default flag", () => {
    const f = { ...formOfProvider(stored, tencent, "tencent_asr"), enabled: false, auth: { secret_id: "typed" } };
    const g = switchVendor(f, xfyun);
    expect(g).toMatchObject({ providerId: "tencent_asr", name: "腾讯识别", enabled: false, setActive: true, vendor: "xfyun", auth: {} });
    expect(g.modes).toEqual({ realtime: true, sentence: true, file: false });
    expect(g.endpoints.realtime).toBe("wss://iat.xf.example/v2");
    expect(JSON.parse(g.params)).toEqual({ language: "zh_cn" });
  });
});

describe("credential fields", () => {
  it("mask secrets only: the template's own mark first, then the key's kind", () => {
    const t: AsrTemplate = {
      ...tencent,
      auth_fields: [
        { key: "secret_id", label: "SecretId", sensitive: true },
        { key: "engine_model_type", label: "Engine Model", sensitive: false },
        { key: "token", label: "Token" },
      ],
    };
    const keys = credentialKeys(t, { region: "ap-shanghai", secret_key: "********" });
    expect(keys.map((k) => [k.key, k.secret])).toEqual([
      ["secret_id", true],
      ["engine_model_type", false],
      ["token", true],
      ["region", false],
      ["secret_key", true],
    ]);
  });
});

describe("speech-input tab", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("lists the providers with their state, the texts of the tab and the schema", async () => {
    renderSettings("/settings?tab=asr", answers());
    const card = await screen.findByTestId("asr-provider");
    expect(screen.getByRole("heading", { name: "语音输入识别（ASR）" })).toBeTruthy();
    expect(screen.getByText("统一配置国内主流 ASR 服务商，支持在设置中切换默认语音输入引擎，并在保存后直接执行连接测试。")).toBeTruthy();
    expect(card.textContent).toContain("腾讯云");
    expect(card.textContent).toContain("模式：一句话");
    expect(card.textContent).toContain("认证状态：待补全");
    expect(card.textContent).toContain("缺少 app_id");
    expect(card.textContent).toMatch(/最后更新 2026\/12\/0[12] \d\d:00:00/);
    expect(card.textContent).toContain("风险提示：模式 realtime 缺少 endpoint 配置");
    expect(within(card).getByRole("button", { name: "已激活" })).toBeTruthy();
    expect(screen.getByText("统一 ASR Provider JSON Schema")).toBeTruthy();
  });

  it("a new provider from the tencent template saves, reloads and runs the connection test with its first mode", async () => {
    const { bridge } = renderSettings(
      "/settings?tab=asr",
      answers({
        upsert_asr_provider_cmd: okEnv("tencent_mine"),
        test_asr_provider_cmd: okEnv({ success: true, message: "连接成功", response_text: null, error_detail: null }),
      }),
    );
    // The templates are in once the list shows (the button waits for them).
    await screen.findByTestId("asr-provider");
    fireEvent.click(screen.getByRole("button", { name: "新增 ASR 供应商" }));
    const form = await screen.findByTestId("asr-form");
    expect((within(form).getByLabelText("服务商") as HTMLSelectElement).value).toBe("tencent");
    fireEvent.click(within(form).getByRole("button", { name: "保存 ASR 配置" }));
    await within(form).findByText("ASR 供应商名称不能为空");
    expect(sent(bridge, "upsert_asr_provider_cmd")).toHaveLength(0);

    fireEvent.change(within(form).getByLabelText("供应商名称"), { target: { value: " 我的识别 " } });
    fireEvent.change(within(form).getByLabelText("Secret ID"), { target: { value: "AKID" } });
    fireEvent.click(within(form).getByRole("switch", { name: "文件转写" }));
    fireEvent.click(within(form).getByRole("button", { name: "保存 ASR 配置" }));
    await screen.findByText("连接成功");
    const req = (sent(bridge, "upsert_asr_provider_cmd")[0].args as { req: Record<string, unknown> }).req;
    expect(req).toMatchObject({ provider_id: "", name: "我的识别", vendor: "tencent", supported_modes: ["realtime", "sentence"], auth: { secret_id: "AKID" } });
    expect(sent(bridge, "test_asr_provider_cmd")[0].args).toEqual({ req: { provider_id: "tencent_mine", mode: "realtime" } });
    expect(sent(bridge, "get_asr_settings").length).toBe(2);
    expect(screen.queryByTestId("asr-form")).toBeNull();
  });

  it("an edited provider saves itself 800 ms after the last change, silently, without the masks of its credentials", async () => {
    const { bridge } = renderSettings("/settings?tab=asr", answers({ upsert_asr_provider_cmd: okEnv("tencent_asr") }));
    fireEvent.click(await screen.findByRole("button", { name: "编辑 腾讯识别" }));
    const form = await screen.findByTestId("asr-form");
    expect((within(form).getByLabelText("Secret ID") as HTMLInputElement).value).toBe("");
    manualClock();
    fireEvent.change(within(form).getByLabelText("供应商名称"), { target: { value: "腾讯识别 2" } });
    await tick(ASR_SAVE_DELAY_MS - 10);
    expect(sent(bridge, "upsert_asr_provider_cmd")).toHaveLength(0);
    await tick(20);
    const calls = sent(bridge, "upsert_asr_provider_cmd");
    expect(calls).toHaveLength(1);
    const req = (calls[0].args as { req: Record<string, unknown> }).req;
    expect(req).toMatchObject({ provider_id: "tencent_asr", name: "腾讯识别 2", set_active: true, auth: {}, endpoints: { sentence: "https://custom.example/s" } });
    // The credential header's mask goes back as it was listed, for the back end to keep the stored value.
    expect(req.headers).toEqual({ Authorization: "********", "X-Trace": "1" });
    expect(sent(bridge, "test_asr_provider_cmd")).toHaveLength(0);
    expect(sent(bridge, "get_asr_settings")).toHaveLength(1);
    expect(screen.getByTestId("asr-form")).toBeTruthy();

    // 关闭 saves once more when changed since, then closes.
    fireEvent.change(within(form).getByLabelText("Secret Key"), { target: { value: "new-key" } });
    fireEvent.click(within(form).getByRole("button", { name: "关闭" }));
    await tick(0);
    await tick(0);
    expect(sent(bridge, "upsert_asr_provider_cmd")).toHaveLength(2);
    expect((sent(bridge, "upsert_asr_provider_cmd")[1].args as { req: { auth: unknown } }).req.auth).toEqual({ secret_key: "new-key" });
    expect(screen.queryByTestId("asr-form")).toBeNull();
    await tick(ASR_SAVE_DELAY_MS * 2);
    expect(sent(bridge, "upsert_asr_provider_cmd")).toHaveLength(2);
  });

  it("check, default and delete: their commands, texts and the confirmation", async () => {
    const { bridge } = renderSettings(
      "/settings?tab=asr",
      answers({
        get_asr_settings: okEnv({ active_provider_id: "other", providers: [stored] }),
        validate_asr_provider_cmd: okEnv({ success: false, message: "配置不完整", mode: "sentence", missing_fields: ["app_id"], warnings: ["w1", "w2"] }),
      }),
    );
    const card = await screen.findByTestId("asr-provider");
    fireEvent.click(within(card).getByRole("button", { name: "校验配置" }));
    const check = await within(card).findByTestId("asr-check");
    expect(check.textContent).toContain("模式：sentence");
    expect(check.textContent).toContain("缺少认证字段：app_id；w1；w2");
    expect(sent(bridge, "validate_asr_provider_cmd")[0].args).toEqual({ req: { provider_id: "tencent_asr", mode: "sentence" } });

    fireEvent.click(within(card).getByRole("button", { name: "设为默认" }));
    await screen.findByText("默认 ASR 供应商已切换");
    expect(sent(bridge, "set_active_asr_provider_cmd")[0].args).toEqual({ req: { provider_id: "tencent_asr" } });

    fireEvent.click(within(card).getByRole("button", { name: "删除 腾讯识别" }));
    const dialog = await screen.findByRole("alertdialog", { name: "删除 ASR 供应商" });
    expect(dialog.textContent).toContain("确定删除 ASR 供应商「腾讯识别」吗？该操作不可恢复。");
    fireEvent.click(within(dialog).getByRole("button", { name: "删除" }));
    await screen.findByText("ASR 供应商已删除");
    expect(sent(bridge, "delete_asr_provider_cmd")[0].args).toEqual({ providerId: "tencent_asr" });
  });
});
