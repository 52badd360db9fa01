// Pure pieces of the speech-input tab: the provider form built from a vendor template or a stored
// provider, the vendor switch, and the upsert body with the checks that decide whether it may go.
import type { AsrProviderAnswer } from "../../bridge/command_types";
import type { ArgsOf } from "../../bridge/ipc";
import { credentialLabel, isSecretCredential } from "../tts/forms";

export type AsrMode = "realtime" | "sentence" | "file";

/** The modes in the order the back end receives them. */
export const ASR_MODES: readonly { id: AsrMode; label: string; hint: string }[] = [
  { id: "realtime", label: "实时流式", hint: "用于语音输入边说边转写。" },
  { id: "sentence", label: "一句话", hint: "用于短句输入或点击即转写。" },
  { id: "file", label: "文件转写", hint: "用于音频文件批量识别。" },
];
export const modeLabel = (m: string) => ASR_MODES.find((x) => x.id === m)?.label ?? m;

/** What the listing shows in place of a stored credential. It is never sent back as a value. */
export const ASR_AUTH_MASK = "********";

export type AsrProvider = AsrProviderAnswer;

export interface AsrSettings {
  active_provider_id: string;
  providers: AsrProvider[];
}

export interface AsrTemplate {
  vendor: string;
  label: string;
  docs_url?: string;
  supported_modes: string[];
  endpoint_mapping: { mode: string; default_url: string; description?: string }[];
  auth_fields: { key: string; label?: string; required?: boolean; sensitive?: boolean; placeholder?: string; description?: string }[];
  /** The vendor's default parameters: a JSON object the form shows as text. */
  default_params: unknown;
}

export interface AsrValidation {
  success: boolean;
  message: string;
  mode: string | null;
  missing_fields: string[];
  warnings: string[];
}

export interface AsrTestResult {
  success: boolean;
  message: string;
  response_text?: string | null;
  error_detail?: string | null;
}

export interface AsrForm {
  providerId: string;
  name: string;
  vendor: string;
  enabled: boolean;
  setActive: boolean;
  modes: Record<AsrMode, boolean>;
  endpoints: Record<AsrMode, string>;
  /** What the user typed, one text per credential key; always starts empty. */
  auth: Record<string, string>;
  params: string;
  headers: string;
}

export const DEFAULT_VENDOR = "tencent";

/** The template a new form starts from: tencent, else the first. */
export const defaultTemplate = (templates: readonly AsrTemplate[]): AsrTemplate | undefined =>
  templates.find((t) => t.vendor === DEFAULT_VENDOR) ?? templates[0];

const isMode = (m: string): m is AsrMode => ASR_MODES.some((x) => x.id === m);

function modeSwitches(modes: readonly string[]): Record<AsrMode, boolean> {
  const on = modes.filter(isMode);
  const list = on.length > 0 ? on : (["realtime"] as AsrMode[]);
  return { realtime: list.includes("realtime"), sentence: list.includes("sentence"), file: list.includes("file") };
}

function templateEndpoints(t: AsrTemplate | undefined): Record<AsrMode, string> {
  const out: Record<AsrMode, string> = { realtime: "", sentence: "", file: "" };
  for (const e of t?.endpoint_mapping ?? []) if (isMode(e.mode)) out[e.mode] = e.default_url ?? "";
  return out;
}

const indented = (v: unknown) => JSON.stringify(v ?? {}, null, 2);

function templateParams(t: AsrTemplate | undefined): string {
  return indented(t?.default_params ?? {});
}

/** The credential keys of a form: the template's, then any the provider has stored beyond them. */
export function credentialKeys(t: AsrTemplate | undefined, stored?: Record<string, string>): { key: string; label: string; secret: boolean }[] {
  const out = (t?.auth_fields ?? []).map((f) => ({
    key: f.key,
    label: f.label || credentialLabel(f.key),
    secret: typeof f.sensitive === "boolean" ? f.sensitive : isSecretCredential(f.key),
  }));
  for (const k of Object.keys(stored ?? {})) if (!out.some((x) => x.key === k)) out.push({ key: k, label: credentialLabel(k), secret: isSecretCredential(k) });
  return out;
}

/** An empty form from a template (a new provider). */
export function emptyForm(t: AsrTemplate | undefined): AsrForm {
  return {
    providerId: "",
    name: "",
    vendor: t?.vendor ?? DEFAULT_VENDOR,
    enabled: true,
    setActive: false,
    modes: modeSwitches(t?.supported_modes ?? []),
    endpoints: templateEndpoints(t),
    auth: {},
    params: templateParams(t),
    headers: "{}",
  };
}

/** A stored provider's form: the template's defaults overlaid with what the provider holds. */
export function formOfProvider(p: AsrProvider, t: AsrTemplate | undefined, activeId: string): AsrForm {
  const endpoints = templateEndpoints(t);
  for (const [k, v] of Object.entries(p.endpoints ?? {})) if (isMode(k) && v) endpoints[k] = v;
  return {
    providerId: p.id,
    name: p.name,
    vendor: p.vendor,
    enabled: p.enabled,
    setActive: p.id === activeId,
    modes: modeSwitches(p.supported_modes ?? []),
    endpoints,
    auth: {},
    params: Object.keys(p.params ?? {}).length > 0 ? indented(p.params) : templateParams(t),
    headers: indented(p.headers ?? {}),
  };
}

/** Another vendor: modes, endpoints, credentials and parameters come from its template. */
export function switchVendor(f: AsrForm, t: AsrTemplate | undefined): AsrForm {
  const fresh = emptyForm(t);
  return { ...fresh, providerId: f.providerId, name: f.name, enabled: f.enabled, setActive: f.setActive, headers: f.headers };
}

type Checked<T> = { ok: true; value: T } | { ok: false; error: string };

/** The text values of a JSON object text with non-empty trimmed keys and values; empty text is {}. */
export function readTextMap(text: string, what: string): Checked<Record<string, string>> {
  if (!text.trim()) return { ok: true, value: {} };
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch (e) {
    return { ok: false, error: `${what} 不是合法 JSON：${e instanceof Error ? e.message : String(e)}` };
  }
  if (v === null || typeof v !== "object" || Array.isArray(v)) return { ok: false, error: `${what} 必须是 JSON 对象` };
  const out: Record<string, string> = {};
  for (const [k, val] of Object.entries(v as Record<string, unknown>)) {
    if (typeof val !== "string") continue;
    if (k.trim() && val.trim()) out[k.trim()] = val.trim();
  }
  return { ok: true, value: out };
}

export const PARAMS_LABEL = "高级参数（params）";
export const HEADERS_LABEL = "自定义请求头（headers）";

/**
 * The upsert body, or why the form may not be sent. Only typed credentials go: a field left empty
 * keeps the stored value on the back end, and the listing's mask is never sent as a credential.
 * Credential headers listed as the mask go back as the mask, which the back end puts the stored
 * value in place of; a header line deleted from the text removes that header.
 */
export function asrUpsertBody(f: AsrForm): { ok: true; req: ArgsOf<"upsert_asr_provider_cmd">["req"] } | { ok: false; error: string } {
  const name = f.name.trim();
  if (!name) return { ok: false, error: "ASR 供应商名称不能为空" };
  const modes = ASR_MODES.map((m) => m.id).filter((m) => f.modes[m]);
  if (modes.length === 0) return { ok: false, error: "请至少启用一个 ASR 模式" };
  const params = readTextMap(f.params, PARAMS_LABEL);
  if (!params.ok) return params;
  const headers = readTextMap(f.headers, HEADERS_LABEL);
  if (!headers.ok) return headers;
  const endpoints: Record<string, string> = {};
  for (const m of ASR_MODES) {
    const v = (f.endpoints[m.id] ?? "").trim();
    if (v) endpoints[m.id] = v;
  }
  const auth: Record<string, string> = {};
  for (const [k, v] of Object.entries(f.auth)) {
    const key = k.trim();
    const value = v.trim();
    if (key && value && value !== ASR_AUTH_MASK) auth[key] = value;
  }
  return {
    ok: true,
    req: {
      provider_id: f.providerId.trim(),
      name,
      vendor: f.vendor,
      enabled: f.enabled,
      set_active: f.setActive,
      supported_modes: modes,
      endpoints,
      auth,
      params: params.value,
      headers: headers.value,
    },
  };
}

/** The first mode a provider supports (realtime when it lists none). */
export const firstMode = (p: Pick<AsrProvider, "supported_modes"> | undefined): string => p?.supported_modes?.[0] ?? "realtime";

/** The detail line of a configuration check: missing fields and warnings, joined by "；". */
export function validationDetail(v: AsrValidation): string {
  const parts: string[] = [];
  if (v.missing_fields?.length) parts.push(`缺少认证字段：${v.missing_fields.join(", ")}`);
  for (const w of v.warnings ?? []) parts.push(w);
  return parts.join("；");
}
