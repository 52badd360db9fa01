// The file access tab: the folder policy of the agent. Every change command answers with the new
// policy, which replaces the one shown.
import { useState } from "react";
import { openDialog } from "../../bridge/api";
import type { ApiResponse } from "../../bridge/ipc";
import { useNotify, useSettingsStore, useShared } from "../store";
import {
  addDefaultAllowedRoot,
  addProtectedRoot,
  clearRuntimeAllowedRoots,
  readRoots,
  removeDefaultAllowedRoot,
  removeProtectedRoot,
  setAllowAllDirectories,
  type FileAccessPolicy,
  type FileRootItem,
} from "./api";
import { rootPathProblem } from "./forms";

const UPDATE_FAILED = "文件权限更新失败，请稍后再试";

export default function FileAccessSection() {
  const store = useSettingsStore();
  const notify = useNotify();
  const item = useShared<FileAccessPolicy>("policy");
  const policy = item.data;
  const [busy, setBusy] = useState(false);

  /** Runs one change; true when it succeeded. */
  const change = async (send: () => Promise<ApiResponse<FileAccessPolicy>>, success: string): Promise<boolean> => {
    setBusy(true);
    const r = await send();
    setBusy(false);
    if (!r.ok) {
      notify("error", r.error || UPDATE_FAILED);
      return false;
    }
    // The change replies carry the policy alone; whether commands are confined stays as read.
    if (r.data) store.setItem("policy", { ...r.data, commands_confined: r.data.commands_confined ?? policy?.commands_confined });
    notify("success", success);
    return true;
  };

  return (
    <div className="file-access-section">
      <div className="section-toolbar">
        <p className="section-description">统一管理目录访问策略：受保护目录优先级最高，其次全盘授权，再次默认授权目录；其余目录在运行时需手动确认。</p>
        <button type="button" className="btn" disabled={item.loading} onClick={() => void store.reload("policy")}>
          刷新
        </button>
      </div>
      <ol className="access-order">
        <li>受保护目录（最高优先级，始终拒绝）</li>
        <li>全盘授权（开启后可访问任意目录）</li>
        <li>默认授权目录 + 历史授权目录</li>
        <li>未命中以上规则时，运行时弹出人工确认</li>
      </ol>
      {policy?.commands_confined !== undefined && (
        <p className="settings-field-hint" role="status">
          {policy.commands_confined
            ? "命令隔离：已启用，Agent 运行的命令看不到受保护目录、设置文件和密钥"
            : "命令隔离不可用：Agent 运行的每条命令都需逐条审批"}
        </p>
      )}
      <div className="settings-card">
        <h3>全盘授权</h3>
        <p className="muted">是否允许访问磁盘上的所有目录</p>
        <select
          aria-label="全盘授权"
          disabled={busy || !policy}
          value={policy?.allow_all_directories ? "on" : "off"}
          onChange={(e) => {
            const enabled = e.target.value === "on";
            void change(() => setAllowAllDirectories(enabled), enabled ? "已开启全盘授权（受保护目录仍会优先拒绝）" : "已关闭全盘授权");
          }}
        >
          <option value="on">开启（受保护目录仍拒绝）</option>
          <option value="off">关闭（推荐）</option>
        </select>
        <p className="settings-field-hint">开启后，除受保护目录外默认放行；关闭后仅允许默认目录、历史授权目录及运行时手动授权目录。</p>
      </div>
      <RootList
        title="默认授权目录"
        empty="暂无默认授权目录"
        roots={readRoots(policy?.default_allowed_roots)}
        busy={busy}
        removeLabel="移除默认授权目录"
        onAdd={(path) => change(() => addDefaultAllowedRoot(path), "已添加默认授权目录")}
        onRemove={(path) => void change(() => removeDefaultAllowedRoot(path), "已移除默认授权目录")}
      />
      <div className="settings-card">
        <div className="card-head">
          <h3>历史授权目录（运行时确认后自动记录）</h3>
          <button type="button" className="btn" disabled={busy} onClick={() => void change(clearRuntimeAllowedRoots, "已清空历史授权目录")}>
            清空历史
          </button>
        </div>
        <p className="settings-field-hint">根目录、系统顶层目录（如 /etc、/usr、/tmp）和用户主目录不会记录为历史授权，其中的调用每次都需确认。</p>
        {readRoots(policy?.runtime_allowed_roots).length === 0 ? (
          <div className="muted">暂无历史授权目录</div>
        ) : (
          readRoots(policy?.runtime_allowed_roots).map((r) => (
            <div key={r.path} className="list-row root-row">
              <RootLabel root={r} />
            </div>
          ))
        )}
      </div>
      <RootList
        title="受保护目录（始终拒绝）"
        empty="暂无受保护目录"
        roots={readRoots(policy?.protected_roots)}
        busy={busy}
        removeLabel="移除受保护目录"
        onAdd={(path) => change(() => addProtectedRoot(path), "已添加受保护目录")}
        onRemove={(path) => void change(() => removeProtectedRoot(path), "已移除受保护目录")}
      />
    </div>
  );
}

function RootList({
  title,
  empty,
  roots,
  busy,
  removeLabel,
  onAdd,
  onRemove,
}: {
  title: string;
  empty: string;
  roots: FileRootItem[];
  busy: boolean;
  removeLabel: string;
  onAdd: (path: string) => Promise<boolean>;
  onRemove: (path: string) => void;
}) {
  const notify = useNotify();
  const [path, setPath] = useState("");

  const pick = async () => {
    const r = await openDialog({ directory: true, multiple: false, title: "选择目录" });
    const chosen = Array.isArray(r.data) ? r.data[0] : r.data;
    if (r.ok && typeof chosen === "string" && chosen) setPath(chosen);
  };

  const add = async () => {
    const problem = rootPathProblem(path);
    if (problem) {
      notify("error", problem);
      return;
    }
    if (await onAdd(path.trim())) setPath("");
  };

  return (
    <div className="settings-card">
      <h3>{title}</h3>
      <div className="inline-form">
        <input
          aria-label={`${title}路径`}
          value={path}
          disabled={busy}
          onChange={(e) => setPath(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.nativeEvent.isComposing) {
              e.preventDefault();
              void add();
            }
          }}
        />
        <button type="button" className="btn" disabled={busy} onClick={() => void pick()}>
          选择目录
        </button>
        <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void add()}>
          添加
        </button>
      </div>
      {roots.length === 0 ? (
        <div className="muted">{empty}</div>
      ) : (
        roots.map((r) => (
          <div key={r.path} className="list-row root-row">
            <RootLabel root={r} />
            <button type="button" className="btn" aria-label={`${removeLabel} ${r.path}`} disabled={busy} onClick={() => onRemove(r.path)}>
              {removeLabel}
            </button>
          </div>
        ))
      )}
    </div>
  );
}

function RootLabel({ root }: { root: FileRootItem }) {
  return (
    <span className="root-label" title={root.path}>
      <strong className="root-name">{root.name}</strong>
      <code className="root-path">{root.path}</code>
    </span>
  );
}
