// What the provider forms may send: pure checks, one per form, answering the notice to show or null.
import { checkBaseUrl, splitModels } from "../models";

export interface ProviderForm {
  name: string;
  apiKey: string;
  baseUrl: string;
  models: string;
}

export function newProviderProblem(form: ProviderForm): string | null {
  if (!form.name.trim() || !form.apiKey.trim() || !form.baseUrl.trim()) return "请填写所有必填字段";
  if (splitModels(form.models).length === 0) return "请至少填写一个模型 ID";
  return checkBaseUrl(form.baseUrl.trim());
}

export interface BasicForm {
  name: string;
  urls: string[];
}

/** `endpointCount` is how many endpoints the stored provider has; each gets one URL field. */
export function providerBasicProblem(form: BasicForm, endpointCount: number): string | null {
  if (!form.name.trim()) return "供应商名称不能为空";
  if (endpointCount === 0) return "供应商缺少可编辑的端点配置";
  for (let i = 0; i < endpointCount; i++) {
    const problem = checkBaseUrl((form.urls[i] ?? "").trim());
    if (problem) return problem;
  }
  return null;
}
