import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { manualClock, okEnv, renderSettings, sent, tick, type Answers, type Reply } from "../../test/settings_rig";
import { provider as providerRow } from "../../test/fixtures";
import { headersFromRows } from "./ProvidersSection";

const provider = providerRow({
  id: "acme",
  name: "Acme",
  protocols: ["OpenAI"],
  endpoints: [{ protocol: "OpenAI", base_url: "https://api.acme.test/v1" }],
  models: [{ id: "m1", capabilities: [] }],
});

async function openAddForm(answers: Answers = {}) {
  const rig = renderSettings("/settings?tab=providers", { list_providers: okEnv([]), ...answers });
  fireEvent.click(await screen.findByRole("button", { name: "接入供应商" }));
  return rig;
}

const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

describe("adding a provider", () => {
  it.each([
    ["ftp://h", "Base URL 必须以 http:// 或 https:// 开头"],
    ["not a url", "Base URL 格式无效"],
  ])("base URL %s is refused with %s before any command", async (url, text) => {
    const { bridge } = await openAddForm();
    type("供应商名称", "X");
    type("API Key", "k");
    type("Base URL", url);
    type("模型 ID", "a");
    fireEvent.click(screen.getByRole("button", { name: "添加" }));
    await screen.findByText(text);
    expect(sent(bridge, "add_provider_cmd")).toHaveLength(0);
  });

  it("choosing 自定义 after a preset clears what the preset filled in and keeps a typed key", async () => {
    await openAddForm();
    const preset = screen.getByLabelText("供应商预设") as HTMLSelectElement;
    const first = [...preset.querySelectorAll("optgroup option")][0] as HTMLOptionElement;
    fireEvent.change(preset, { target: { value: first.value } });
    type("API Key", "sk-typed");
    expect((screen.getByLabelText("Base URL") as HTMLInputElement).value).not.toBe("");
    fireEvent.change(preset, { target: { value: (preset.options[0] as HTMLOptionElement).value } });
    for (const label of ["供应商名称", "Base URL", "模型 ID"]) expect((screen.getByLabelText(label) as HTMLInputElement).value).toBe("");
    expect((screen.getByLabelText("API Key") as HTMLInputElement).value).toBe("sk-typed");
  });

  it("checks required fields and models before sending", async () => {
    const { bridge } = await openAddForm();
    fireEvent.click(screen.getByRole("button", { name: "添加" }));
    await screen.findByText("请填写所有必填字段");
    type("供应商名称", "X");
    type("API Key", "k");
    type("Base URL", "https://h");
    type("模型 ID", " , ,");
    fireEvent.click(screen.getByRole("button", { name: "添加" }));
    await screen.findByText("请至少填写一个模型 ID");
    expect(sent(bridge, "add_provider_cmd")).toHaveLength(0);
  });

  it('sends "a,,b," as two models, then closes the form and reloads', async () => {
    const { bridge } = await openAddForm({ add_provider_cmd: okEnv("x") });
    type("供应商名称", " X ");
    type("API Key", " k ");
    type("Base URL", " https://h/v1 ");
    type("模型 ID", "a,,b,");
    fireEvent.click(screen.getByRole("button", { name: "添加" }));
    await screen.findByText("供应商已接好线");
    expect(sent(bridge, "add_provider_cmd")[0].args).toEqual({
      req: { name: "X", api_key: "k", protocol: "openai", base_url: "https://h/v1", models: ["a", "b"] },
    });
    expect(screen.queryByText("接入新供应商")).toBeNull();
    expect(sent(bridge, "list_providers")).toHaveLength(2);
  });

  it("the fields sit in one form whose submission (Enter in a field) adds the provider once", async () => {
    const { bridge } = await openAddForm({ add_provider_cmd: okEnv("x") });
    type("供应商名称", "X");
    type("API Key", "k");
    type("Base URL", "https://h/v1");
    type("模型 ID", "a");
    const form = (screen.getByLabelText("模型 ID") as HTMLInputElement).form;
    expect(form).not.toBeNull();
    expect(within(form!).getByRole("button", { name: "添加" }).getAttribute("type")).toBe("submit");
    fireEvent.submit(form!);
    await screen.findByText("供应商已接好线");
    expect(sent(bridge, "add_provider_cmd")).toHaveLength(1);
  });

  it("the deepseek preset fills the form and locks protocol and base URL", async () => {
    await openAddForm();
    fireEvent.change(screen.getByLabelText("供应商预设"), { target: { value: "deepseek" } });
    expect((screen.getByLabelText("供应商名称") as HTMLInputElement).value).toBe("DeepSeek");
    const protocol = screen.getByLabelText("协议") as HTMLSelectElement;
    expect(protocol.value).toBe("openai");
    expect(protocol.disabled).toBe(true);
    expect((screen.getByLabelText("Base URL") as HTMLInputElement).readOnly).toBe(true);
    expect((screen.getByLabelText("模型 ID") as HTMLInputElement).value).toBe("deepseek-chat, deepseek-reasoner");
    type("模型 ID", "x");
    fireEvent.click(screen.getByRole("button", { name: "恢复推荐模型" }));
    expect((screen.getByLabelText("模型 ID") as HTMLInputElement).value).toBe("deepseek-chat, deepseek-reasoner");
  });
});

describe("editing a provider", () => {
  afterEach(() => vi.useRealTimers());

  it("a name edit saves itself once after 700 ms, without a key and without a notice", async () => {
    const { bridge } = renderSettings("/settings?tab=providers", { list_providers: okEnv([provider]) });
    fireEvent.click(await screen.findByRole("button", { name: "编辑配置" }));
    manualClock();
    const name = within(document.querySelector(".provider-edit-form") as HTMLElement).getByLabelText("供应商名称");
    fireEvent.change(name, { target: { value: "Acm" } });
    await tick(300);
    fireEvent.change(name, { target: { value: "Acme 2" } });
    await tick(690);
    expect(sent(bridge, "update_provider_basic_cmd")).toHaveLength(0);
    await tick(20);
    const calls = sent(bridge, "update_provider_basic_cmd");
    expect(calls).toHaveLength(1);
    expect(calls[0].args).toEqual({
      req: { provider_id: "acme", name: "Acme 2", endpoints: [{ protocol: "openai", base_url: "https://api.acme.test/v1" }] },
    });
    expect(document.querySelector(".settings-notice")).toBeNull();
    expect(document.querySelector(".provider-name")!.textContent).toBe("Acme 2");
    expect(sent(bridge, "list_providers")).toHaveLength(1);
  });

  it("closing right after an edit saves first; a failed check keeps the form open", async () => {
    const { bridge } = renderSettings("/settings?tab=providers", { list_providers: okEnv([provider]) });
    fireEvent.click(await screen.findByRole("button", { name: "编辑配置" }));
    const form = () => document.querySelector(".provider-edit-form") as HTMLElement;
    fireEvent.change(within(form()).getByLabelText("供应商名称"), { target: { value: "  " } });
    fireEvent.click(within(form()).getByRole("button", { name: "关闭" }));
    await screen.findByText("供应商名称不能为空");
    expect(form()).not.toBeNull();
    fireEvent.change(within(form()).getByLabelText("供应商名称"), { target: { value: "B" } });
    fireEvent.change(within(form()).getByLabelText("API Key（留空不修改）"), { target: { value: " sk-1 " } });
    fireEvent.click(within(form()).getByRole("button", { name: "关闭" }));
    await screen.findByText("供应商配置已更新");
    expect(sent(bridge, "update_provider_basic_cmd")[0].args!.req).toMatchObject({ name: "B", api_key: "sk-1" });
    // The form closes once the save has resolved, which may be a render after the notice.
    await waitFor(() => expect(document.querySelector(".provider-edit-form")).toBeNull());
  });

  it("headers: blank keys are left out, values trimmed, a later row wins", () => {
    expect(
      headersFromRows([
        { key: " X-A ", value: " 1 " },
        { key: "  ", value: "lost" },
        { key: "X-A", value: "2" },
      ]),
    ).toEqual({ "X-A": "2" });
  });

  it("adds a model with Enter and shows a refused one's error", async () => {
    const { bridge } = renderSettings("/settings?tab=providers", {
      list_providers: okEnv([provider]),
      add_model_to_provider_cmd: (a: Record<string, unknown> | undefined) =>
        a?.modelId === "m1" ? { ok: false, data: null, error: "添加模型失败: 模型已存在: m1" } : okEnv(null),
    });
    const input = (await screen.findByLabelText("补充模型 ID")) as HTMLInputElement;
    fireEvent.change(input, { target: { value: " m2 " } });
    fireEvent.keyDown(input, { key: "Enter" });
    await screen.findByText("模型已挂到供应商名下");
    expect(input.value).toBe("");
    fireEvent.change(input, { target: { value: "m1" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await screen.findByText("添加模型失败: 模型已存在: m1");
    expect(input.value).toBe("m1");
    expect(sent(bridge, "add_model_to_provider_cmd").map((c) => c.args)).toEqual([
      { providerId: "acme", modelId: "m2" },
      { providerId: "acme", modelId: "m1" },
    ]);
  });

  it("deletes only after the confirmation and reloads providers and roles", async () => {
    const { bridge } = renderSettings("/settings?tab=providers", { list_providers: okEnv([provider]) });
    fireEvent.click(await screen.findByRole("button", { name: "删除" }));
    expect(screen.getByText("确定删除供应商「Acme」吗？删掉后，相关角色的模型绑定会一起失效。")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    expect(sent(bridge, "delete_provider_cmd")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "删除" }));
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "删除" }));
    await screen.findByText("供应商已移出配置台");
    expect(sent(bridge, "delete_provider_cmd")[0].args).toEqual({ providerId: "acme" });
    await waitFor(() => expect(sent(bridge, "get_active_config")).toHaveLength(1));
  });

  it("the connectivity test sends the manual model and shows the result", async () => {
    const { bridge } = renderSettings("/settings?tab=providers", {
      list_providers: okEnv([provider]),
      test_provider_cmd: okEnv({ success: false, message: "连接失败", response_text: null, error_detail: "401" }),
    });
    fireEvent.change(await screen.findByLabelText("测试模型"), { target: { value: "__manual__" } });
    fireEvent.click(screen.getByRole("button", { name: "连通性测试" }));
    await screen.findByText("请选择或输入模型 ID");
    fireEvent.change(screen.getByLabelText("模型 ID"), { target: { value: " m9 " } });
    fireEvent.click(screen.getByRole("button", { name: "连通性测试" }));
    await screen.findByText("错误详情：401");
    expect(sent(bridge, "test_provider_cmd")[0].args).toEqual({ req: { provider_id: "acme", protocol: "openai", model_id: "m9" } });
  });

  it("a probe that gets no answer counts the seconds and can be cancelled; its late answer is dropped", async () => {
    let answer!: (v: Reply<"test_provider_cmd">) => void;
    renderSettings("/settings?tab=providers", {
      list_providers: okEnv([provider]),
      test_provider_cmd: () => new Promise((r) => (answer = r)),
    });
    await screen.findByLabelText("测试模型");
    vi.useFakeTimers({ shouldAdvanceTime: false });
    try {
      fireEvent.click(screen.getByRole("button", { name: "连通性测试" }));
      expect(screen.getByRole("button", { name: "探测中... 已等待 0 秒" })).toBeTruthy();
      await act(async () => vi.advanceTimersByTime(3000));
      expect(screen.getByRole("button", { name: "探测中... 已等待 3 秒" })).toBeTruthy();
      fireEvent.click(screen.getByRole("button", { name: "取消" }));
      expect(screen.getByRole("button", { name: "连通性测试" })).toBeTruthy();
      expect(screen.queryByRole("button", { name: "取消" })).toBeNull();
      await act(async () => answer(okEnv({ success: true, message: "连接成功", response_text: "pong", error_detail: null })));
      expect(screen.queryByText("连接成功")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});
