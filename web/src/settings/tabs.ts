// The settings tabs, in their groups, and the lookup from any id, route value or alias to a tab.

export interface SettingsTab {
  id: string;
  route: string;
  label: string;
  description: string;
  aliases: readonly string[];
}

export interface SettingsGroup {
  title: string;
  tabs: readonly SettingsTab[];
}

const tab = (id: string, route: string, label: string, description: string, aliases: string[]): SettingsTab => ({
  id,
  route,
  label,
  description,
  aliases,
});

export const SETTINGS_GROUPS: readonly SettingsGroup[] = [
  {
    title: "聊天对象",
    tabs: [tab("characters", "characters", "聊天对象", "管理不同的聊天角色", ["character", "chat-target", "chat-characters", "roles-character"])],
  },
  {
    title: "模型与执行",
    tabs: [
      tab("roles", "models", "模型角色", "绑定 General / Fast / Pro", ["roles", "model-role", "model-roles"]),
      tab("providers", "providers", "模型供应商", "新增、测试与维护供应商", ["provider", "model-provider", "model-providers"]),
      tab("config", "config", "通用配置", "审批策略、执行预算与人格", ["general", "general-config", "policy", "strategy", "execution-policy"]),
    ],
  },
  {
    title: "渠道与语音",
    tabs: [
      tab("remote", "remote", "远程对话接入", "接入飞书/钉钉等远程渠道", ["relay", "remote-chat", "channel-relay"]),
      tab("plugins", "plugins", "插件中心", "管理插件能力与开关", ["plugin", "extensions"]),
      tab("tts", "tts", "语音播报", "配置 TTS 服务与试播", ["speech", "voice", "voice-output", "speech-output"]),
      tab("asr", "asr", "语音输入", "配置 ASR 引擎与测试", ["stt", "voice-input", "speech-input"]),
    ],
  },
  {
    title: "自动化编排",
    tabs: [
      tab("pets", "pets", "宠物系统", "定义可复用的子 Agent", ["pet", "pet-agents", "pet-agent"]),
      tab("scheduled_tasks", "scheduled-tasks", "定时任务", "按计划自动触发任务", ["scheduled_tasks", "schedule", "cron", "automation", "automations"]),
    ],
  },
  {
    title: "安全与权限",
    tabs: [
      tab("network", "network", "网络代理", "统一代理策略与生效范围", ["proxy", "network-proxy"]),
      tab("file_access", "file-access", "文件权限", "目录授权、保护与历史记录", ["file_access", "files", "file-permission", "files-permission"]),
      tab("screenshot_permission", "screenshot-permission", "截图权限", "屏幕录制授权与重启提示", [
        "screenshot_permission",
        "screen-recording",
        "screen-capture",
        "capture-permission",
      ]),
    ],
  },
  {
    title: "数据与系统",
    tabs: [
      tab("memory_context", "memory", "记忆与上下文", "记忆策略、对话摘要与结构化记忆管理", ["memory", "memories", "context", "summarization", "memory_context"]),
      tab("favorites", "favorites", "收藏夹", "查看收藏的消息，按聊天对象分组", ["favorite", "bookmark", "bookmarks", "starred"]),
      tab("token_stats", "token-stats", "用量统计", "查看 token 消耗与费用估算", ["token_stats", "usage", "usage-stats", "stats", "cost"]),
      tab("tasks", "tasks", "任务管理", "查看与管理全部会话任务", ["task", "sessions", "session-list", "task-history"]),
      tab("storage", "storage", "数据维护", "清理历史并执行重置", ["data", "maintenance", "data-maintenance", "reset"]),
      tab("debug_trace", "debug-trace", "调试追踪", "Agent 调用链路追踪与日志回放", ["debug", "trace", "debug-trace", "replay"]),
      tab("about", "about", "关于", "版本信息与法律入口", ["app-info", "info"]),
    ],
  },
];

export const SETTINGS_TABS: readonly SettingsTab[] = SETTINGS_GROUPS.flatMap((g) => g.tabs);
export const DEFAULT_SETTINGS_TAB = "roles";

const TAB_BY_NAME: ReadonlyMap<string, SettingsTab> = (() => {
  const map = new Map<string, SettingsTab>();
  for (const t of SETTINGS_TABS) {
    for (const name of [t.id, t.route, ...t.aliases]) {
      const key = name.trim().toLowerCase();
      if (!map.has(key)) map.set(key, t);
    }
  }
  return map;
})();

/** The tab a route value selects; unknown or absent values open the model roles tab. */
export function resolveSettingsTab(value: string | null | undefined): SettingsTab {
  const found = value ? TAB_BY_NAME.get(value.trim().toLowerCase()) : undefined;
  return found ?? TAB_BY_NAME.get(DEFAULT_SETTINGS_TAB)!;
}

/** The address parameters after selecting `tab`, from the current ones. */
export function paramsForTab(current: URLSearchParams, tab: SettingsTab): URLSearchParams {
  const next = new URLSearchParams(current);
  next.set("tab", tab.route);
  next.delete("section");
  if (tab.id !== "roles") next.delete("focus");
  if (tab.id !== "config") next.delete("sub");
  else if (!next.get("sub")) next.set("sub", "approval");
  return next;
}

/** The lower-case terms of a search query, split at blanks. */
export function searchTerms(query: string): string[] {
  return query.toLowerCase().split(/\s+/).filter(Boolean);
}

/**
 * The groups a search shows: a group whose title holds every term whole, otherwise only its tabs
 * whose id, route value, label, description and aliases together hold every term; groups left
 * without tabs are dropped. An empty query shows everything.
 */
export function searchSettings(query: string): SettingsGroup[] {
  const terms = searchTerms(query);
  if (terms.length === 0) return [...SETTINGS_GROUPS];
  const out: SettingsGroup[] = [];
  for (const group of SETTINGS_GROUPS) {
    const title = group.title.toLowerCase();
    if (terms.every((t) => title.includes(t))) {
      out.push(group);
      continue;
    }
    const tabs = group.tabs.filter((t) => {
      const hay = [t.id, t.route, t.label, t.description, ...t.aliases].join(" ").toLowerCase();
      return terms.every((term) => hay.includes(term));
    });
    if (tabs.length > 0) out.push({ title: group.title, tabs });
  }
  return out;
}

/** Which shared data each tab needs when it opens. */
export const TAB_NEEDS: Readonly<Record<string, readonly import("./store").SharedKey[]>> = {
  characters: ["providers"],
  roles: ["providers", "roles"],
  providers: ["providers"],
  config: ["config", "presets"],
  tts: ["tts"],
  pets: ["config", "providers"],
  network: ["config"],
  file_access: ["policy"],
  memory_context: ["config", "memoryEntries"],
  scheduled_tasks: ["scheduledTasks"],
  storage: ["info"],
  debug_trace: ["config"],
};
