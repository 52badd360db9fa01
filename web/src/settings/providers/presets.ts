// Provider presets offered when adding a provider: each fills the name, locks the protocol and the
// base URL to the vendor's OpenAI-compatible endpoint and suggests its models.

export interface ProviderPreset {
  id: string;
  label: string;
  group: "official" | "aggregator";
  providerName: string;
  protocol: "openai";
  baseUrl: string;
  keyPlaceholder: string;
  models: readonly string[];
  docsUrl: string;
}

export const CUSTOM_PROVIDER = "__custom_provider__";

const preset = (
  id: string,
  label: string,
  group: ProviderPreset["group"],
  providerName: string,
  baseUrl: string,
  keyPlaceholder: string,
  models: string[],
  docsUrl: string,
): ProviderPreset => ({ id, label, group, providerName, protocol: "openai", baseUrl, keyPlaceholder, models, docsUrl });

export const PROVIDER_PRESETS: readonly ProviderPreset[] = [
  preset("deepseek", "DeepSeek（官方）", "official", "DeepSeek", "https://api.deepseek.com/v1", "sk-...", ["deepseek-chat", "deepseek-reasoner"], "https://api-docs.deepseek.com/"),
  preset(
    "qwen-dashscope",
    "Qwen（阿里云百炼）",
    "official",
    "Qwen (DashScope)",
    "https://dashscope.aliyuncs.com/compatible-mode/v1",
    "sk-...",
    ["qwen-plus", "qwen-turbo", "qwen-max"],
    "https://help.aliyun.com/zh/model-studio/",
  ),
  preset("minimax", "MiniMax（官方）", "official", "MiniMax", "https://api.minimaxi.com/v1", "sk-...", ["MiniMax-M2.5", "MiniMax-M2.5-highspeed", "MiniMax-M2"], "https://platform.minimaxi.com/document"),
  preset(
    "moonshot-kimi",
    "Kimi（Moonshot 官方）",
    "official",
    "Moonshot Kimi",
    "https://api.moonshot.cn/v1",
    "sk-...",
    ["kimi-latest", "moonshot-v1-32k", "moonshot-v1-128k"],
    "https://platform.moonshot.cn/docs",
  ),
  preset("zhipu-glm", "GLM（智谱官方）", "official", "Zhipu GLM", "https://open.bigmodel.cn/api/paas/v4", "填写智谱 API Key", ["glm-5", "glm-4.7", "glm-4.7-flash"], "https://docs.bigmodel.cn/"),
  preset(
    "baidu-qianfan",
    "百度千帆（官方）",
    "official",
    "Baidu Qianfan",
    "https://qianfan.baidubce.com/v2",
    "填写千帆 API Key",
    ["ERNIE-4.0-8K", "ERNIE-4.0-Turbo-8K", "ERNIE-Speed-Pro-128K"],
    "https://cloud.baidu.com/doc/qianfan/index.html",
  ),
  preset(
    "tencent-hunyuan",
    "腾讯混元（官方）",
    "official",
    "Tencent Hunyuan",
    "https://api.hunyuan.cloud.tencent.com/v1",
    "填写腾讯云 API Key",
    ["hunyuan-turbos-latest", "hunyuan-t1-latest", "hunyuan-lite"],
    "https://cloud.tencent.com/document/product/1729",
  ),
  preset(
    "siliconflow",
    "硅基流动（聚合）",
    "aggregator",
    "SiliconFlow",
    "https://api.siliconflow.cn/v1",
    "填写 SiliconFlow API Key",
    ["deepseek-ai/DeepSeek-V3", "deepseek-ai/DeepSeek-R1", "zai-org/GLM-4.6"],
    "https://docs.siliconflow.cn/",
  ),
  preset(
    "tencent-lkeap",
    "腾讯云 LKEAP（聚合）",
    "aggregator",
    "Tencent LKEAP",
    "https://api.lkeap.cloud.tencent.com/v1",
    "填写腾讯云 API Key",
    ["glm-5", "minimax-m2.5", "kimi-k2.5"],
    "https://cloud.tencent.com/document/product/1772",
  ),
];

export function findPreset(id: string): ProviderPreset | undefined {
  return PROVIDER_PRESETS.find((p) => p.id === id);
}
