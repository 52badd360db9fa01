import { fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { looseEnv, manualClock, okEnv, renderSettings, sent, tick } from "../../test/settings_rig";
import { globalConfig } from "../../test/fixtures";

const switchOf = (label: string) => screen.getByRole("switch", { name: label }).getAttribute("aria-checked");

describe("network tab", () => {
  afterEach(() => vi.useRealTimers());

  it("a configuration without network_proxy shows the defaults", async () => {
    renderSettings("/settings?tab=network", { get_global_config: looseEnv({ approval_mode: "auto_read" }) });
    await screen.findByRole("switch", { name: "启用代理网络" });
    await vi.waitFor(() => expect(screen.getByRole("switch", { name: "启用代理网络" }).hasAttribute("disabled")).toBe(false));
    expect(switchOf("启用代理网络")).toBe("false");
    expect(switchOf("模型对话")).toBe("true");
    expect(switchOf("模型连通性测试")).toBe("true");
    for (const label of ["TTS 语音播报", "ASR 连通探测", "远程接入"]) expect(switchOf(label)).toBe("false");
  });

  it("an address with blanks is saved trimmed, together with the switch", async () => {
    const { bridge } = renderSettings("/settings?tab=network", { get_global_config: okEnv(globalConfig()) });
    const url = (await screen.findByLabelText("代理地址（HTTP/HTTPS）")) as HTMLInputElement;
    await vi.waitFor(() => expect(url.disabled).toBe(false));
    manualClock();
    fireEvent.click(screen.getByRole("switch", { name: "启用代理网络" }));
    fireEvent.change(url, { target: { value: "  http://127.0.0.1:7890  " } });
    await tick(710);
    const req = (sent(bridge, "update_global_config")[0].args as { req: { network_proxy: Record<string, unknown> } }).req;
    expect(req.network_proxy).toMatchObject({ enabled: true, proxy_url: "http://127.0.0.1:7890" });
  });

  it("a check with an empty target sends no target_url; a failed command shows （未指定）", async () => {
    const { bridge } = renderSettings("/settings?tab=network", {
      get_global_config: okEnv(globalConfig()),
      check_proxy_connectivity_cmd: { ok: false, data: null, error: "代理地址无效" },
    });
    fireEvent.change(await screen.findByLabelText("自检范围"), { target: { value: "tts" } });
    fireEvent.change(screen.getByLabelText("目标地址"), { target: { value: "   " } });
    fireEvent.click(screen.getByRole("button", { name: "代理连通性自检" }));
    const result = await screen.findByTestId("proxy-check-result");
    expect(sent(bridge, "check_proxy_connectivity_cmd")[0].args).toEqual({ req: { scope: "tts" } });
    expect(result.textContent).toContain("目标地址：（未指定）");
    expect(result.textContent).toContain("错误详情：代理地址无效");
    expect(result.textContent).not.toContain("HTTP 状态");
  });

  it("a result shows status, latency and the fallback line", async () => {
    renderSettings("/settings?tab=network", {
      get_global_config: okEnv(globalConfig()),
      check_proxy_connectivity_cmd: okEnv({
        success: true,
        scope: "llm_chat",
        target_url: "https://x.test",
        status_code: 401,
        latency_ms: 87,
        used_fallback_target: true,
        message: "代理链路可达",
        error_detail: null,
      }),
    });
    fireEvent.click(await screen.findByRole("button", { name: "代理连通性自检" }));
    const text = (await screen.findByTestId("proxy-check-result")).textContent!;
    for (const part of ["代理链路可达", "目标地址：https://x.test", "HTTP 状态：401", "往返耗时：87 ms", "已使用默认目标地址（未检测到可用的当前作用域地址）。"]) {
      expect(text).toContain(part);
    }
  });

  it.each([
    // stored proxy, what is typed, what the save answers, switch after the save, notice after the save
    ["turning on with no address", { enabled: false, proxy_url: "" }, [["switch"]], "启用代理网络时代理地址不能为空", "false"],
    ["turning on with a wrong address", { enabled: false, proxy_url: "" }, [["url", "ftp://x"], ["switch"]], "代理地址仅支持 http:// 或 https://: ftp://x", "false"],
    ["a wrong address while on", { enabled: true, proxy_url: "http://127.0.0.1:1" }, [["url", "ftp://x"]], "代理地址仅支持 http:// 或 https://: ftp://x", "true"],
  ] as const)("%s: the switch shows the stored value and the notice goes once a valid address saves", async (_name, proxy, steps, error, switchAfter) => {
    const { bridge } = renderSettings("/settings?tab=network", {
      get_global_config: okEnv(globalConfig({ network_proxy: proxy })),
      update_global_config: (a: unknown) => {
        const p = (a as { req: { network_proxy: { enabled: boolean; proxy_url: string } } }).req.network_proxy;
        return p.enabled && !/^https?:\/\/./.test(p.proxy_url) ? { ok: false, data: null, error } : okEnv(null);
      },
    });
    const url = (await screen.findByLabelText("代理地址（HTTP/HTTPS）")) as HTMLInputElement;
    await vi.waitFor(() => expect(url.disabled).toBe(false));
    manualClock();
    for (const [what, text] of steps) {
      if (what === "switch") fireEvent.click(screen.getByRole("switch", { name: "启用代理网络" }));
      else fireEvent.change(url, { target: { value: text } });
    }
    await tick(710);
    expect(sent(bridge, "update_global_config")).toHaveLength(1);
    expect(document.querySelector(".settings-notice")?.textContent).toBe(error);
    expect(switchOf("启用代理网络")).toBe(switchAfter);
    fireEvent.change(url, { target: { value: "http://127.0.0.1:7890" } });
    if (switchAfter === "false") fireEvent.click(screen.getByRole("switch", { name: "启用代理网络" }));
    await tick(710);
    expect(sent(bridge, "update_global_config")).toHaveLength(2);
    expect(document.querySelector(".settings-notice")).toBeNull();
    expect(switchOf("启用代理网络")).toBe("true");
  });
});

