// The data maintenance tab: what the program keeps where, and the four one-click clean-ups, each
// behind a confirmation.
import { useState } from "react";
import { clearHistorySessions, resetAllConfig } from "../../bridge/api";
import type { ApiResponse } from "../../bridge/ipc";
import { clearMemoryData, clearModelConfigs } from "./api";
import { formatBytes } from "../../shared/format";
import { useNotify, useSettingsStore, useShared, type SharedKey } from "../store";
import { askConfirm } from "../ui";

interface VexaloInfo {
  vexalo_dir?: string;
  exists?: boolean;
  settings_configured?: boolean;
  sessions_count?: number;
  memory_count?: number;
  database?: { schema_version?: number; db_size_bytes?: number; app_events?: number; remote_chat_logs?: number } | null;
  logging?: { retention_days?: number; current_log_file?: string | null; current_error_log_file?: string | null } | null;
}

const ALL_SHARED: readonly SharedKey[] = ["providers", "roles", "tts", "config", "presets", "info", "policy", "memoryEntries", "scheduledTasks"];

interface Action {
  id: string;
  title: string;
  description: string;
  button: string;
  confirmTitle: string;
  confirmText: string;
  confirmLabel: string;
  run: () => Promise<ApiResponse<null>>;
  success: string;
  failure: string;
  reloads: readonly SharedKey[] | "all";
}

export const MAINTENANCE_ACTIONS: readonly Action[] = [
  {
    id: "clear_memory",
    title: "一键清空记忆",
    description: "删除本地记忆文件、结构化记忆与 soul 补充，并重建空白默认记忆文件。",
    button: "清空记忆",
    confirmTitle: "确认清空记忆",
    confirmText: "将删除 memory 与 soul 记忆内容。此操作不可撤销，是否继续？",
    confirmLabel: "确认清空",
    run: clearMemoryData,
    success: "记忆已清空",
    failure: "清空记忆失败",
    reloads: ["memoryEntries", "info"],
  },
  {
    id: "clear_sessions",
    title: "一键清空历史会话",
    description: "删除全部历史会话和任务记录，不会影响当前应用代码与文件。",
    button: "清空会话",
    confirmTitle: "确认清空历史会话",
    confirmText: "将删除全部历史会话与任务记录。此操作不可撤销，是否继续？",
    confirmLabel: "确认清空",
    run: clearHistorySessions,
    success: "历史会话已清空",
    failure: "清空历史会话失败",
    reloads: ["info"],
  },
  {
    id: "clear_model_configs",
    title: "一键清空模型与语音配置",
    description: "删除 LLM 供应商与角色绑定，以及 TTS / ASR 服务商配置。清空后需重新配置。",
    button: "清空模型+TTS/ASR",
    confirmTitle: "确认清空模型与语音配置",
    confirmText: "将删除 LLM、TTS、ASR 的配置。此操作不可撤销，是否继续？",
    confirmLabel: "确认清空",
    run: clearModelConfigs,
    success: "模型与语音配置已清空",
    failure: "清空模型与语音配置失败",
    reloads: ["providers", "roles", "tts"],
  },
  {
    id: "reset_all",
    title: "一键重置全部配置",
    description: "清空 ~/.vexalo/work 与 ~/.vexalo/settings 下全部本地历史、记忆与配置，恢复到首次安装状态。",
    button: "重置全部",
    confirmTitle: "确认重置全部配置",
    confirmText: "将清空所有本地历史、记忆和配置，并恢复为全新安装状态。此操作不可撤销，是否继续？",
    confirmLabel: "立即重置",
    run: resetAllConfig,
    success: "已重置全部配置，应用即将自动重启",
    failure: "重置全部配置失败",
    reloads: "all",
  },
];

export default function StorageSection() {
  const store = useSettingsStore();
  const notify = useNotify();
  const infoItem = useShared<VexaloInfo>("info");
  const info = infoItem.data;
  const [running, setRunning] = useState<string | null>(null);

  const runAction = async (action: Action) => {
    const yes = await askConfirm({ title: action.confirmTitle, text: action.confirmText, confirmLabel: action.confirmLabel });
    if (!yes) return;
    setRunning(action.id);
    const r = await action.run();
    setRunning(null);
    if (!r.ok) {
      notify("error", r.error || action.failure);
      return;
    }
    notify("success", action.success);
    if (action.reloads === "all") {
      // Every form starts over from what the back end holds now.
      for (const key of ALL_SHARED) {
        if (key === "info") void store.reload(key);
        else {
          const wasLoaded = store.item(key).loaded;
          store.forget(key);
          if (wasLoaded) void store.reload(key);
        }
      }
    } else {
      for (const key of action.reloads) void store.reload(key);
    }
  };

  const rows: [string, string][] = [];
  if (info) {
    rows.push(["数据目录", info.vexalo_dir ?? ""]);
    rows.push(["目录状态", info.exists ? "已创建" : "未创建"]);
    rows.push(["设置已配置", info.settings_configured ? "是" : "否"]);
    rows.push(["任务数", String(info.sessions_count ?? 0)]);
    rows.push(["结构化记忆数", String(info.memory_count ?? 0)]);
    const db = info.database;
    if (db) {
      if (db.schema_version !== undefined) rows.push(["数据库 schema", String(db.schema_version)]);
      if (db.db_size_bytes !== undefined) rows.push(["数据库大小", formatBytes(db.db_size_bytes)]);
      if (db.app_events !== undefined) rows.push(["应用事件数", String(db.app_events)]);
      if (db.remote_chat_logs !== undefined) rows.push(["远程对话日志数", String(db.remote_chat_logs)]);
    }
    const log = info.logging;
    if (log) {
      if (log.retention_days !== undefined) rows.push(["日志保留天数", String(log.retention_days)]);
      if (log.current_log_file) rows.push(["当前日志文件", log.current_log_file]);
      if (log.current_error_log_file) rows.push(["当前错误日志", log.current_error_log_file]);
    }
  }

  return (
    <div className="storage-section">
      <div className="settings-card">
        <h2 className="section-title">数据信息</h2>
        <p className="section-description">运行时数据存储在 ~/.vexalo/work，配置存储在 ~/.vexalo/settings</p>
        <dl className="info-rows">
          {rows.map(([label, value]) => (
            <div key={label} className="info-row">
              <dt>{label}</dt>
              <dd>{value}</dd>
            </div>
          ))}
        </dl>
      </div>
      <div className="settings-card">
        <h2 className="section-title">一键清理与重置</h2>
        {MAINTENANCE_ACTIONS.map((a) => (
          <div key={a.id} className="maintenance-action" data-action={a.id}>
            <div>
              <div className="maintenance-title">{a.title}</div>
              <div className="maintenance-description">{a.description}</div>
            </div>
            <button type="button" className="btn btn-danger" disabled={running !== null} onClick={() => void runAction(a)}>
              {running === a.id ? "处理中..." : a.button}
            </button>
          </div>
        ))}
      </div>
    </div>
  );
}
