// The token statistics tab's one road to the back end.
import { invoke, type ApiResponse } from "../../bridge/ipc";

export interface UsageModel {
  model_id: string;
  provider_name: string;
  protocol: string;
  events: number;
  prompt_tokens: number;
  completion_tokens: number;
  total_tokens: number;
  total_cost: number | null;
  currency: string | null;
}

export interface UsageSummary {
  total_events: number;
  total_prompt_tokens: number;
  total_completion_tokens: number;
  total_tokens: number;
  currency_costs: { total_cost: number; currency: string }[];
  models: UsageModel[];
  days?: number;
  generated_at?: string;
}

export interface PricingRule {
  provider_name?: string | null;
  protocol?: string | null;
  model_id: string;
  prompt_price_per_million: number;
  completion_price_per_million: number;
  currency: string;
  note?: string | null;
  updated_at?: string;
}

export const getTokenUsageSummary = (days: number): Promise<ApiResponse<UsageSummary>> =>
  invoke<UsageSummary>("get_token_usage_summary_cmd", { req: { days, model_limit: 20 } });
export const getTokenStatStorage = (): Promise<ApiResponse<{ db_path?: string }>> => invoke("get_token_stat_storage_cmd");
export const listTokenPricing = (): Promise<ApiResponse<PricingRule[]>> => invoke<PricingRule[]>("list_token_pricing_cmd");
export const upsertTokenPricing = (req: object): Promise<ApiResponse<unknown>> => invoke("upsert_token_pricing_cmd", { req });
