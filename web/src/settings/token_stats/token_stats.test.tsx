import { fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { UsageSummary } from "../../bridge/command_types";
import { okEnv, renderSettings, sent } from "../../test/settings_rig";
import { buildPricingRequest, RULES_APPLY_FORWARD, windowDays } from "./TokenStatsSection";

const summary = (days: number): UsageSummary => ({
  generated_at: "2026-01-31T00:00:00Z",
  start_at: "2026-01-01T00:00:00Z",
  end_at: "2026-01-31T00:00:00Z",
  total_cost: 1.5,
  total_events: 1234,
  total_prompt_tokens: 1000000,
  total_completion_tokens: 5,
  total_tokens: 1000005,
  currency_costs: [{ total_cost: 1.5, currency: "CNY" }],
  models: [],
  days,
});

const form = { provider_name: "", protocol: "", model_id: "m", currency: "", prompt: "1", completion: "2", note: "" };

describe("usage statistics rules", () => {
  it.each([
    [{ ...form, model_id: " " }, "模型 ID 不能为空"],
    [{ ...form, prompt: "-1" }, "输入价格（每百万）必须是大于等于 0 的数字"],
    [{ ...form, prompt: "" }, "输入价格（每百万）必须是大于等于 0 的数字"],
    [{ ...form, completion: "x" }, "输出价格（每百万）必须是大于等于 0 的数字"],
  ])("refuses %# before any command", (f, error) => {
    expect(buildPricingRequest(f)).toEqual({ error });
  });

  it("a rule without provider and protocol carries only model, prices and currency", () => {
    expect(buildPricingRequest({ ...form, note: "  " })).toEqual({ req: { model_id: "m", prompt_price_per_million: 1, completion_price_per_million: 2, currency: "CNY" } });
  });

  it.each([
    [7.9, 7],
    [0, 1],
    ["x", 30],
  ])("window %j → %d days", (raw, days) => expect(windowDays(raw)).toBe(days));
});

describe("usage statistics tab", () => {
  it("going back to a window already shown sends no command", async () => {
    const { bridge } = renderSettings("/settings?tab=token-stats", {
      get_token_stat_storage_cmd: okEnv({ stat_dir: "/d", db_path: "/d/usage.sqlite3" }),
      get_token_usage_summary_cmd: (a: Record<string, unknown> | undefined) => okEnv(summary((a?.req as { days: number }).days)),
      list_token_pricing_cmd: okEnv([]),
    });
    await screen.findByText("/d/usage.sqlite3");
    await screen.findByText("1,234");
    const windows = screen.getByLabelText("统计时间窗");
    fireEvent.change(windows, { target: { value: "7" } });
    await waitFor(() => expect(sent(bridge, "get_token_usage_summary_cmd")).toHaveLength(2));
    fireEvent.change(windows, { target: { value: "30" } });
    fireEvent.change(windows, { target: { value: "7" } });
    await new Promise((r) => setTimeout(r, 20));
    expect(sent(bridge, "get_token_usage_summary_cmd").map((c) => c.args)).toEqual([
      { req: { days: 30, model_limit: 20 } },
      { req: { days: 7, model_limit: 20 } },
    ]);
  });

  it("a model row without a matched price says so instead of showing a cost of 0", async () => {
    const row = (model_id: string, total_cost: number, currency: string | null) =>
      ({ model_id, provider_name: "p", protocol: "openai", events: 1, prompt_tokens: 1, completion_tokens: 1, total_tokens: 2, total_cost, currency });
    renderSettings("/settings?tab=token-stats", {
      get_token_stat_storage_cmd: okEnv({ stat_dir: "/d", db_path: "/d/usage.sqlite3" }),
      get_token_usage_summary_cmd: okEnv({ ...summary(30), models: [row("unpriced", 0, null), row("priced", 0.25, "CNY")] }),
      list_token_pricing_cmd: okEnv([]),
    });
    await screen.findByText("#1 unpriced");
    expect(screen.getByText("未匹配价格")).toBeTruthy();
    expect(screen.getByText("0.25 CNY")).toBeTruthy();
  });

  it("a negative input price is refused before any command; a saved rule reloads ignoring the cache", async () => {
    const { bridge } = renderSettings("/settings?tab=token-stats", {
      get_token_usage_summary_cmd: okEnv(summary(30)),
      list_token_pricing_cmd: okEnv([]),
    });
    await screen.findByText("1,234");
    fireEvent.change(screen.getByLabelText("模型 ID（必填）"), { target: { value: "gpt-x" } });
    fireEvent.change(screen.getByLabelText("输入单价（每百万 Tokens）"), { target: { value: "-1" } });
    fireEvent.change(screen.getByLabelText("输出单价（每百万 Tokens）"), { target: { value: "3" } });
    fireEvent.click(screen.getByRole("button", { name: "保存规则" }));
    await screen.findByText("输入价格（每百万）必须是大于等于 0 的数字");
    expect(sent(bridge, "upsert_token_pricing_cmd")).toHaveLength(0);
    fireEvent.change(screen.getByLabelText("输入单价（每百万 Tokens）"), { target: { value: "0" } });
    fireEvent.click(screen.getByRole("button", { name: "保存规则" }));
    await screen.findByText("价格规则已保存");
    expect(sent(bridge, "upsert_token_pricing_cmd")[0].args).toEqual({
      req: { model_id: "gpt-x", prompt_price_per_million: 0, completion_price_per_million: 3, currency: "CNY" },
    });
    await waitFor(() => expect(sent(bridge, "get_token_usage_summary_cmd")).toHaveLength(2));
    expect((screen.getByLabelText("模型 ID（必填）") as HTMLInputElement).value).toBe("");
  });

  it("a rule the back end refuses keeps the reason beside the form, and the tab says rules price only later usage", async () => {
    renderSettings("/settings?tab=token-stats", {
      get_token_usage_summary_cmd: okEnv(summary(30)),
      list_token_pricing_cmd: okEnv([]),
      upsert_token_pricing_cmd: { ok: false, data: null, error: "写入价格规则失败: database is locked" },
    });
    await screen.findByText("1,234");
    expect(screen.getByText(RULES_APPLY_FORWARD)).toBeTruthy();
    fireEvent.change(screen.getByLabelText("模型 ID（必填）"), { target: { value: "gpt-x" } });
    fireEvent.change(screen.getByLabelText("输入单价（每百万 Tokens）"), { target: { value: "1" } });
    fireEvent.change(screen.getByLabelText("输出单价（每百万 Tokens）"), { target: { value: "2" } });
    fireEvent.click(screen.getByRole("button", { name: "保存规则" }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe("保存价格规则失败：写入价格规则失败: database is locked");
    expect((screen.getByLabelText("模型 ID（必填）") as HTMLInputElement).value).toBe("gpt-x");
  });
});
