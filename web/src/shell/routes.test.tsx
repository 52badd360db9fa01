import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useLocation, useNavigate } from "react-router-dom";
import { forgetLegalDocuments } from "../legal/LegalView";
import { AppAt } from "./App";

function Where() {
  const loc = useLocation();
  const navigate = useNavigate();
  return (
    <>
      <output data-testid="where">{loc.pathname + loc.search}</output>
      <button type="button" onClick={() => navigate("/settings?tab=about")}>go-settings</button>
      <button type="button" onClick={() => navigate("/")}>go-chat</button>
    </>
  );
}

function renderAt(path: string) {
  return render(
    <AppAt path={path}>
      <Where />
    </AppAt>,
  );
}

const pane = (name: string) => document.querySelector(`[data-pane="${name}"]`);

describe("routes", () => {
  it.each([
    ["/tasks", "/settings?tab=tasks", "tasks", "任务管理"],
    ["/remote", "/settings?tab=remote", "remote", "远程对话接入"],
    ["/plugins", "/settings?tab=plugins", "plugins", "插件中心"],
    ["/settings?section=memory", "/settings?section=memory", "memory_context", "记忆与上下文"],
    ["/settings/?tab=nope", "/settings/?tab=nope", "roles", "模型角色"],
  ])("%s shows the settings view on its tab", async (path, address, tabId, title) => {
    renderAt(path);
    const view = await waitFor(() => {
      const el = document.querySelector(".settings-view");
      expect(el).not.toBeNull();
      return el!;
    });
    expect(screen.getByTestId("where").textContent).toBe(address);
    expect(view.getAttribute("data-tab")).toBe(tabId);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(title);
    expect(pane("chat")).toBeNull();
    expect(document.querySelector(".sidebar")!.classList.contains("is-hidden")).toBe(true);
  });

  it.each(["/unknown", "/legal/privacy", "/settings/x"])("%s is replaced by the chat", async (path) => {
    renderAt(path);
    await waitFor(() => expect(document.querySelector(".chat-view")).not.toBeNull());
    expect(screen.getByTestId("where").textContent).toBe("/");
    expect(pane("settings")).toBeNull();
  });

  it("keeps the chat pane alive while the settings are shown", async () => {
    renderAt("/");
    const chat = await waitFor(() => {
      const el = document.querySelector(".chat-view");
      expect(el).not.toBeNull();
      return el!;
    });
    expect(chat.getAttribute("data-visible")).toBe("true");
    fireEvent.click(screen.getByText("go-settings"));
    await waitFor(() => expect(document.querySelector(".settings-view")).not.toBeNull());
    expect(document.querySelector(".chat-view")).toBe(chat);
    expect(chat.getAttribute("data-visible")).toBe("false");
    expect(pane("chat")!.classList.contains("is-hidden")).toBe(true);
    const settings = document.querySelector(".settings-view");
    fireEvent.click(screen.getByText("go-chat"));
    await waitFor(() => expect(chat.getAttribute("data-visible")).toBe("true"));
    expect(document.querySelector(".chat-view")).toBe(chat);
    expect(document.querySelector(".settings-view")).toBe(settings);
    expect(pane("settings")!.classList.contains("is-hidden")).toBe(true);
  });
});

describe("legal view", () => {
  const texts: Record<string, string> = {
    "/legal/privacy.md": "# 隐私政策\n\n我们只在本机保存数据。",
    "/legal/terms.md": "# 服务协议\n\n## 使用规则\n- 第一条\n  接着第一条\n- 第二条 **重点** 和 `代码`\n\n结尾段落\n第二行",
  };
  let fetchMock: ReturnType<typeof vi.fn>;

  beforeEach(() => {
    forgetLegalDocuments();
    fetchMock = vi.fn(async (url: string) => new Response(texts[url] ?? "", { status: url in texts ? 200 : 404 }));
    vi.stubGlobal("fetch", fetchMock);
  });
  afterEach(() => vi.unstubAllGlobals());

  it("/legal?tab=terms shows the terms of service", async () => {
    renderAt("/legal?tab=terms");
    await screen.findByRole("heading", { name: "服务协议", level: 2 });
    expect(screen.getByRole("heading", { name: "法律信息" })).toBeTruthy();
    expect(screen.getByRole("tab", { name: "服务协议" }).getAttribute("aria-selected")).toBe("true");
    const items = [...document.querySelectorAll(".legal-list li")].map((li) => li.textContent);
    expect(items).toEqual(["第一条 接着第一条", "第二条 重点 和 代码"]);
    expect(document.querySelector(".legal-list strong")!.textContent).toBe("重点");
    expect(document.querySelector(".legal-list code")!.textContent).toBe("代码");
    const paragraphs = [...document.querySelectorAll(".legal-paragraph")].map((p) => p.textContent);
    expect(paragraphs).toEqual(["结尾段落 第二行"]);
  });

  it("fetches each document once per page", async () => {
    renderAt("/legal");
    await screen.findByText("我们只在本机保存数据。");
    fireEvent.click(screen.getByRole("tab", { name: "服务协议" }));
    await screen.findByText("结尾段落 第二行");
    fireEvent.click(screen.getByRole("tab", { name: "隐私政策" }));
    await screen.findByText("我们只在本机保存数据。");
    expect(fetchMock.mock.calls.map((c) => c[0])).toEqual(["/legal/privacy.md", "/legal/terms.md"]);
  });

  it("offers a retry after a failed load and goes back to the settings", async () => {
    fetchMock.mockRejectedValueOnce(new TypeError("offline"));
    renderAt("/legal");
    await screen.findByText("法律文档加载失败，请稍后重试");
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await screen.findByText("我们只在本机保存数据。");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "返回" }));
    });
    await waitFor(() => expect(screen.getByTestId("where").textContent).toBe("/settings"));
  });
});
