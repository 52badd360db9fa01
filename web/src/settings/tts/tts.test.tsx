import { fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { failEnv, manualClock, okEnv, renderSettings, sent, tick } from "../../test/settings_rig";
import { failureHeadline, failureLines, formOfProvider, ttsUpdateBody } from "./forms";
import { player } from "./player";
import type { SynthesisAnswer, SynthesisAttemptAnswer, TtsProviderAnswer } from "../../bridge/command_types";

const provider: TtsProviderAnswer = {
  id: "aliyun-default",
  provider: "aliyun",
  name: "阿里云语音",
  endpoint: "https://tts.example.test",
  default_voice: "xiaoyun",
  default_format: "mp3",
  sample_rate: 16000,
  speed: 1,
  pitch: 1,
  volume: 1,
  enabled: true,
  required_auth_fields: ["access_key_id", "access_key_secret"],
  configured_auth_fields: ["access_key_id"],
  missing_auth_fields: ["access_key_secret"],
  custom_headers: {},
  configured: false,
  credentials_unreadable: false,
};
const settings = okEnv({ active_provider_id: "aliyun-default", providers: [provider] });
const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));
const synthesisFailure = (message: string, attempts: SynthesisAttemptAnswer[]): SynthesisAnswer => ({
  success: false,
  message,
  provider_id: null,
  provider_name: null,
  used_fallback: false,
  audio_base64: null,
  audio_mime: null,
  audio_format: null,
  attempts,
});

describe("speech provider form", () => {
  const form = formOfProvider(provider);
  it.each([
    [{ endpoint: "  " }, "Endpoint 不能为空"],
    [{ voice: "" }, "默认音色不能为空"],
    [{ sampleRate: "abc" }, "采样率必须是数字"],
    [{ sampleRate: "16k" }, "采样率必须是数字"],
    [{ speed: "快" }, "语速、音调、音量必须是数字"],
    [{ volume: "" }, "语速、音调、音量必须是数字"],
  ])("%j is refused with %s", (patch, error) => {
    expect(ttsUpdateBody("p", { ...form, ...patch })).toEqual({ ok: false, error });
  });

  it("trims, lower-cases the format, sends only filled credentials", () => {
    const r = ttsUpdateBody("p", { ...form, endpoint: " https://x ", format: "WAV", speed: "1.5", credentials: { access_key_id: "  ", access_key_secret: " s " } });
    expect(r).toEqual({
      ok: true,
      req: { provider_id: "p", endpoint: "https://x", default_voice: "xiaoyun", default_format: "wav", sample_rate: 16000, speed: 1.5, pitch: 1, volume: 1, enabled: true, credentials: { access_key_secret: "s" } },
    });
    const none = ttsUpdateBody("p", { ...form, credentials: { access_key_id: " " } });
    expect(none.ok && "credentials" in none.req).toBe(false);
  });

  it("failed attempts: each vendor once by its label, missing fields by their form labels, like failures on one line", () => {
    const providers = [provider, { ...provider, id: "tencent", provider: "tencent" }, { ...provider, id: "huawei", provider: "huawei" }, { ...provider, id: "baidu", provider: "baidu" }];
    const failed = (provider_id: string, attempt: number, error_detail: string | null) => ({ provider_id, attempt, success: false, error_detail });
    const lines = failureLines(
      [
        failed("aliyun-default", 1, "缺少认证字段: access_key_id, access_key_secret, app_key"),
        failed("tencent", 1, "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"),
        failed("tencent", 2, "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"),
        failed("huawei", 1, "服务商已停用"),
        failed("baidu", 1, "服务商已停用"),
        failed("xfyun", 1, null),
        { provider_id: "volcengine", attempt: 1, success: true },
      ],
      providers,
    );
    expect(lines).toEqual([
      "阿里云：缺少 AccessKey ID、AccessKey Secret、App Key",
      "腾讯云：无法连接到 127.0.0.1:9（连接被拒绝）",
      "华为云、百度：已停用",
      "讯飞：未知错误",
      "请在下方对应服务商卡片中填写缺少的认证信息后重试",
    ]);
    expect(failureHeadline("语音合成失败：aliyun#1: 缺少认证字段: app_key")).toBe("语音合成失败");
    expect(failureHeadline(null)).toBe("语音合成失败");
  });
});

describe("speech output tab", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("a sample rate abc shows the error and sends nothing; a valid edit saves after 700 ms without the blank credential", async () => {
    const { bridge } = renderSettings("/settings?tab=tts", { get_tts_settings: settings });
    const card = await screen.findByTestId("tts-provider");
    expect(card.textContent).toContain("已配置字段：AccessKey ID");
    manualClock();
    fireEvent.change(within(card).getByLabelText("采样率"), { target: { value: "abc" } });
    await tick(710);
    expect(within(card).getByText("采样率必须是数字")).toBeTruthy();
    expect(sent(bridge, "update_tts_provider_cmd")).toHaveLength(0);
    fireEvent.change(within(card).getByLabelText("采样率"), { target: { value: "24000" } });
    fireEvent.change(within(card).getByLabelText("AccessKey ID"), { target: { value: "   " } });
    await tick(710);
    const req = (sent(bridge, "update_tts_provider_cmd")[0].args as { req: Record<string, unknown> }).req;
    expect(req).toMatchObject({ provider_id: "aliyun-default", sample_rate: 24000 });
    expect(req).not.toHaveProperty("credentials");
  });

  it("test playback plays the streamed chunks in order, skipping undecodable ones", async () => {
    const play = vi.spyOn(player, "play").mockResolvedValue();
    const { bridge } = renderSettings("/settings?tab=tts", { get_tts_settings: settings });
    let onEvent: ((m: unknown) => void) | undefined;
    bridge.channel.mockImplementation(((cb: (m: unknown) => void) => {
      onEvent = cb;
      return { __channel: 9 };
    }) as never);
    bridge.invoke.mockImplementation((async (cmd: string) => {
      if (cmd === "get_tts_settings") return settings;
      if (cmd === "synthesize_tts_stream") {
        onEvent?.({ event: "attempt_start", provider_id: "x" });
        onEvent?.({ event: "audio_chunk", chunk_base64: b64([1, 2]) });
        onEvent?.({ event: "audio_chunk", chunk_base64: "%%%" });
        onEvent?.({ event: "audio_chunk", chunk_base64: b64([3]) });
        return okEnv({ success: true, message: "合成成功", provider_name: "阿里云语音", used_fallback: true, attempts: [], audio_base64: null, audio_mime: "audio/wav" });
      }
      return okEnv(null);
    }) as never);
    fireEvent.click(await screen.findByRole("button", { name: "语音试播" }));
    await vi.waitFor(() => expect(play).toHaveBeenCalled());
    expect([...play.mock.calls[0][0]]).toEqual([1, 2, 3]);
    expect(play.mock.calls[0][1]).toBe("audio/wav");
    expect(sent(bridge, "synthesize_tts_stream")[0].args).toMatchObject({ req: { text: "你好，这是维萨洛语音播报测试。", retry_count: 2, enable_fallback: true }, onEvent: { __channel: 9 } });
    expect(screen.getByTestId("tts-test-result").textContent).toContain("命中服务商：阿里云语音（备用供应商）");
    expect(sent(bridge, "synthesize_tts")).toHaveLength(0);
  });

  it("a failed stream is followed by the one-shot synthesis with the same body, whose audio plays", async () => {
    const play = vi.spyOn(player, "play").mockResolvedValue();
    const { bridge } = renderSettings("/settings?tab=tts", {
      get_tts_settings: settings,
      synthesize_tts_stream: failEnv("流式合成失败"),
      synthesize_tts: okEnv({ success: true, message: "ok", provider_id: "p", provider_name: "p", used_fallback: false, attempts: [], audio_base64: b64([7, 8, 9]), audio_mime: null, audio_format: null }),
    });
    fireEvent.change(await screen.findByLabelText("试播文本"), { target: { value: "  测试  " } });
    fireEvent.change(screen.getByLabelText("重试次数"), { target: { value: "0" } });
    fireEvent.click(screen.getByRole("switch", { name: "备用供应商" }));
    fireEvent.click(screen.getByRole("button", { name: "语音试播" }));
    await vi.waitFor(() => expect(play).toHaveBeenCalled());
    const streamReq = (sent(bridge, "synthesize_tts_stream")[0].args as { req: unknown }).req;
    expect(streamReq).toEqual({ text: "测试", retry_count: 0, enable_fallback: false });
    expect(sent(bridge, "synthesize_tts")[0].args).toEqual({ req: streamReq });
    expect([...play.mock.calls[0][0]]).toEqual([7, 8, 9]);
    expect(play.mock.calls[0][1]).toBe("audio/mpeg");
  });

  it("a provider whose stored credentials cannot be read says so and asks for them again; the others list theirs", async () => {
    const unreadable: TtsProviderAnswer = { ...provider, id: "baidu", provider: "baidu", name: "百度语音", configured_auth_fields: [], credentials_unreadable: true };
    renderSettings("/settings?tab=tts", { get_tts_settings: okEnv({ active_provider_id: "aliyun-default", providers: [provider, unreadable] }) });
    const [readable, broken] = await screen.findAllByTestId("tts-provider");
    expect(within(broken).getByTestId("tts-credentials-unreadable").textContent).toBe("凭据无法读取，请重新填写");
    expect(broken.textContent).not.toContain("已配置字段");
    expect(within(readable).queryByTestId("tts-credentials-unreadable")).toBeNull();
    expect(readable.textContent).toContain("已配置字段：AccessKey ID");
  });

  it("a blank test text sends nothing", async () => {
    const { bridge } = renderSettings("/settings?tab=tts", { get_tts_settings: settings });
    fireEvent.change(await screen.findByLabelText("试播文本"), { target: { value: "   " } });
    fireEvent.click(screen.getByRole("button", { name: "语音试播" }));
    await screen.findByText("请先输入试播文本");
    expect(sent(bridge, "synthesize_tts_stream")).toHaveLength(0);
  });

  it("a synthesis without credentials shows one short line per vendor, the whole message folded", async () => {
    const message =
      "语音合成失败：aliyun-default#1: 缺少认证字段: access_key_id, access_key_secret | tencent#1: 缺少认证字段: secret_id, secret_key";
    const attempts = [
      { provider_id: "aliyun-default", provider_name: "阿里云语音", attempt: 1, success: false, error_detail: "缺少认证字段: access_key_id, access_key_secret" },
      { provider_id: "tencent", provider_name: "腾讯云语音", attempt: 1, success: false, error_detail: "缺少认证字段: secret_id, secret_key" },
    ];
    renderSettings("/settings?tab=tts", {
      get_tts_settings: settings,
      synthesize_tts_stream: okEnv(synthesisFailure(message, attempts)),
    });
    fireEvent.click(await screen.findByRole("button", { name: "语音试播" }));
    const result = await screen.findByTestId("tts-test-result");
    const inView = [...result.querySelectorAll(":scope > div:first-child, .error-explain-line")].map((e) => e.textContent);
    expect(inView).toEqual(["语音合成失败", "阿里云：缺少 AccessKey ID、AccessKey Secret", "腾讯云：缺少 Secret ID、Secret Key", "请在下方对应服务商卡片中填写缺少的认证信息后重试"]);
    expect(result.querySelector("details pre")!.textContent).toBe(message);
    expect(document.querySelector(".settings-notice.is-error")!.textContent).toBe("语音合成失败");
  });
});
