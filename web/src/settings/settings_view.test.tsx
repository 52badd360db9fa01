import { fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { manualClock, okEnv, renderSettings, tick, where } from "../test/settings_rig";
import { activeConfig } from "../test/fixtures";
import { searchSettings } from "./tabs";

const navLabels = () => [...document.querySelectorAll(".settings-nav .settings-tab")].map((b) => b.textContent);
const search = () => screen.getByPlaceholderText("搜索设置项...") as HTMLInputElement;

describe("tab lookup", () => {
  it.each([
    ["/settings?section=Proxy", "network"],
    ["/settings?tab=nope", "roles"],
    ["/settings", "roles"],
    ["/settings?tab=FILE-ACCESS", "file_access"],
  ])("%s opens %s", (path, id) => {
    renderSettings(path);
    expect(document.querySelector(".settings-view")!.getAttribute("data-tab")).toBe(id);
  });

  it("selecting a tab rewrites the address: section dropped, focus kept only on roles, sub only on config", () => {
    renderSettings("/settings?section=models&focus=general&sub=runtime");
    fireEvent.click(screen.getByRole("button", { name: "通用配置" }));
    expect(where()).toBe("/settings?sub=runtime&tab=config");
    fireEvent.click(screen.getByRole("button", { name: "网络代理" }));
    expect(where()).toBe("/settings?tab=network");
    fireEvent.click(screen.getByRole("button", { name: "通用配置" }));
    expect(where()).toBe("/settings?tab=config&sub=approval");
  });
});

describe("search", () => {
  it.each([
    ["语音 asr", ["语音输入"]],
    ["安全", ["网络代理", "文件权限", "截图权限"]],
    ["  PROXY ", ["网络代理"]],
  ])("%s shows %j", (query, labels) => {
    expect(searchSettings(query).flatMap((g) => g.tabs.map((t) => t.label))).toEqual(labels);
  });

  it("marks results, moves with the arrows (wrapping) and opens with Enter", () => {
    renderSettings("/settings?tab=about");
    fireEvent.change(search(), { target: { value: "安全" } });
    expect(navLabels()).toEqual(["网络代理", "文件权限", "截图权限"]);
    expect(document.querySelector("mark")!.textContent).toBe("安全");
    const marked = () => document.querySelector(".settings-tab.is-marked")!.textContent;
    expect(marked()).toBe("网络代理");
    fireEvent.keyDown(search(), { key: "ArrowUp" });
    expect(marked()).toBe("截图权限");
    fireEvent.keyDown(search(), { key: "ArrowDown" });
    fireEvent.keyDown(search(), { key: "ArrowDown" });
    expect(marked()).toBe("文件权限");
    fireEvent.keyDown(search(), { key: "Enter" });
    expect(where()).toBe("/settings?tab=file-access");
    expect(search().value).toBe("");
    expect(navLabels()).toHaveLength(20);
  });

  it("shows the empty state for no match and clears with its button or Escape", () => {
    renderSettings("/settings");
    fireEvent.change(search(), { target: { value: "zzz" } });
    expect(screen.getByText("没有找到匹配项")).toBeTruthy();
    expect(screen.getByText("试试搜索「模型」「语音」「权限」「日志」这些关键词。")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "清空搜索" }));
    expect(navLabels()).toHaveLength(20);
    fireEvent.change(search(), { target: { value: "zzz" } });
    fireEvent.keyDown(search(), { key: "Escape" });
    expect(search().value).toBe("");
  });

  it('"/" focuses the search outside text fields only', () => {
    renderSettings("/settings?tab=about");
    fireEvent.keyDown(document.body, { key: "/" });
    expect(document.activeElement).toBe(search());
    search().blur();
    const other = document.createElement("input");
    document.body.appendChild(other);
    other.focus();
    fireEvent.keyDown(other, { key: "/" });
    expect(document.activeElement).toBe(other);
    fireEvent.keyDown(document.body, { key: "/", ctrlKey: true });
    expect(document.activeElement).toBe(other);
    other.remove();
  });
});

describe("shared data", () => {
  afterEach(() => vi.useRealTimers());

  it("loads the providers once for two visits of the roles tab, again on refresh; a failure is a notice", async () => {
    const { bridge } = renderSettings("/settings?tab=models", {
      list_providers: { ok: true, data: [], error: null },
      get_active_config: { ok: false, data: null, error: "加载活动配置失败: 坏文件" },
    });
    await screen.findByText("加载活动配置失败: 坏文件");
    fireEvent.click(screen.getByRole("button", { name: "关于" }));
    fireEvent.click(screen.getByRole("button", { name: "模型角色" }));
    await screen.findByText("一键巡检");
    const count = () => bridge.invoke.mock.calls.filter((c) => c[0] === "list_providers").length;
    expect(count()).toBe(1);
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await waitFor(() => expect(count()).toBe(2));
  });

  it("a notice disappears after 3 seconds; a newer one replaces it", async () => {
    renderSettings("/settings?tab=models", { list_providers: okEnv([]), get_active_config: okEnv(activeConfig()) });
    const check = await screen.findByRole("button", { name: "一键巡检" });
    manualClock();
    fireEvent.click(check);
    await tick(0);
    const notice = () => document.querySelector(".settings-notice")?.textContent ?? null;
    expect(notice()).toBe("请先配置 General 角色，再执行一键巡检");
    await tick(2000);
    fireEvent.click(check);
    await tick(2900);
    expect(notice()).toBe("请先配置 General 角色，再执行一键巡检");
    await tick(100);
    expect(notice()).toBeNull();
  });
});
