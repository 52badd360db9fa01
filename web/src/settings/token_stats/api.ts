// The token statistics tab's one road to the back end.
import { invoke } from "../../bridge/ipc";
import type { PricingRuleItem, UpsertPricingRuleInput, UsageSummaryModelItem, UsageSummary as Summary } from "../../bridge/command_types";

export type UsageModel = UsageSummaryModelItem;
export type UsageSummary = Summary;
export type PricingRule = PricingRuleItem;

export const getTokenUsageSummary = (days: number) => invoke("get_token_usage_summary_cmd", { req: { days, model_limit: 20 } });
export const getTokenStatStorage = () => invoke("get_token_stat_storage_cmd");
export const listTokenPricing = () => invoke("list_token_pricing_cmd");
export const upsertTokenPricing = (req: Record<string, unknown>) => invoke("upsert_token_pricing_cmd", { req: req as UpsertPricingRuleInput });
