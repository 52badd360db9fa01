// Pure pieces of the speech-output tab: the provider form with its checks and update body, the
// decoding of streamed audio chunks, and the result texts of a test playback.
import type { TtsProviderAnswer } from "../../bridge/command_types";
import type { ArgsOf } from "../../bridge/ipc";
import { explainError } from "../../shared/error_explain";

/** A provider as the settings list answers it. */
export type TtsProvider = TtsProviderAnswer;

export interface TtsSettings {
  active_provider_id?: string | null;
  providers: TtsProvider[];
}

export interface SynthesisAttempt {
  provider_id: string;
  provider_name?: string | null;
  attempt: number;
  success: boolean;
  error_detail?: string | null;
}

export interface SynthesisResult {
  success: boolean;
  message?: string | null;
  provider_name?: string | null;
  used_fallback?: boolean;
  attempts?: SynthesisAttempt[];
  audio_base64?: string | null;
  audio_mime?: string | null;
}

export interface ValidationResult {
  success: boolean;
  message?: string;
  endpoint_valid: boolean;
  missing_auth_fields?: string[];
}

export const VENDOR_LABELS: Readonly<Record<string, string>> = {
  aliyun: "阿里云",
  tencent: "腾讯云",
  xfyun: "讯飞",
  huawei: "华为云",
  volcengine: "火山引擎",
  baidu: "百度",
};

const CREDENTIAL_LABELS: Readonly<Record<string, string>> = {
  access_key_id: "AccessKey ID",
  access_key_secret: "AccessKey Secret",
  app_key: "App Key",
  secret_id: "Secret ID",
  secret_key: "Secret Key",
  app_id: "App ID",
  api_key: "API Key",
  api_secret: "API Secret",
  access_key: "Access Key",
  project_id: "Project ID",
  region: "Region",
  access_token: "Access Token",
};
export const credentialLabel = (key: string) => CREDENTIAL_LABELS[key] ?? key;

// Identifiers and settings among the credential fields; they are typed and read as plain text,
// every other credential field is masked.
const PLAIN_CREDENTIALS: ReadonlySet<string> = new Set(["region", "engine_model_type", "project_id", "app_id", "app_key"]);
export const isSecretCredential = (key: string) => !PLAIN_CREDENTIALS.has(key);

export const AUDIO_FORMATS = ["mp3", "wav", "pcm", "ogg", "opus"] as const;

export interface TtsForm {
  endpoint: string;
  voice: string;
  format: string;
  sampleRate: string;
  speed: string;
  pitch: string;
  volume: string;
  enabled: boolean;
  credentials: Record<string, string>;
}

export const formOfProvider = (p: TtsProvider): TtsForm => ({
  endpoint: p.endpoint ?? "",
  voice: p.default_voice ?? "",
  format: p.default_format ?? "mp3",
  sampleRate: String(p.sample_rate ?? ""),
  speed: String(p.speed ?? ""),
  pitch: String(p.pitch ?? ""),
  volume: String(p.volume ?? ""),
  enabled: p.enabled,
  credentials: {},
});

const decimal = (t: string) => (t.trim() === "" ? NaN : Number(t.trim()));

/** The update body, or the reason the form may not be saved. */
export function ttsUpdateBody(id: string, f: TtsForm): { ok: true; req: ArgsOf<"update_tts_provider_cmd">["req"] } | { ok: false; error: string } {
  const endpoint = f.endpoint.trim();
  const voice = f.voice.trim();
  if (!endpoint) return { ok: false, error: "Endpoint 不能为空" };
  if (!voice) return { ok: false, error: "默认音色不能为空" };
  if (!/^\d+$/.test(f.sampleRate.trim())) return { ok: false, error: "采样率必须是数字" };
  const [speed, pitch, volume] = [decimal(f.speed), decimal(f.pitch), decimal(f.volume)];
  if (![speed, pitch, volume].every(Number.isFinite)) return { ok: false, error: "语速、音调、音量必须是数字" };
  const credentials: Record<string, string> = {};
  for (const [k, v] of Object.entries(f.credentials)) if (v.trim()) credentials[k] = v.trim();
  const req: ArgsOf<"update_tts_provider_cmd">["req"] = {
    provider_id: id,
    endpoint,
    default_voice: voice,
    default_format: f.format.trim().toLowerCase(),
    sample_rate: Number.parseInt(f.sampleRate.trim(), 10),
    speed,
    pitch,
    volume,
    enabled: f.enabled,
  };
  if (Object.keys(credentials).length > 0) req.credentials = credentials;
  return { ok: true, req };
}

/** The bytes of a Base64 text, or null when it does not decode. */
export function decodeBase64(text: string): Uint8Array | null {
  try {
    const bin = atob(text);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}

export function concatBytes(parts: readonly Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

/** The fixed part of a failed synthesis's message ("语音合成失败" of "语音合成失败：…"). */
export const failureHeadline = (message: string | null | undefined) => (message || "语音合成失败").split(/[:：]/)[0].trim() || "语音合成失败";

const MISSING_FIELDS = /^缺少认证字段[:：]\s*(.+)$/;
const SHORT_MAX = 80;

/** One vendor's failure in a few words: its missing fields by their form labels, or its cause. */
function shortCause(detail: string | null | undefined): string {
  const text = (detail ?? "").trim();
  const missing = MISSING_FIELDS.exec(text);
  if (missing) {
    const fields = missing[1].split(/[,，]/).map((k) => k.trim()).filter(Boolean);
    return `缺少 ${fields.map(credentialLabel).join("、")}`;
  }
  if (text === "服务商已停用") return "已停用";
  if (text === "服务商配置不存在") return "配置不存在";
  const explained = explainError(text);
  if (explained) return explained.explanation;
  const first = text.split(/\r?\n/)[0] || "未知错误";
  return first.length > SHORT_MAX ? `${first.slice(0, SHORT_MAX)}…` : first;
}

/**
 * The failed attempts of a test playback as short lines: each vendor named once by its label, its
 * retries folded into one cause, vendors that failed the same way on one line ("华为云、百度：已停用"),
 * and a closing hint when credentials are missing.
 */
export function failureLines(attempts: readonly SynthesisAttempt[] | undefined, providers: readonly TtsProvider[]): string[] {
  const byVendor = new Map<string, { label: string; causes: string[] }>();
  for (const a of attempts ?? []) {
    if (a.success) continue;
    const p = providers.find((x) => x.id === a.provider_id);
    const label = (p && VENDOR_LABELS[p.provider]) || VENDOR_LABELS[a.provider_id] || p?.name || a.provider_name || a.provider_id;
    const entry = byVendor.get(a.provider_id) ?? { label, causes: [] };
    const cause = shortCause(a.error_detail);
    if (!entry.causes.includes(cause)) entry.causes.push(cause);
    byVendor.set(a.provider_id, entry);
  }
  const byCause = new Map<string, string[]>();
  for (const { label, causes } of byVendor.values()) {
    const cause = causes.join("；");
    byCause.set(cause, [...(byCause.get(cause) ?? []), label]);
  }
  const lines = [...byCause].map(([cause, labels]) => `${labels.join("、")}：${cause}`);
  if ([...byCause.keys()].some((c) => c.startsWith("缺少 "))) lines.push("请在下方对应服务商卡片中填写缺少的认证信息后重试");
  return lines;
}
