// The mark of a session that a relayed Feishu or DingTalk sender off the owner's list wrote in.

/** The mark the list and the view show on a session an unlisted relay sender wrote in. */
export function unlistedSenderLabel(info: { unlisted_sender?: unknown; source_platform?: unknown } | null | undefined): string | null {
  if (!info || info.unlisted_sender !== true) return null;
  const platform = typeof info.source_platform === "string" ? info.source_platform.trim().toLowerCase() : "";
  if (platform === "feishu") return "来自未授权的飞书用户";
  if (platform === "dingtalk") return "来自未授权的钉钉用户";
  return "来自未授权的飞书/钉钉用户";
}
