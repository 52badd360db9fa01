// Pure pieces of the remote relay tab: platforms and their texts, the onboarding body and its
// checks, the sender allow-list text, and the log list (identity, merge, the 500-entry cap).
import { formatDateTime } from "../../shared/format";
import type { OnboardAnswer, RemoteRelayLogItem, RemoteRelayLogsPage, RemoteRelayStatus, StoredRelayConfig } from "../../bridge/command_types";

export type Platform = "feishu" | "dingtalk";

// The tab reads every field defensively (an answer of an older back end may lack one).
export type OnboardResult = OnboardAnswer;
export type LogItem = RemoteRelayLogItem;
export type LogPage = RemoteRelayLogsPage;
export type RelayState = Partial<RemoteRelayStatus>;
export type RelayConfig = Partial<StoredRelayConfig>;

export const LOG_PAGE = 40;
export const LOG_CAP = 500;

export const PLATFORM = {
  feishu: {
    label: "飞书",
    channel: "飞书 WebSocket",
    bases: [
      ["https://open.feishu.cn", "飞书中国站"],
      ["https://open.larksuite.com", "Lark 国际站"],
    ] as [string, string][],
    idMissing: "请先填写飞书 App ID",
    secretMissing: "请填写 App Secret（首次接入必须填写）",
    progress: "正在申请 WebSocket 地址并做握手探测，小猫稍后回报...",
    failed: "飞书接入失败，请检查 App ID / App Secret 是否正确",
    configFailed: "飞书接入配置读取失败，请检查本地配置链路",
    notConfigured: "请先完成飞书 WebSocket 接入，小猫才能开始远程代班",
    idLabel: "App ID",
    secretLabel: "App Secret",
  },
  dingtalk: {
    label: "钉钉",
    channel: "钉钉 Stream",
    bases: [["https://api.dingtalk.com", "钉钉默认地址"]] as [string, string][],
    idMissing: "请先填写钉钉 AppKey（Client ID）",
    secretMissing: "请填写 AppSecret（Client Secret，首次接入必须填写）",
    progress: "正在申请 Stream 地址并做握手探测，小猫稍后回报...",
    failed: "钉钉接入失败，请检查 AppKey（Client ID）/ AppSecret（Client Secret）是否正确",
    configFailed: "钉钉接入配置读取失败，请检查本地配置链路",
    notConfigured: "请先完成钉钉 Stream 接入，小猫才能开始远程代班",
    idLabel: "AppKey（Client ID）",
    secretLabel: "AppSecret（Client Secret）",
  },
} as const;

export const CUSTOM_BASE = "custom";

export interface RelayForm {
  base: string;
  customBase: string;
  appId: string;
  appSecret: string;
  allowedText: string;
}

export const emptyForm = (p: Platform): RelayForm => ({ base: PLATFORM[p].bases[0][0], customBase: "", appId: "", appSecret: "", allowedText: "" });

/** Sender ids, one a line: trimmed, empty and repeated lines dropped. */
export function senderIdsFromText(text: string): string[] {
  const out: string[] = [];
  for (const line of text.split(/\r?\n/)) {
    const id = line.trim();
    if (id && !out.includes(id)) out.push(id);
  }
  return out;
}

export function formFromConfig(p: Platform, c: RelayConfig, before: RelayForm): RelayForm {
  const url = (c.open_base_url ?? "").trim();
  const known = PLATFORM[p].bases.some(([u]) => u === url);
  return {
    base: !url ? before.base : known ? url : CUSTOM_BASE,
    customBase: url && !known ? url : before.customBase,
    appId: c.app_id ?? "",
    appSecret: "",
    allowedText: (c.allowed_sender_ids ?? []).join("\n"),
  };
}

/** The onboarding body, or the reason it may not be sent. */
export function onboardBody(p: Platform, f: RelayForm, opts: { running: boolean; hasSecret: boolean }): { ok: true; req: Record<string, unknown> } | { ok: false; error: string } {
  const t = PLATFORM[p];
  if (opts.running) return { ok: false, error: `请先停止${t.label}远程处理，再更新接入配置` };
  const appId = f.appId.trim();
  if (!appId) return { ok: false, error: t.idMissing };
  const secret = f.appSecret.trim();
  if (!secret && !opts.hasSecret) return { ok: false, error: t.secretMissing };
  const base = f.base === CUSTOM_BASE ? f.customBase.trim() : f.base.trim();
  if (f.base === CUSTOM_BASE && !base) return { ok: false, error: `请输入自定义${t.label}开放域名` };
  return {
    ok: true,
    req: {
      app_id: appId,
      ...(secret ? { app_secret: secret } : {}),
      ...(base ? { open_base_url: base } : {}),
      relay_mode: "agent",
      allowed_sender_ids: senderIdsFromText(f.allowedText),
    },
  };
}

export const logIdentity = (e: LogItem) =>
  [e.platform === "dingtalk" ? "dingtalk" : "feishu", e.direction ?? "", e.chat_id ?? "", e.message_id ?? "", e.event_id ?? "", e.timestamp ?? "", e.preview ?? "", e.status || "ok"].join("|");

/** `incoming` before or after `have` (a poll prepends, a page appends), known entries skipped, at most 500 kept. */
export function mergeLogs(have: readonly LogItem[], incoming: readonly LogItem[], where: "front" | "back"): LogItem[] {
  const seen = new Set(have.map(logIdentity));
  const fresh: LogItem[] = [];
  for (const e of incoming) {
    const id = logIdentity(e);
    if (seen.has(id)) continue;
    seen.add(id);
    fresh.push(e);
  }
  const all = where === "front" ? [...fresh, ...have] : [...have, ...fresh];
  return all.slice(0, LOG_CAP);
}

export function directionLabel(d: string | null | undefined): string {
  return d === "incoming" ? "入站" : d === "outgoing" ? "出站" : d === "error" ? "错误" : "系统";
}

// What the relay writes in a log entry's status, as the log shows it.
const LOG_STATUS_LABELS: Readonly<Record<string, string>> = {
  ok: "正常",
  received: "已接收",
  replied: "已回复",
  replied_after_retry: "重试后已回复",
  reply_failed: "回复失败",
  reply_failed_pending: "回复失败，待重试",
  reply_pending_recovery: "回复待恢复",
  pending_reply_retrying: "正在重试回复",
  pending_reply_delivery_failed: "补发回复失败",
  ack_deferred_retry: "确认延后重试",
  ack_deferred_retry_pending: "确认待重试",
  local_process_failed: "本地处理失败",
  ignored: "已忽略",
  ignored_duplicate: "重复消息已忽略",
  connected: "已连接",
  disconnected: "已断开",
  reconnecting: "正在重连",
  started: "已启动",
  stopped: "已停止",
  config_updated: "配置已更新",
  mode_adjusted: "模式已调整",
  context_restored: "上下文已恢复",
  error: "错误",
  stopping: "正在停止",
};

/** A log entry's status tag; an unknown status is shown as the relay wrote it. */
export function logStatusLabel(status: string | null | undefined): string {
  const key = (status ?? "").trim() || "ok";
  return LOG_STATUS_LABELS[key] ?? key;
}

// The relay writes its mode and approval settings into log texts by their stored names; the log
// shows them by the names the settings use.
const RELAY_TEXT_TERMS: readonly [RegExp, string][] = [
  [/模式：agent\b/g, "模式：代理工作模式"],
  [/模式：chat\b/g, "模式：对话模式"],
  [/\bagent 工具循环/g, "代理工具循环"],
  [/\bchat 模式/g, "对话模式"],
  [/\bagent 模式/g, "代理工作模式"],
  [/\bauto_all\b/g, "“全部自动通过”"],
  [/\bauto_read\b/g, "“只读操作自动通过”"],
];

/** A log entry's or a state's text with the relay's stored names replaced by the shown ones. */
export function relayText(text: string | null | undefined): string {
  let out = text ?? "";
  for (const [pattern, shown] of RELAY_TEXT_TERMS) out = out.replace(pattern, shown);
  return out;
}

export function modeLabel(m: string | null | undefined): string {
  return m === "agent" ? "代理工作模式（本地工具可调度）" : m === "chat" ? "对话模式（工具关闭）" : m || "--";
}

export function startNotice(p: Platform, s: RelayState): string {
  const { label, channel } = PLATFORM[p];
  const reason = s.relay_mode === "chat" && s.relay_mode_reason ? relayText(s.relay_mode_reason) : "";
  if (s.start_result === "already_running") {
    if (reason) return `远程处理已在运行，当前按对话模式处理：${reason}`;
    if (s.connected) return `远程处理已经在运行，已同步${channel}当前状态`;
    return `远程处理已经在运行，正在和${label}保持链路连接...`;
  }
  if (reason) return `远程处理已启动，当前按对话模式运行：${reason}`;
  if (s.connected) return `远程处理已启动，已连上${channel}；新消息会回到本地由维萨洛继续处理`;
  return `远程处理已启动，正在和${label}建立长连接...`;
}

export type DirectionFilter = "all" | "incoming" | "outgoing" | "error" | "system";
export const directionOf = (e: LogItem): Exclude<DirectionFilter, "all"> =>
  e.direction === "incoming" || e.direction === "outgoing" || e.direction === "error" ? e.direction : "system";

/** Entries per direction, and per platform, of the loaded log. */
export function logCounts(items: readonly LogItem[]): Record<string, number> {
  const out: Record<string, number> = { all: items.length, incoming: 0, outgoing: 0, error: 0, system: 0, feishu: 0, dingtalk: 0 };
  for (const e of items) {
    out[directionOf(e)]++;
    out[e.platform === "dingtalk" ? "dingtalk" : "feishu"]++;
  }
  return out;
}

/** A log entry's time as a 24-hour local date and time; "—" when it is missing or unreadable. */
export function logTime(ts: string | null | undefined): string {
  return formatDateTime(ts, "—");
}

/** Which platform's entries the log list asks for; the list starts on the platform chosen above. */
export type LogPlatformFilter = "all" | Platform;
export const LOG_PLATFORM_FILTERS: [LogPlatformFilter, string][] = [
  ["all", "全部渠道"],
  ["feishu", "仅飞书"],
  ["dingtalk", "仅钉钉"],
];
/** The `platform` key of a list request: left out for every platform. */
export const logPlatformArg = (f: LogPlatformFilter): Platform | undefined => (f === "all" ? undefined : f);

// Long logs are windowed: a fixed-height scroll box above 116 entries, and only the rows near the
// view rendered (by an estimated row height, with spacers for the rest) above 140.
export const LOG_WINDOW_FROM = 116;
export const LOG_SLICE_FROM = 140;
export const LOG_ROW_PX = 124;
export const LOG_OVERSCAN = 8;

export interface LogWindow {
  windowed: boolean;
  start: number;
  end: number;
  above: number;
  below: number;
}

/** The rows to render of `count` entries scrolled to `top` in a box `height` pixels high. */
export function logWindow(count: number, top: number, height: number): LogWindow {
  const windowed = count > LOG_WINDOW_FROM;
  if (count <= LOG_SLICE_FROM) return { windowed, start: 0, end: count, above: 0, below: 0 };
  const start = Math.min(count, Math.max(0, Math.floor(Math.max(0, top) / LOG_ROW_PX) - LOG_OVERSCAN));
  const end = Math.max(start, Math.min(count, Math.ceil((Math.max(0, top) + Math.max(0, height)) / LOG_ROW_PX) + LOG_OVERSCAN));
  return { windowed, start, end, above: start * LOG_ROW_PX, below: (count - end) * LOG_ROW_PX };
}

/** Done marks of the guide's three steps: credentials, connection, ready to start. */
export function guideMarks(f: RelayForm, c: RelayConfig | null, s: RelayState | null): [boolean, boolean, boolean] {
  const credentials = Boolean(f.appId.trim() && (f.appSecret.trim() || c?.has_app_secret));
  const connected = Boolean(s?.connected || c?.configured);
  return [credentials, connected, Boolean(c?.configured)];
}

export const FEISHU_CHINA = "https://open.feishu.cn";
export const FEISHU_INTL = "https://open.larksuite.com";

/** The other Feishu site: China ⇄ international (a custom domain goes to the China site). */
export const otherFeishuBase = (base: string): string => (base === FEISHU_CHINA ? FEISHU_INTL : FEISHU_CHINA);

export interface GuideText {
  steps: [string, string, string];
  links: [string, string][];
  event: string;
}

export const GUIDE: Record<Platform, GuideText> = {
  feishu: {
    steps: ["在飞书开放平台创建企业自建应用，填入 App ID 与 App Secret", "校验并接入：申请 WebSocket 地址并完成握手探测", "接入完成后启动远程处理"],
    links: [
      ["长连接接收事件", "https://open.feishu.cn/document/server-docs/event-subscription-guide/event-subscription-configure-/request-url-configuration-case"],
      ["获取 tenant_access_token", "https://open.feishu.cn/document/server-docs/authentication-management/access-token/tenant_access_token_internal"],
      ["回复消息接口", "https://open.feishu.cn/document/server-docs/im-v1/message/reply"],
    ],
    event: "im.message.receive_v1",
  },
  dingtalk: {
    steps: ["在钉钉开放平台创建应用并开启机器人，填入 AppKey 与 AppSecret", "校验并接入：申请 Stream 地址并完成握手探测", "接入完成后启动远程处理"],
    links: [
      ["Stream 模式接入", "https://open.dingtalk.com/document/orgapp/robot-receive-message"],
      ["获取 accessToken", "https://open.dingtalk.com/document/orgapp/obtain-the-access_token-of-an-internal-app"],
      ["机器人回复消息接口", "https://open.dingtalk.com/document/orgapp/robot-reply-and-send-messages"],
    ],
    event: "/v1.0/im/bot/messages/get",
  },
};
