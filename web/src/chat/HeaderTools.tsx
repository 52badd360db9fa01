// The two header tools of the chat view: the working folder menu ("路径") and the context
// statistics with compression ("上下文").
import { useEffect, useState } from "react";
import type { AnswerOf } from "../bridge/ipc";
import { copyText } from "../shared/clipboard";
import { compressSessionContext, getGlobalConfig, getSessionContextInfo, getSessionDetail, getWorkingDirectory, openWorkingDirectory } from "./api";
import { isMacPlatform } from "../shared/context_menu";
import { useChatState, useController } from "./ChatContext";
import type { SessionDetail } from "./history";
import { isAbsolutePath } from "./Composer";
import { formatDateTime } from "../shared/format";

function managerName(): { label: string; manager: string } {
  if (isMacPlatform()) return { label: "在Finder打开", manager: "Finder" };
  if (/Win/i.test(navigator.platform || navigator.userAgent)) return { label: "在资源管理器打开", manager: "资源管理器" };
  return { label: "在文件管理器打开", manager: "文件管理器" };
}

export function usableFolder(path: string | null): boolean {
  return !!path && (isAbsolutePath(path) || path.replace(/\\/g, "/").startsWith("//"));
}

export function WorkingDirMenu({ onClose }: { onClose: () => void }) {
  const c = useController();
  const [path, setPath] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void getWorkingDirectory(c.viewKey()).then((r) => {
      if (!live) return;
      if (r.ok && typeof r.data === "string") setPath(r.data);
      else setError(r.error || "读取失败");
    });
    return () => {
      live = false;
    };
  }, [c]);
  const usable = usableFolder(path);
  const mac = isMacPlatform();
  const fm = managerName();
  const successText: Record<string, string> = {
    file_manager: `已尝试在 ${fm.manager} 中打开工作目录`,
    terminal: "已尝试使用终端打开工作目录",
    warp: "已尝试使用 Warp 打开工作目录",
    vscode: "已尝试使用 VS Code 打开工作目录",
    cursor: "已尝试使用 Cursor 打开工作目录",
  };
  const open = async (target: string) => {
    if (!usable || !path) return c.notify("当前工作目录不可用，暂时无法打开");
    const r = await openWorkingDirectory(path, target);
    c.notify(r.ok ? successText[target] : r.error ? `打开失败：${r.error}` : "打开失败，请稍后重试");
    onClose();
  };
  const copy = async () => {
    if (!path) return c.notify("当前没有可复制的工作目录路径");
    c.notify((await copyText(path)) ? "工作目录路径已复制" : "复制失败，请手动复制路径");
  };
  return (
    <div className="header-menu" role="menu">
      <div className="header-menu-path">{path ?? error ?? "…"}</div>
      <div className="header-menu-group">本地打开</div>
      <button type="button" disabled={!usable} onClick={() => void open("file_manager")}>
        {fm.label}
      </button>
      <button type="button" disabled={!usable} onClick={() => void open("terminal")}>
        在终端打开
      </button>
      {mac && (
        <button type="button" disabled={!usable} onClick={() => void open("warp")}>
          在 Warp 打开
        </button>
      )}
      <div className="header-menu-group">编辑器打开</div>
      <button type="button" disabled={!usable} onClick={() => void open("vscode")}>
        在 VS Code 打开
      </button>
      <button type="button" disabled={!usable} onClick={() => void open("cursor")}>
        在 Cursor 打开
      </button>
      <button type="button" onClick={() => void copy()}>
        复制路径
      </button>
    </div>
  );
}

type ContextInfo = AnswerOf<"get_session_context_info">;

export type UsageLevel = "normal" | "warning" | "alarm";

/** Warning above 80 % of the limit, alarm above the limit. */
export function usageLevel(used: number, limit: number): UsageLevel {
  if (limit <= 0) return "normal";
  const share = used / limit;
  if (share > 1) return "alarm";
  if (share > 0.8) return "warning";
  return "normal";
}

const zh = new Intl.NumberFormat("zh-CN");
const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function ContextPanel() {
  const c = useController();
  const state = useChatState();
  const entry = c.viewEntry();
  const sessionId = state.inView && entry.stored ? state.inView : null;
  const [info, setInfo] = useState<ContextInfo | null>(null);
  const [limit, setLimit] = useState(0);
  const [detail, setDetail] = useState<SessionDetail | null>(null);
  const [keep, setKeep] = useState(3);
  const [keepText, setKeepText] = useState("3");
  const [busy, setBusy] = useState(false);

  const load = async (rebuildHistory: boolean) => {
    const [i, g, d] = await Promise.all([
      sessionId ? getSessionContextInfo(sessionId) : Promise.resolve(null),
      getGlobalConfig(),
      sessionId ? getSessionDetail<SessionDetail>(sessionId) : Promise.resolve(null),
    ]);
    if (i?.ok) setInfo(i.data);
    if (g.ok) setLimit(n(g.data?.max_context_tokens));
    if (d?.ok) {
      setDetail(d.data);
      if (rebuildHistory && sessionId) c.replaceHistory(sessionId, d.data);
    }
  };

  useEffect(() => {
    void load(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId]);

  const viewTotals = entry.messages.reduce(
    (acc, m) => ({ p: acc.p + n(m.usagePromptTokens), c: acc.c + n(m.usageCompletionTokens) }),
    { p: 0, c: 0 },
  );
  const prompt = sessionId ? n(info?.total_prompt_tokens) : viewTotals.p;
  const completion = sessionId ? n(info?.total_completion_tokens) : viewTotals.c;
  const total = sessionId ? n(info?.total_tokens) || prompt + completion : prompt + completion;
  const cc = detail?.info?.context_compression ?? null;
  const compressed = !!info?.has_compression;
  const current = compressed ? total - n(cc?.total_compressed_prompt_tokens) - n(cc?.total_compressed_completion_tokens) : total;
  const level = usageLevel(current, limit);
  const messageCount = sessionId ? n(info?.message_count) : entry.messages.length - 1;
  const m = n(info?.compressed_up_to_message_index);

  const compress = async () => {
    if (!sessionId) return;
    setBusy(true);
    const r = await compressSessionContext(sessionId, keep);
    setBusy(false);
    if (!r.ok) return c.notify(r.error || "压缩失败");
    c.notify("上下文压缩完成");
    c.replaceHistory(sessionId, null);
    await load(true);
  };

  return (
    <div className="context-panel">
      <div>{`输入 ${zh.format(prompt)} · 输出 ${zh.format(completion)} · 合计 ${zh.format(total)}`}</div>
      {compressed && <div>{`当前上下文 ${zh.format(current)}`}</div>}
      <div>{`消息数 ${zh.format(messageCount)}`}</div>
      {limit > 0 && (
        <div className={`context-bar is-${level}`} data-level={level}>
          <div>{`上限 ${zh.format(limit)}`}</div>
          <div className="progress">
            <div className="progress-bar" style={{ width: `${Math.min(100, (current / limit) * 100)}%` }} />
          </div>
        </div>
      )}
      {compressed && (
        <div className="context-compression">
          <div>{`压缩前 ${zh.format(total)} · 压缩后 ${zh.format(current)} · 节省 ${zh.format(total - current)}（${total > 0 ? Math.round(((total - current) / total) * 100) : 0}%）`}</div>
          <div>{`已压缩：第 1 ~ ${m} 条`}</div>
          <div>{`未压缩：${messageCount > m ? `第 ${m + 1} ~ ${messageCount} 条 (${messageCount - m} 条)` : "无"}`}</div>
          <div>{`压缩时间 ${formatDateTime(info?.compressed_at, "")}`}</div>
          <details>
            <summary>摘要</summary>
            <div>{info?.compression_summary ?? cc?.summary ?? ""}</div>
          </details>
        </div>
      )}
      <label>
        保留最近对话轮数
        <input
          type="number"
          min={1}
          max={20}
          value={keepText}
          onChange={(e) => {
            setKeepText(e.target.value);
            const v = Number(e.target.value);
            if (Number.isInteger(v) && v >= 1 && v <= 20) setKeep(v);
          }}
          onBlur={() => setKeepText(String(keep))}
        />
      </label>
      <button type="button" className="btn" disabled={!sessionId || busy} onClick={() => void compress()}>
        压缩上下文
      </button>
    </div>
  );
}
