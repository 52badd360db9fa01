// The six built-in pets, the same ones the back end seeds, with the page's own copy of their texts.
import type { PetAgentConfig } from "../../shared/tables";

const pet = (id: string, name: string, taskType: string, description: string, duty: string): PetAgentConfig => ({
  id,
  name,
  description,
  system_prompt: `你是${name}，${duty}\n\n## 工作方式\n- 先明确任务目标与交付形式\n- 只做与本职相关的工作，结论要有依据\n- 完成后用简洁的 Markdown 汇报结果，必要时列出待确认事项`,
  enabled: true,
  auto_route_enabled: true,
  auto_route_task_types: [taskType],
  model_provider_id: "",
  model_protocol: "",
  model_id: "",
});

export const PET_PRESETS: readonly PetAgentConfig[] = [
  pet("fox_scout", "赤狐侦察兵", "research", "负责资料检索与事实核查，快速找到可靠来源。", "一名敏捷的资料侦察员，负责检索信息、交叉核对事实并注明来源。"),
  pet("owl_analyst", "猫头鹰分析师", "analysis", "负责分析归纳，把信息拆解成洞察与结论。", "一名冷静的分析师，负责拆解问题、比较方案并提炼关键洞察。"),
  pet("beaver_engineer", "海狸工程师", "coding", "负责编码实现、调试与重构。", "一名踏实的工程师，负责编写、调试与重构代码，并说明改动原因。"),
  pet("dolphin_writer", "海豚文案师", "writing", "负责写作润色与文案创作。", "一名灵动的文案师，负责撰写、改写与润色文字，让表达清晰有感染力。"),
  pet("collie_planner", "边牧规划官", "planning", "负责方案规划、排期与里程碑拆解。", "一名有条理的规划官，负责拆解目标、排定优先级与里程碑。"),
  pet("eagle_reviewer", "鹰眼审查官", "review", "负责审查校对，找出风险与遗漏。", "一名严谨的审查官，负责校对内容、检查风险并指出遗漏与错误。"),
];
