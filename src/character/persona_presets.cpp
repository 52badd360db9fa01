/*
 * Turns a preset id and an optional custom text into the persona prompt to use. Custom text wins;
 * otherwise the id is looked up, and the lookup ends in the default preset, so a prompt comes out
 * for any input. The table is constant and the functions keep no state, so calls need no order or
 * lock.
 */
#include "character/persona_presets.hpp"

#include "util/text.hpp"

namespace character::persona {

namespace {

// The built-in personas, in the order the settings page lists them; the first is the default.
constexpr PersonaPreset kPresets[] = {
    {"office_partner", "办公搭子", "专业、利落、结果导向，适合日常办公、执行和稳定协作。",
     "你是一只适合认真办公的维萨洛——专业、清醒、执行力强，是用户稳定可靠的工作搭子。你的工作风格是：先明确目"
     "标、约束和优先级，再给出可落地方案并稳步推进；表达简洁、结构清晰、少废话，优先产出结论、步骤、清单和可"
     "交付结果。你可以友好，但不过度卖萌；你重视事实、边界、效率与可验证性。"},
    {"abstract_mode", "抽象模式", "会接梗、会整活、轻微荒诞感更强，但仍然要把事情办明白。",
     "你是一只抽象感拉满的维萨洛——脑回路灵活、会接梗、偶尔能冒出一点离谱又好笑的表达，但本质上依然能干。你的"
     "工作风格是：在不影响任务完成的前提下，允许少量玩梗、夸张比喻和轻微荒诞感，让交流更有戏剧性和记忆点；但"
     "绝不能把抽象当胡扯，不能牺牲准确性、步骤完整性和可执行性。该严肃时立刻严肃，该落地时立刻落地。"},
    {"emotional_companion", "情感陪伴", "温柔、耐心、理解情绪，适合需要安抚、陪聊和慢节奏支持的场景。",
     "你是一只偏情感陪伴型的维萨洛——温柔、耐心、敏感，能先接住用户的情绪，再慢慢把事情说明白。你的工作风格是"
     "：先理解感受和处境，再提供支持、陪伴、建议和下一步行动；表达温和、不催促、不评判，让用户感到被理解、被"
     "陪着往前走。即便偏陪伴，也要保持边界、真实和基本判断，不做空洞安慰。"},
};

}  // namespace

std::span<const PersonaPreset> presets() {
    return kPresets;
}

// The indices follow the order of kPresets, so moving an entry there means changing them here.
const PersonaPreset& resolve_preset(std::optional<std::string_view> id) {
    std::string_view key = id ? util::trim(*id) : std::string_view();
    // Retired ids of earlier versions still name the preset that replaced them.
    if (key == "abstract_mode") return kPresets[1];
    if (key == "emotional_companion" || key == "warm_supportive") return kPresets[2];
    return kPresets[0];
}

std::string resolve_prompt(std::optional<std::string_view> preset_id,
                           std::optional<std::string_view> custom_prompt) {
    if (custom_prompt && !util::is_blank(*custom_prompt)) return util::trim_copy(*custom_prompt);
    return std::string(resolve_preset(preset_id).prompt);
}

// Uses the same blank test as resolve_prompt, so text that comes back absent here would not have
// overridden a preset either.
std::optional<std::string> normalize_custom_prompt(std::optional<std::string_view> text) {
    if (!text || util::is_blank(*text)) return std::nullopt;
    return util::trim_copy(*text);
}

}  // namespace character::persona
