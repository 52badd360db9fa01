// The speech-output tab: one card per vendor whose form saves itself, the default vendor, the preset
// reset, the configuration check, and a test playback through the streamed synthesis (with the
// one-shot synthesis as fallback).
import { useEffect, useRef, useState } from "react";
import { CONFIG_SAVE_DELAY_MS, useNotify, useSettingsStore, useShared } from "../store";
import { Field, Switch } from "../ui";
import { ErrorExplain } from "../../shared/ErrorExplain";
import * as api from "./api";
import {
  AUDIO_FORMATS,
  concatBytes,
  credentialLabel,
  isSecretCredential,
  decodeBase64,
  failureHeadline,
  failureLines,
  formOfProvider,
  ttsUpdateBody,
  VENDOR_LABELS,
  type SynthesisResult,
  type TtsForm,
  type TtsProvider,
  type TtsSettings,
  type ValidationResult,
} from "./forms";
import { player } from "./player";
import { oneAtATime } from "../../shared/one_at_a_time";

export const DEFAULT_SAMPLE_TEXT = "你好，这是维萨洛语音播报测试。";

function ProviderCard({ provider, active, onPatched }: { provider: TtsProvider; active: boolean; onPatched: (p: TtsProvider) => void }) {
  const store = useSettingsStore();
  const notify = useNotify();
  const [form, setForm] = useState<TtsForm>(() => formOfProvider(provider));
  const saved = useRef(JSON.stringify(formOfProvider(provider)));
  const [serial] = useState(oneAtATime);
  const [error, setError] = useState("");
  const [checking, setChecking] = useState(false);
  const [check, setCheck] = useState<ValidationResult | null>(null);
  const set = (patch: Partial<TtsForm>) => setForm((f) => ({ ...f, ...patch }));

  useEffect(() => {
    if (JSON.stringify(form) === saved.current) return;
    const t = setTimeout(() => void serial(async () => {
      const body = ttsUpdateBody(provider.id, form);
      if (!body.ok) {
        setError(body.error);
        return;
      }
      setError("");
      const r = await api.updateTtsProvider(body.req);
      if (!r.ok) {
        setError(r.error || "保存 TTS 配置失败，请稍后再试");
        return;
      }
      saved.current = JSON.stringify(form);
      const sentKeys = Object.keys((body.req.credentials as Record<string, string>) ?? {});
      onPatched({
        ...provider,
        endpoint: body.req.endpoint as string,
        default_voice: body.req.default_voice as string,
        default_format: body.req.default_format as string,
        sample_rate: body.req.sample_rate as number,
        speed: body.req.speed as number,
        pitch: body.req.pitch as number,
        volume: body.req.volume as number,
        enabled: form.enabled,
        configured_auth_fields: [...new Set([...(provider.configured_auth_fields ?? []), ...sentKeys])],
      });
    }), CONFIG_SAVE_DELAY_MS);
    return () => clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [form]);

  const makeActive = async () => {
    const r = await api.setActiveTtsProvider(provider.id);
    if (!r.ok) {
      notify("error", r.error || "切换默认服务商失败，请稍后再试");
      return;
    }
    notify("success", "默认语音播报服务商已切换");
    void store.reload("tts");
  };

  const validate = async () => {
    setChecking(true);
    const r = await api.validateTtsProvider(provider.id);
    setChecking(false);
    if (!r.ok || !r.data) {
      notify("error", r.error || "TTS 配置校验失败，请稍后再试");
      return;
    }
    setCheck(r.data);
    if (r.data.success) notify("success", r.data.message || "校验通过");
  };

  const id = (n: string) => `tts-${provider.id}-${n}`;
  const configured = provider.configured_auth_fields ?? [];
  return (
    <div className="settings-card" data-testid="tts-provider">
      <div className="card-head">
        <h3>
          {provider.name} <span className="tag">{VENDOR_LABELS[provider.provider] ?? provider.provider}</span>
        </h3>
        <button type="button" className="btn" disabled={active} onClick={() => void makeActive()}>
          {active ? "已激活" : "设为默认"}
        </button>
      </div>
      <div className="cron-fields">
        <Field label="接口地址" htmlFor={id("endpoint")} className="tts-endpoint-field">
          <input id={id("endpoint")} value={form.endpoint} onChange={(e) => set({ endpoint: e.target.value })} />
        </Field>
        <Field label="默认音色" htmlFor={id("voice")}>
          <input id={id("voice")} value={form.voice} onChange={(e) => set({ voice: e.target.value })} />
        </Field>
        <Field label="格式" htmlFor={id("format")}>
          <select id={id("format")} value={form.format} onChange={(e) => set({ format: e.target.value })}>
            {AUDIO_FORMATS.map((f) => (
              <option key={f} value={f}>
                {f}
              </option>
            ))}
          </select>
        </Field>
        <Field label="采样率" htmlFor={id("rate")}>
          <input id={id("rate")} value={form.sampleRate} onChange={(e) => set({ sampleRate: e.target.value })} />
        </Field>
        <Field label="语速" htmlFor={id("speed")}>
          <input id={id("speed")} type="number" min={0.1} max={3} step={0.1} value={form.speed} onChange={(e) => set({ speed: e.target.value })} />
        </Field>
        <Field label="音调" htmlFor={id("pitch")}>
          <input id={id("pitch")} type="number" min={0.1} max={3} step={0.1} value={form.pitch} onChange={(e) => set({ pitch: e.target.value })} />
        </Field>
        <Field label="音量" htmlFor={id("volume")}>
          <input id={id("volume")} type="number" min={0} max={3} step={0.1} value={form.volume} onChange={(e) => set({ volume: e.target.value })} />
        </Field>
        <Field label="启用">
          <Switch label={id("启用")} checked={form.enabled} onChange={(v) => set({ enabled: v })} />
        </Field>
      </div>
      <div className="settings-field-label">认证信息（留空表示保持已保存值）</div>
      <div className="cron-fields">
        {(provider.required_auth_fields ?? []).map((key) => (
          <Field key={key} label={credentialLabel(key)} htmlFor={id(`cred-${key}`)}>
            <input
              id={id(`cred-${key}`)}
              type={isSecretCredential(key) ? "password" : "text"}
              autoComplete="off"
              value={form.credentials[key] ?? ""}
              onChange={(e) => set({ credentials: { ...form.credentials, [key]: e.target.value } })}
            />
          </Field>
        ))}
      </div>
      {provider.credentials_unreadable ? (
        <div className="error-text" data-testid="tts-credentials-unreadable">
          凭据无法读取，请重新填写
        </div>
      ) : (
        <div className="muted">已配置字段：{configured.length > 0 ? configured.map(credentialLabel).join("、") : "暂无"}</div>
      )}
      {error ? <div className="form-error">{error}</div> : null}
      {check ? (
        <div className={check.success ? "muted" : "error-text"} data-testid="tts-check">
          {check.endpoint_valid ? "Endpoint 格式通过" : "Endpoint 格式未通过"}
          {check.missing_auth_fields && check.missing_auth_fields.length > 0 ? ` · 缺少认证字段：${check.missing_auth_fields.join(", ")}` : ""}
        </div>
      ) : null}
      <div className="toolbar-actions">
        <button type="button" className="btn" disabled={checking} onClick={() => void validate()}>
          {checking ? "校验中..." : "校验配置"}
        </button>
      </div>
    </div>
  );
}

function TestPlayback({ providers }: { providers: readonly TtsProvider[] }) {
  const notify = useNotify();
  const [text, setText] = useState(DEFAULT_SAMPLE_TEXT);
  const [retry, setRetry] = useState(2);
  const [fallback, setFallback] = useState(true);
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<SynthesisResult | null>(null);

  const run = async () => {
    const t = text.trim();
    if (!t) {
      notify("error", "请先输入试播文本");
      return;
    }
    const body = { text: t, retry_count: retry, enable_fallback: fallback };
    const chunks: Uint8Array[] = [];
    setRunning(true);
    setResult(null);
    let r = await api.synthesizeTtsStream(body, (msg) => {
      const m = msg as { event?: string; chunk_base64?: string };
      if (m?.event !== "audio_chunk" || typeof m.chunk_base64 !== "string") return;
      const bytes = decodeBase64(m.chunk_base64);
      if (bytes) chunks.push(bytes);
    });
    if (!r.ok || !r.data) {
      chunks.length = 0;
      r = await api.synthesizeTts(body);
    }
    setRunning(false);
    if (!r.ok || !r.data) {
      notify("error", r.error || "语音合成失败，请稍后再试");
      return;
    }
    const res = r.data;
    setResult(res);
    if (!res.success) {
      // The whole message lists every attempt; the notice gives its headline, the card the causes.
      notify("error", failureHeadline(res.message));
      return;
    }
    const audio = chunks.length > 0 ? concatBytes(chunks) : res.audio_base64 ? decodeBase64(res.audio_base64) : null;
    if (!audio || audio.length === 0) {
      notify("error", "语音合成成功但未拿到可播放音频数据");
      return;
    }
    try {
      await player.play(audio, res.audio_mime || "audio/mpeg");
      notify("success", res.message || "试播成功");
    } catch (e) {
      notify("error", `音频播放失败：${e instanceof Error ? e.message : String(e)}`);
    }
  };

  const lines = result && !result.success ? failureLines(result.attempts, providers) : [];
  return (
    <div className="settings-card" data-testid="tts-test">
      <h3>语音试播</h3>
      <Field label="试播文本" htmlFor="tts-test-text">
        <textarea id="tts-test-text" rows={2} value={text} onChange={(e) => setText(e.target.value)} />
      </Field>
      <div className="inline-form">
        <Field label="重试次数" htmlFor="tts-test-retry">
          <select id="tts-test-retry" value={retry} onChange={(e) => setRetry(Number(e.target.value))}>
            <option value={0}>0（不重试）</option>
            <option value={1}>1</option>
            <option value={2}>2</option>
            <option value={3}>3（上限）</option>
          </select>
        </Field>
        <Field label="备用供应商">
          <Switch label="备用供应商" checked={fallback} onChange={setFallback} onText="开启备用供应商" offText="仅默认服务商" />
        </Field>
        <button type="button" className="btn btn-primary" disabled={running} onClick={() => void run()}>
          {running ? "试播中..." : "语音试播"}
        </button>
      </div>
      {result?.success ? (
        <div className="muted" data-testid="tts-test-result">
          {result.message}
          {result.provider_name ? ` · 命中服务商：${result.provider_name}${result.used_fallback ? "（备用供应商）" : ""}` : ""}
        </div>
      ) : result ? (
        <div className="error-text" data-testid="tts-test-result">
          <div>{failureHeadline(result.message)}</div>
          <ErrorExplain detail={result.message} inView={lines} />
        </div>
      ) : null}
    </div>
  );
}

export default function TtsProvidersSection() {
  const store = useSettingsStore();
  const notify = useNotify();
  const item = useShared<TtsSettings>("tts");
  const [generation, setGeneration] = useState(0);
  const settings = item.data;

  const reset = async () => {
    const r = await api.initTtsProviders();
    if (!r.ok || !r.data) {
      notify("error", r.error || "重置 TTS 预置失败，请稍后再试");
      return;
    }
    store.setItem("tts", r.data);
    setGeneration((g) => g + 1);
    notify("success", "TTS 预置服务商已重置");
  };

  const patch = (p: TtsProvider) => {
    if (!settings) return;
    store.setItem("tts", { ...settings, providers: settings.providers.map((x) => (x.id === p.id ? p : x)) });
  };

  return (
    <div className="tts-section">
      <div className="section-toolbar">
        <h2 className="section-title">语音播报（TTS）</h2>
        <button type="button" className="btn" onClick={() => void reset()}>
          重置预置
        </button>
      </div>
      <p className="section-description">支持在设置中配置 6 家国内主流 TTS 服务商，并切换默认语音播报供应商。</p>
      <TestPlayback providers={settings?.providers ?? []} />
      {(settings?.providers ?? []).map((p) => (
        <ProviderCard key={`${generation}-${p.id}`} provider={p} active={settings?.active_provider_id === p.id} onPatched={patch} />
      ))}
    </div>
  );
}
