// Answers of the page opened in an ordinary browser (no desktop shell), for design work. Apart from
// the few commands below every command answers `ok` false with the desktop-only notice, and nothing
// leaves the page.
import type { ApiResponse } from "./ipc";
import { PREVIEW_PLUGIN_CATALOG, type PluginListItem } from "./preview_plugins";
import { STORAGE_KEYS } from "../page_state/storage";

export const DESKTOP_ONLY_TEXT = "该功能仅在桌面应用中可用，请在维萨洛工作台桌面端中使用";

export const PREVIEW_WORKING_DIRECTORY = "浏览器预览模式（无固定工作目录）";
export const PREVIEW_MODEL = "web-preview";
export const PREVIEW_REPLY =
  "你好！这里是浏览器预览模式，我不会真正调用模型，也不会读写本地文件。\n\n" +
  "在维萨洛工作台桌面端中，这里会显示模型的真实回复、工具调用与执行结果。";
const TYPE_INTERVAL_MS = 30;

type Handler = (payload: unknown) => void;
const listeners = new Map<string, Set<Handler>>();

export function previewListen(event: string, handler: Handler): () => void {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  set.add(handler);
  return () => {
    listeners.get(event)?.delete(handler);
  };
}

function emit(event: string, payload: unknown): void {
  for (const handler of [...(listeners.get(event) ?? [])]) {
    try {
      handler(payload);
    } catch {
      // One faulty listener must not stop the others.
    }
  }
}

const ok = <T>(data: T | null = null): ApiResponse<T> => ({ ok: true, data, error: null });
const fail = <T>(error: string): ApiResponse<T> => ({ ok: false, data: null, error });

// ---- plugins: the built-in catalogue, with the installed ids in local storage ----

function installedPluginIds(): string[] {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(STORAGE_KEYS.previewInstalledPlugins) ?? "[]");
    return Array.isArray(parsed) ? parsed.filter((v): v is string => typeof v === "string") : [];
  } catch {
    return [];
  }
}

function storeInstalledPluginIds(ids: string[]): void {
  if (ids.length === 0) localStorage.removeItem(STORAGE_KEYS.previewInstalledPlugins);
  else localStorage.setItem(STORAGE_KEYS.previewInstalledPlugins, JSON.stringify(ids));
}

function listPlugins(): PluginListItem[] {
  const installed = new Set(installedPluginIds());
  return PREVIEW_PLUGIN_CATALOG.map((item) => ({ ...item, tags: [...item.tags], installed: installed.has(item.id) }));
}

function changePlugin(args: Record<string, unknown> | undefined, install: boolean): ApiResponse<null> {
  const id = typeof args?.pluginId === "string" ? args.pluginId.trim() : "";
  if (!id) return fail("插件 ID 不能为空");
  if (!PREVIEW_PLUGIN_CATALOG.some((p) => p.id === id)) return fail(`插件不存在: ${id}`);
  const ids = installedPluginIds().filter((v) => v !== id);
  if (install) ids.push(id);
  storeInstalledPluginIds(ids);
  return ok(null);
}

// ---- chat: a canned reply typed out a few characters at a time ----

interface PreviewTurn {
  timer: ReturnType<typeof setTimeout> | undefined;
  finish: (cancelled: boolean) => void;
}
const turns = new Map<string, PreviewTurn>();

function chatTurn(args: Record<string, unknown> | undefined): Promise<ApiResponse<unknown>> {
  const req = (args?.req ?? {}) as Record<string, unknown>;
  const requestId = typeof req.request_id === "string" ? req.request_id : "";
  const sessionId = typeof req.session_id === "string" ? req.session_id : null;
  return new Promise((resolve) => {
    let sent = 0;
    const turn: PreviewTurn = {
      timer: undefined,
      finish(cancelled) {
        if (turn.timer !== undefined) clearTimeout(turn.timer);
        turns.delete(requestId);
        const reply = PREVIEW_REPLY.slice(0, sent);
        if (!cancelled) emit("chat-stream-done", { request_id: requestId });
        resolve(ok({ reply, model: PREVIEW_MODEL, session_id: sessionId, cancelled }));
      },
    };
    turns.set(requestId, turn);
    const step = () => {
      const size = 2 + Math.floor(Math.random() * 3);
      const chunk = PREVIEW_REPLY.slice(sent, sent + size);
      sent += chunk.length;
      emit("chat-stream-chunk", { request_id: requestId, chunk });
      if (sent >= PREVIEW_REPLY.length) turn.finish(false);
      else turn.timer = setTimeout(step, TYPE_INTERVAL_MS);
    };
    turn.timer = setTimeout(step, TYPE_INTERVAL_MS);
  });
}

function cancelTurn(args: Record<string, unknown> | undefined): ApiResponse<null> {
  const requestId = typeof args?.requestId === "string" ? args.requestId : "";
  turns.get(requestId)?.finish(true);
  return ok(null);
}

export async function previewInvoke<T>(cmd: string, args?: object): Promise<ApiResponse<T>> {
  const a = args as Record<string, unknown> | undefined;
  const answer = (r: ApiResponse<unknown>) => r as ApiResponse<T>;
  switch (cmd) {
    case "get_working_directory":
      return answer(ok(PREVIEW_WORKING_DIRECTORY));
    case "cancel_chat_assistant_stream":
      return answer(cancelTurn(a));
    case "chat_assistant_stream":
      return answer(await chatTurn(a));
    case "list_debug_trace_sessions_cmd":
    case "list_debug_traces_cmd":
    case "get_debug_trace_detail_cmd":
      return answer(ok([]));
    case "get_debug_trace_stats_cmd":
      return answer(ok({ session_count: 0, total_traces: 0, total_size_bytes: 0 }));
    case "cleanup_debug_traces_cmd":
      return answer(ok({ message: "调试追踪数据已清理", status: "ok" }));
    case "list_plugins":
      return answer(ok(listPlugins()));
    case "install_plugin_cmd":
      return answer(changePlugin(a, true));
    case "uninstall_plugin_cmd":
      return answer(changePlugin(a, false));
    default:
      return fail(DESKTOP_ONLY_TEXT);
  }
}
