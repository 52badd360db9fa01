import { fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { okEnv, renderSettings, sent } from "../../test/settings_rig";
import { pluginMatches, readPlugins, sortCategories } from "./PluginsSection";

const plugin = (id: string, name: string, category: string, installed: boolean, tags: string[] = []) => ({
  id, name, description: "d", icon_key: "mail", category, tags, version: "1.0", author: "维萨洛", installed,
});

describe("plugin rules", () => {
  it("known categories come first in their order, others after them", () => {
    expect(sortCategories(["自定义", "开发运维", "Mac 操作", "办公协作", "开发运维"])).toEqual(["Mac 操作", "办公协作", "开发运维", "自定义"]);
  });

  it("a search matching only a tag finds the plugin", () => {
    const [p] = readPlugins([plugin("a", "邮件助手", "办公协作", false, ["自动化"])]);
    expect(pluginMatches(p, " 自动化 ")).toBe(true);
    expect(pluginMatches(p, "无关")).toBe(false);
  });
});

describe("plugin centre", () => {
  it("installing a market plugin moves it to the installed area without a reload", async () => {
    const { bridge } = renderSettings("/settings?tab=plugins", {
      list_plugins: okEnv([plugin("mail", "邮件助手", "办公协作", false), plugin("cal", "日程管家", "Mac 操作", true)]),
    });
    await screen.findByText("日程管家");
    fireEvent.click(screen.getByRole("tab", { name: "插件市场" }));
    const card = screen.getByText("邮件助手").closest(".plugin-card") as HTMLElement;
    fireEvent.click(within(card).getByRole("button", { name: "安装" }));
    await screen.findByText("已把「邮件助手」装进工作台");
    expect(sent(bridge, "install_plugin_cmd")[0].args).toEqual({ pluginId: "mail" });
    expect(screen.getByText("插件市场暂时没有新插件可装")).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: "已安装" }));
    expect(screen.getByText("邮件助手")).toBeTruthy();
    expect(sent(bridge, "list_plugins")).toHaveLength(1);
  });

  it("a failed load offers a retry", async () => {
    let calls = 0;
    renderSettings("/settings?tab=plugins", {
      list_plugins: () => (++calls === 1 ? { ok: false, data: null, error: null } : okEnv([plugin("cal", "日程管家", "Mac 操作", true)])),
    });
    const retry = await screen.findByRole("button", { name: "重试" });
    expect(screen.getByText("插件列表加载失败，请检查本地插件目录或稍后再试")).toBeTruthy();
    fireEvent.click(retry);
    await screen.findByText("日程管家");
  });
});
