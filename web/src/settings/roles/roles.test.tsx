import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ActiveConfigView } from "../../bridge/command_types";
import { manualClock, okEnv, renderSettings, sent, tick, type Answers, type Reply } from "../../test/settings_rig";
import { provider } from "../../test/fixtures";
import { selectionFromBinding } from "./RolesSection";

const providers = [
  provider({ id: "p1", name: "P1", protocols: ["OpenAI", "Anthropic"], models: [{ id: "a", capabilities: [] }, { id: "b", capabilities: [] }, { id: "c", capabilities: [] }] }),
];
const unset = { is_configured: false, provider_id: "", protocol: "OpenAI", model_id: "" };
const general = { is_configured: true, provider_id: "p1", protocol: "OpenAI", model_id: "a" };

function rolesAt(roles: Partial<ActiveConfigView>, extra: Answers = {}) {
  return renderSettings("/settings?tab=models", {
    list_providers: okEnv(providers),
    get_active_config: okEnv({ general: unset, fast: unset, pro: unset, ...roles }),
    ...extra,
  });
}

describe("role selections", () => {
  it("a stored model the provider no longer lists goes to the manual field; a protocol name is normalised", () => {
    expect(selectionFromBinding({ is_configured: true, provider_id: "p1", protocol: "OpenAI Response", model_id: "gone" }, providers)).toEqual({
      provider_id: "p1",
      protocol: "openai_response",
      model_id: "",
      custom_model: "gone",
      use_custom: true,
    });
    expect(selectionFromBinding(unset, providers).provider_id).toBe("");
  });
});

describe("saving a role", () => {
  afterEach(() => vi.useRealTimers());

  it("three quick model changes for fast send one switch_role_cmd 220 ms after the last", async () => {
    const { bridge } = rolesAt({ general, fast: { ...general } });
    const model = (await screen.findByLabelText("快速 (Fast) 模型")) as HTMLSelectElement;
    await waitFor(() => expect(model.value).toBe("a"));
    manualClock();
    for (const m of ["b", "c", "b"]) {
      fireEvent.change(model, { target: { value: m } });
      await tick(100);
    }
    await tick(110);
    expect(sent(bridge, "switch_role_cmd")).toHaveLength(0);
    await tick(20);
    expect(sent(bridge, "switch_role_cmd").map((c) => c.args)).toEqual([{ req: { role: "fast", provider_id: "p1", protocol: "openai", model_id: "b" } }]);
    await tick(0);
    expect(screen.getByText("快速 (Fast) 已自动收好")).toBeTruthy();
  });

  it('"跟随 General" clears fast at once; clearing general is refused', async () => {
    const { bridge } = rolesAt({ general, fast: { ...general } });
    const fast = (await screen.findByLabelText("快速 (Fast) 供应商")) as HTMLSelectElement;
    await waitFor(() => expect(fast.value).toBe("p1"));
    fireEvent.change(fast, { target: { value: "" } });
    await screen.findByText("快速 (Fast) 已清空，将跟随 General");
    expect(sent(bridge, "switch_role_cmd")[0].args).toEqual({ req: { role: "fast", provider_id: "", protocol: "openai", model_id: "" } });
  });
});

describe("probes", () => {
  it("with general unset the check of all roles refuses and sends nothing; the probe buttons are disabled", async () => {
    const { bridge } = rolesAt({});
    fireEvent.click(await screen.findByRole("button", { name: "一键巡检" }));
    await screen.findByText("请先配置 General 角色，再执行一键巡检");
    expect(sent(bridge, "test_role_cmd")).toHaveLength(0);
    for (const b of screen.getAllByRole("button", { name: "测试当前角色" })) expect((b as HTMLButtonElement).disabled).toBe(true);
  });

  it("the check of all roles reports the failed role names", async () => {
    const { bridge } = rolesAt(
      { general },
      {
        test_role_cmd: (a: Record<string, unknown> | undefined) => {
          const role = (a?.req as { role: string }).role;
          if (role === "pro") return { ok: false, data: null, error: "boom" };
          return okEnv({ success: role === "general", message: "m", response_text: null, error_detail: null });
        },
      },
    );
    await waitFor(() => expect((screen.getAllByRole("button", { name: "测试当前角色" })[0] as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "一键巡检" }));
    await screen.findByText("一键巡检完成：通过 1/3，失败：快速 (Fast)、专业 (Pro)");
    expect(sent(bridge, "test_role_cmd")).toHaveLength(3);
    expect(screen.getByText("请求状态：链路请求失败，请检查配置后再试", { exact: false })).toBeTruthy();
    expect(screen.getByText("错误详情：boom")).toBeTruthy();
  });

  it("an older probe's late answer does not overwrite the newer probe of the same role", async () => {
    const pending: { role: string; resolve: (v: Reply<"test_role_cmd">) => void }[] = [];
    rolesAt(
      { general },
      { test_role_cmd: (a: Record<string, unknown> | undefined) => new Promise((resolve) => pending.push({ role: (a?.req as { role: string }).role, resolve })) },
    );
    const generalProbe = () => document.querySelector('[data-role="general"] .role-probe button') as HTMLButtonElement;
    await waitFor(() => expect(generalProbe().disabled).toBe(false));
    fireEvent.click(generalProbe());
    await waitFor(() => expect(pending).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "一键巡检" }));
    await waitFor(() => expect(pending).toHaveLength(4));
    const answer = (message: string) => okEnv({ success: true, message, response_text: null, error_detail: null });
    await act(async () => {
      for (const p of pending.slice(1)) p.resolve(answer("新的"));
    });
    await act(async () => pending[0].resolve(answer("旧的")));
    const card = document.querySelector('[data-role="general"]') as HTMLElement;
    expect(card.textContent).toContain("新的");
    expect(card.textContent).not.toContain("旧的");
  });
});
