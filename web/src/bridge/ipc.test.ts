import { describe, expect, it, vi } from "vitest";
import { installBridge } from "../test/fake_bridge";
import { approveToolCall, deleteSession, listSessions, openDialog, respondToClarification, writeClipboardTextCmd } from "./api";
import { PAGE_EVENTS } from "../page_state/events";
import { DESKTOP_ONLY_TEXT, invoke, listen } from "./ipc";
import { PREVIEW_MODEL, PREVIEW_REPLY } from "./preview";

describe("invoke outside the desktop shell", () => {
  it("answers ok false with the desktop-only notice and sends nothing", async () => {
    const webkit = vi.fn();
    (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { ipc: { postMessage: webkit } } };
    const r = await invoke("list_providers");
    expect(r).toEqual({ ok: false, data: null, error: DESKTOP_ONLY_TEXT });
    expect(webkit).not.toHaveBeenCalled();
    delete (window as unknown as { webkit?: unknown }).webkit;
  });

  it("gives the preview working directory", async () => {
    expect(await invoke("get_working_directory", {})).toEqual({
      ok: true,
      data: "浏览器预览模式（无固定工作目录）",
      error: null,
    });
  });

  it("keeps installed plugins in local storage and checks plugin ids", async () => {
    expect((await invoke("install_plugin_cmd", { pluginId: "  " })).error).toBe("插件 ID 不能为空");
    expect((await invoke("install_plugin_cmd", { pluginId: "nope" })).error).toBe("插件不存在: nope");
    const list0 = (await invoke("list_plugins")).data!;
    expect(list0).toHaveLength(26);
    expect(list0.every((p) => !p.installed)).toBe(true);
    expect((await invoke("install_plugin_cmd", { pluginId: list0[3].id })).ok).toBe(true);
    const list1 = (await invoke("list_plugins")).data!;
    expect(list1.filter((p) => p.installed).map((p) => p.id)).toEqual([list0[3].id]);
    await invoke("uninstall_plugin_cmd", { pluginId: list0[3].id });
    expect(localStorage.length).toBe(0);
  });

  it("types a canned chat reply as chunks before the reply arrives", async () => {
    const seen: string[] = [];
    const offChunk = listen<{ request_id: string; chunk: string }>("chat-stream-chunk", (p) => {
      if (p.request_id === "chat-1") seen.push(p.chunk);
    });
    const offDone = listen("chat-stream-done", () => seen.push("<done>"));
    const r = await invoke("chat_assistant_stream", {
      req: { request_id: "chat-1", session_id: "s1", content: "hi", mode: "agent" },
    });
    offChunk();
    offDone();
    expect(r.ok).toBe(true);
    expect(r.data).toMatchObject({ reply: PREVIEW_REPLY, model: PREVIEW_MODEL });
    expect(seen.at(-1)).toBe("<done>");
    const chunks = seen.slice(0, -1);
    expect(chunks.join("")).toBe(PREVIEW_REPLY);
    expect(chunks.slice(0, -1).every((c) => c.length >= 2 && c.length <= 4)).toBe(true);
  });
});

describe("invoke through the bridge", () => {
  it.each([
    ["an Error without message", new Error(""), "请求失败，请稍后重试"],
    ["an empty text", "", "请求失败，请稍后重试"],
    ["undefined", undefined, "请求失败，请稍后重试"],
    ["an object without message", { code: 3 }, "请求失败，请稍后重试"],
    ["an Error with message", new Error("unknown command: x"), "unknown command: x"],
    ["a text", "参数错误", "参数错误"],
  ])("turns a rejection with %s into an envelope", async (_name, reason, text) => {
    const bridge = installBridge();
    bridge.invoke.mockRejectedValueOnce(reason);
    expect(await invoke("list_providers")).toEqual({ ok: false, data: null, error: text });
  });

  it("returns the back end's envelope and sends the arguments as given", async () => {
    const bridge = installBridge(() => ({ ok: false, data: null, error: "供应商不存在" }));
    expect(await invoke("delete_provider_cmd", { providerId: "p1" })).toEqual({ ok: false, data: null, error: "供应商不存在" });
    expect(bridge.invoke).toHaveBeenCalledWith("delete_provider_cmd", { providerId: "p1" });
    await invoke("get_active_config");
    expect(bridge.invoke).toHaveBeenLastCalledWith("get_active_config");
  });

  it("wraps the bare value of a built-in command", async () => {
    const bridge = installBridge(() => ["/home/u/a", "/home/u/b"]);
    const r = await openDialog({ multiple: true, title: "选择文件" });
    expect(r).toEqual({ ok: true, data: ["/home/u/a", "/home/u/b"], error: null });
    expect(bridge.invoke).toHaveBeenCalledWith("plugin:dialog|open", { multiple: true, title: "选择文件" });
    bridge.invoke.mockResolvedValueOnce(null);
    expect(await openDialog()).toEqual({ ok: true, data: null, error: null });
  });
});

describe("command checks", () => {
  it.each([
    ["blank request id", () => approveToolCall("  ", "c1"), "requestId 不能为空"],
    ["blank call id", () => approveToolCall("r1", " "), "callId 不能为空"],
    ["blank response", () => respondToClarification("r1", "c1", " \n"), "回复内容不能为空"],
    ["empty clipboard text", () => writeClipboardTextCmd(""), "文本不能为空"],
  ])("refuses a %s without calling the bridge", async (_name, call, text) => {
    const bridge = installBridge();
    expect(await call()).toEqual({ ok: false, data: null, error: text });
    expect(bridge.invoke).not.toHaveBeenCalled();
  });

  it("trims ids and defaults the approval scope to once", async () => {
    const bridge = installBridge();
    await approveToolCall(" r1 ", " c1 ");
    expect(bridge.invoke).toHaveBeenCalledWith("approve_tool_call", { requestId: "r1", callId: "c1", scope: "once" });
  });

  it("sends list_sessions paging only as numbers and the character only when given", async () => {
    const bridge = installBridge();
    await listSessions({ limit: 20, cursor: null, characterId: "  " });
    expect(bridge.invoke).toHaveBeenLastCalledWith("list_sessions", { limit: 20 });
    await listSessions({ cursor: 40, characterId: " vexalo " });
    expect(bridge.invoke).toHaveBeenLastCalledWith("list_sessions", { cursor: 40, characterId: "vexalo" });
  });

  it("announces a deleted session only after the back end accepted the deletion", async () => {
    const events: unknown[] = [];
    const record = (e: Event) => events.push((e as CustomEvent).detail);
    window.addEventListener(PAGE_EVENTS.sessionLifecycle, record);
    const bridge = installBridge(() => ({ ok: false, data: null, error: "会话不存在" }));
    await deleteSession(" s1 ", false);
    expect(events).toEqual([]);
    bridge.invoke.mockResolvedValueOnce({ ok: true, data: null, error: null });
    await deleteSession(" s1 ", true);
    expect(bridge.invoke).toHaveBeenLastCalledWith("delete_session_cmd", { sessionId: "s1", cascade: true });
    expect(events).toEqual([{ type: "deleted", sessionId: "s1" }]);
    window.removeEventListener(PAGE_EVENTS.sessionLifecycle, record);
  });
});
