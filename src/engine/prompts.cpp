/*
 * Holds the fixed Chinese texts the engine puts before the model, as views over string literals
 * that live as long as the program. The header must be included here: its extern declarations give
 * these const objects external linkage, which namespace-scope constants otherwise lack. Adjacent
 * literals join with nothing between them, so only the written \n sequences break lines in the
 * text.
 */
#include "engine/prompts.hpp"

namespace engine {

const std::string_view kTodoInstructions =
    "\n<todo_list_system>\n你可以使用 `write_todos` 工具来管理和追踪复杂的多步骤任务。\n\n## 何时使用\n- "
    "复杂的多步骤任务（3 个以上步骤）\n- 需要仔细规划的非简单任务\n- 用户提供了多个任务\n\n## 何时不使用\n- "
    "单一、简单的任务\n- 可以在 3 步以内完成的简单任务\n- 纯对话/信息查询\n\n## 关键规则\n1. "
    "在开始执行之前，先用 "
    "write_todos 创建任务列表\n2. 同一时间只有一个任务处于 in_progress 状态\n3. 完成一个任务后立即更新状态为 "
    "completed\n4. 开始新任务时将其标记为 in_progress\n5. 任务列表应该具体、可操作\n6. "
    "实时更新任务状态，让用户能看到进度\n</todo_list_system>\n";

const std::string_view kClarificationInstructions =
    "\n<clarification_system>\n## 工作流程优先级：澄清 → 计划 → 执行\n\n1. "
    "首先：分析用户请求，识别不清楚、缺失或模糊的部分\n2. 其次：如果需要澄清，立即调用 `ask_clarification` "
    "工具 — "
    "不要在未确认的情况下开始工作\n3. 最后：所有澄清完成后，再开始规划和执行\n\n## 必须澄清的场景\n- "
    "**missing_info**: 缺少必要信息（如\"创建一个爬虫\"但没指定目标网站）\n- **ambiguous_requirement**: "
    "存在多种理解（如\"优化代码\"——性能？可读性？内存？）\n- **approach_choice**: "
    "有多种可行方案（如\"添加认证\"——JWT？OAuth？Session？）\n- **risk_confirmation**: "
    "涉及破坏性操作需要确认（如删除文件、修改生产环境）\n- **suggestion**: 有建议但需要用户确认\n\n## "
    "重要规则\n- "
    "如果任何内容不清楚、缺失或有多种理解，必须先澄清再执行\n- 不要猜测或假设用户的意图\n- "
    "每次只问一个核心问题，不要一次问太多\n</clarification_system>\n";

const std::string_view kSummaryInstruction =
    "你是一个对话摘要助手。请将以下对话历史压缩为一段简洁的摘要，保留关键信息、决策和上下文。摘要应该让后续对"
    "话能够无缝继续。"
    "用中文回复。";

// Ends in a line break so that the list's first line starts on its own row.
const std::string_view kPlanListReminder =
    "系统提示：你之前创建的任务列表仍然有效，但由于对话历史被压缩，原始的 write_todos "
    "调用已不可见。请继续追踪和更新任务列表，在任务状态变化时调用 "
    "write_todos。\n\n当前任务列表：\n";

// The leading blank line sets the note apart when it follows other text.
const std::string_view kLoopWarning =
    "\n\n["
    "系统提示：检测到你在重复调用相同的工具和参数。请停止重复操作，换一种方式解决问题或直接给出最终回答。]";

const std::string_view kLoopStop =
    "\n\n[系统提示：检测到工具调用陷入循环（相同操作已重复多次），已强制停止工具调用。请直接给出最终回答。]";

}  // namespace engine
