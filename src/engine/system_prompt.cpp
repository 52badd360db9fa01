/*
 * Builds what a chat turn needs before the model is called: the model configuration, the system
 * prompt and the attachment text. The request setup loads the configuration first, then has the
 * prompt built, then reads the attachments. The prompt builder gathers its variable parts as
 * strings, joins them with fixed template pieces for agent or chat mode, and swaps the persona in
 * as the last step. Helpers that read the custom prompt, the core files or the skills turn their
 * failures into text or leave the part empty, so just the configuration and attachment steps can
 * end the setup early. Nothing mutable is held here between calls.
 */
#include "engine/system_prompt.hpp"

#include <chrono>
#include <cstdlib>
#include <set>

#include "character/persona_presets.hpp"
#include "config/settings.hpp"
#include "config/stores.hpp"
#include "engine/chat.hpp"
#include "engine/turn_bookkeeping.hpp"
#include "memory/addon.hpp"
#include "settings/global_config.hpp"
#include "logging/logging.hpp"
#include "skills/skills.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"

namespace engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPromptLogTarget = "vexalo_work_lib::commands::chat_stream";
constexpr std::string_view kMemoryLogTarget = "vexalo_work_lib::memory";
// Where the memory texts would stand in a turn for someone other than the owner.
constexpr std::string_view kMemoryWithheld = "（本轮对话不提供记忆）";

// Opens both templates, agent and chat. The pieces carry their own line breaks and indentation
// because the builder joins them without adding separators, so editing white space at a piece's
// edge changes the prompt's layout.
constexpr std::string_view kChatPiece1 =
    "以下是当前维萨洛人格占位符，请优先遵循；若与 soul.md 中的历史描述冲突，以这里为准。\n                "
    "[维萨洛人格占位符]\n";
constexpr std::string_view kChatPiece2 = "\n\n                当前本地时间：";
constexpr std::string_view kChatPiece3 = "\n\n                当前会话 ID：";
constexpr std::string_view kChatPiece4 =
    "\n                你拥有跨会话记忆能力，以下记忆已自动注入：\n                [记忆索引 "
    "(memory/index.md)]\n";
constexpr std::string_view kChatPiece5 =
    "\n                记忆采用两级结构：索引已注入上方，详情按需通过 read_character_memory_detail(slug) "
    "工具获取。\n                [soul.md]\n";
constexpr std::string_view kChatPiece6 = "\n                [记忆外挂]\n";
constexpr std::string_view kChatPiece7 = "\n                [自定义提示词补充(custom_prompt_file)]\n";
constexpr std::string_view kChatPiece8 =
    "\n\n                回答时优先遵循这些长期记忆，若用户提出明确新偏好，以用户最新要求为准。\n            "
    "    请用中文回复，保持积极、专业、有帮助，先给结论再展开说明。";
// Agent pieces have odd numbers because the even positions are values filled in per turn: 4 is the
// local time, 6 the session id, 8 the working directory, and so on up to the skills at 24.
constexpr std::string_view kAgentPiece3 = "\n\n                当前本地时间：";
constexpr std::string_view kAgentPiece5 =
    "\n\n                你运行在用户的本地电脑上。\n                "
    "你拥有以下工具能力来帮助用户完成任务：\n                - "
    "文件系统操作（读写文件、创建目录、列出内容等）\n                - 执行 Shell 命令\n                - "
    "读写剪贴板\n                - 获取系统信息\n                - 宠物协作（call_pet：按 pet_id 召唤独立子 "
    "Agent 执行子任务并回传文本）\n\n                当前会话 ID：";
constexpr std::string_view kAgentPiece7 = "\n                当前会话默认工作目录：";
constexpr std::string_view kAgentPiece9 =
    "\n                当你需要读写文件、执行命令时，优先使用该目录（相对路径默认基于此目录）。\n\n          "
    "      记忆采用两级结构：\n                1) 记忆索引文件：";
constexpr std::string_view kAgentPiece11 =
    "\n                   - 索引已注入下方，包含每条子记忆的 slug 和摘要。\n                   - "
    "当你需要某条记忆的完整内容时，调用 read_character_memory_detail(slug) 获取。\n                2) "
    "子记忆文件目录：";
constexpr std::string_view kAgentPiece13 =
    "\n                   - 每个子记忆是一个独立 md 文件（如 user-preferences.md、daily-2026-03-29.md）。\n  "
    "                 - 更新子记忆时，用 write_file 写入对应文件，并同步更新索引文件中的摘要。\n             "
    "      - 新增子记忆时，创建新 md 文件并在索引中添加对应条目。\n                3) 个性与偏好文件：";
constexpr std::string_view kAgentPiece15 =
    "\n                   - 记录用户偏好、沟通风格、禁忌与长期习惯。\n                   - "
    "当对话中出现稳定偏好变化时，主动更新该文件。\n\n                "
    "这些记忆属于当前聊天对象，跨会话共享但不跨角色。\n                "
    "以下核心内容已自动注入到当前系统提示，不需要为读取它们额外调用 read_file：\n                [记忆索引 "
    "(memory/index.md)]\n";
constexpr std::string_view kAgentPiece17 = "\n                [soul.md]\n";
constexpr std::string_view kAgentPiece19 = "\n                [记忆外挂]\n";
constexpr std::string_view kAgentPiece21 = "\n                [自定义提示词补充(custom_prompt_file)]\n";
constexpr std::string_view kAgentPiece23 =
    "\n\n                你需要持续维护并记住以下三类信息：\n                - "
    "用户输入要求（目标、约束、风格偏好、禁止项）。\n                - "
    "你已经执行过的关键操作（做了什么、结果如何、失败原因）。\n                - "
    "你对用户说过的重要结论、承诺和后续计划。\n\n                文件修改策略（默认最小改动）：\n            "
    "    - 对已有文件，先读取上下文再修改，先定位目标片段再动手。\n                - "
    "修改已有文本文件时，优先使用 update_file 或 update_file_by_range 做精准替换；只在确有必要时才用 "
    "write_file 全量覆盖。\n                - 能局部改动就不要整文件重写；不要因顺手格式化引入无关变更。\n   "
    "             - 保持未改内容逐字不变（含换行风格、缩进、编码、注释风格）。\n                - "
    "仅在新建文件、用户明确要求、或确实需要结构性重构时，才允许全量改写，并先说明原因。\n                - "
    "如果预估改动范围异常大，先收敛方案，避免“目标很小、diff 很大”。\n\n                "
    "记忆/个性更新规则（必须通过工具调用完成）：\n                - "
    "维萨洛人格占位符由设置决定，不要试图用写文件来改写该占位符。\n                - "
    "读取注入的记忆索引时，不要重复 read_file；需要子记忆详情时用 read_character_memory_detail(slug)。\n     "
    "           - 更新子记忆时，用 write_file 写入 memory/ 下对应的 md 文件，并同步更新 memory/index.md "
    "中的摘要。\n                - 需要更新 soul.md 时，可基于当前注入内容整理完整新版本，再用 write_file "
    "写回。\n                - 除记忆目录和 soul.md 外，处理普通项目文件时默认做最小改动，不要整文件重写。\n "
    "               - 如果目录不存在，先创建目录（create_directory）或按需写入创建。\n                - "
    "未发生实质变化时不要重复写入；写入时保持结构清晰、避免冗余。\n\n                宠物协作规则（通过 "
    "call_pet 工具）：\n                - 当任务可拆分，且你判断宠物更适合执行时，优先调用 "
    "call_pet，而不是输出 /pet 文本指令。\n                - 参数约定：pet_id 选择宠物；task "
    "写清子任务；context 用于传递主流程约束与补充信息。\n                - call_pet "
    "回传的是结构化文本结果。你需要吸收其结论，再统一整理成最终回复。\n                - "
    "重要：宠物没有工具能力，无法读写文件或执行命令。如果子任务涉及生成文件内容，宠物只会在回复中返回文件内容"
    "文本，你需要自己调用 write_file 将内容保存到正确路径。\n\n                ";
constexpr std::string_view kAgentPiece25 =
    "\n\n                当用户请求涉及本地操作时，请直接使用工具完成，而不是给出脚本让用户自己执行。\n      "
    "          操作前请简要说明你要做什么，操作后汇报结果。\n                "
    "文件操作仅限于已授权目录及上述核心文件范围。\n                "
    "请用中文回复，保持积极、专业、利落，先给结论再给步骤。";

// On POSIX systems a path may hold bytes that are not UTF-8, so paths pass through this conversion
// before they join the prompt text.
std::string lossy(const fs::path& p) {
    return util::utf8_lossy(p.string());
}

// Removes one code point per round from the end, so multi-byte spaces go too. For "a", U+3000 and
// a newline (5 bytes), the first round drops the newline, the second drops the 3 bytes of U+3000,
// and the third stops at "a". Leading white space stays.
std::string trim_end(std::string_view text) {
    std::string_view t = text;
    while (!t.empty()) {
        // Trailing white space ends at a code point boundary; walk back over continuation bytes.
        std::size_t start = t.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
        std::size_t pos = start;
        bool valid = true;
        char32_t c = util::decode_utf8(t, pos, &valid);
        // The decoded character must end exactly at the end of the view. With "a" followed by a
        // stray 0x80, the walk back lands on "a", decoding ends at 1 instead of 2, and the loop
        // stops, so a malformed tail is kept as it is.
        if (!valid || pos != t.size() || !util::is_unicode_white_space(c)) break;
        t = t.substr(0, start);
    }
    return std::string(t);
}

// A character id that cannot name a folder falls back to the default character, so no path is
// ever built from it.
std::string folder_character_id(const std::optional<std::string>& character_id) {
    // Trimming comes before validation, so an id with surrounding blanks is judged, and later used
    // as a folder name, in its trimmed form. Absent, blank and rejected ids all end at the same
    // default.
    std::string id = character_id ? util::trim_copy(*character_id) : std::string();
    if (id.empty() || !character::validate_character_id(id))
        return std::string(character::kDefaultCharacterId);
    return id;
}

// Each outcome is returned as text for the prompt: not configured, refused, unreadable, missing,
// empty or loaded. The caller therefore has no error to handle.
std::string custom_prompt_file_text(const fs::path& workspace_dir) {
    config::unified::VexaloConfig config = config::unified::load_config();
    if (!config.agent.custom_prompt_file || util::is_blank(*config.agent.custom_prompt_file))
        return "（未配置）";
    const std::string& value = *config.agent.custom_prompt_file;
    fs::path path = settings::resolve_custom_prompt_file(value, workspace_dir);
    // Built before the checks so that the failure texts below also tell which path was meant.
    std::string source = "来源文件：" + lossy(path);
    // A hand-edited config.toml is held to the same places as the settings page.
    if (auto allowed = settings::check_custom_prompt_file(value, workspace_dir); !allowed)
        return source + "\n（加载失败：" + allowed.error() + "）";
    auto content = read_cached_text_file(path);
    // Two layers are told apart here: an error means the read failed, while a successful result
    // without a value means there is no such file.
    if (!content.ok()) return source + "\n（加载失败：" + content.error() + "）";
    if (!content->has_value()) return source + "\n（加载失败：文件不存在）";
    std::string text = normalize_injected_prompt_content(**content, "（文件为空）");
    // The limit counts code points, not bytes, so no character is split. The next line compares
    // byte sizes to see whether something was cut: 8001 three-byte characters are 24003 bytes,
    // 24000 are kept, and the marker is added; exactly 8000 characters get no marker.
    std::string kept = util::first_code_points(text, 8000);
    if (kept.size() < text.size()) kept += "\n...[内容已截断]";
    return source + "\n" + kept;
}

// Keeps the usual section heading, so a failed lookup still reads as the skills section, with the
// cause in place of the list.
std::string skills_failure(const std::string& error) {
    std::string out;
    out.reserve(error.size() + 96);
    out += "可用技能（Agent Skills 标准）:\n（读取已安装技能失败: ";
    out += error;
    out += "）";
    return out;
}

// An empty skill list does not mean "no skills": such a character, like a turn without one, gets
// the general section of the cached plugin state. A non-empty list narrows the section to those of
// its ids that are installed.
std::string skills_section(const std::optional<character::CharacterConfig>& character) {
    if (character && !character->skill_ids.empty()) {
        auto installed = skills::installed_plugin_id_set();
        if (!installed.ok()) return skills_failure(installed.error());
        // The set drops duplicate ids and orders them, so the order in which the character lists
        // its skills has no effect.
        std::set<std::string> bound;
        for (const std::string& id : character->skill_ids)
            if (installed->count(id) > 0) bound.insert(id);
        // Returning here matters: falling through would offer the general section to a character
        // whose bound skills are merely not installed.
        if (bound.empty()) return "可用技能（Agent Skills 标准）:\n（该聊天对象未绑定已安装的技能）";
        return skills::available_skills_prompt_section_for_ids(bound);
    }
    auto state = skills::load_cached_plugin_state();
    if (!state.ok()) return skills_failure(state.error());
    return state->prompt_section;
}

// The text under "[记忆外挂]": each memory add-on's section as "[id] title", its content and an
// empty line; the fixed note when no add-on has anything to say.
std::string memory_addon_text(std::string_view mode, std::string_view session_id, const fs::path& workspace_dir,
                              std::string_view memory_query_hint) {
    memory::MemoryPromptContext context{std::string(mode), std::string(session_id),
                                        util::utf8_lossy(workspace_dir.string()), std::string(memory_query_hint)};
    std::vector<memory::MemoryPromptSection> sections = memory::memory_runtime().collect_prompt_sections(context);
    if (sections.empty()) return "（当前无额外结构化记忆）";
    std::string out;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        // Each section already ends with a line break, so one more before every section but the
        // first leaves an empty line between them and none at the end.
        if (i) out += "\n";
        out += "[" + sections[i].id + "] " + sections[i].title + "\n" + sections[i].content + "\n";
    }
    return out;
}

// The prompt is passed apart from the preset because an override replaces only the persona text;
// name, id and summary still describe the preset it is based on.
std::string persona_block(std::string_view label, const character::persona::PersonaPreset& preset,
                          std::string_view prompt) {
    std::string out = "来源：";
    out.append(label);
    out += "\n预设名称：";
    out.append(preset.name);
    out += "\n预设 ID：";
    out.append(preset.id);
    out += "\n预设说明：";
    out.append(preset.summary);
    out += "\n人格内容：\n";
    out.append(prompt);
    return out;
}

// The result is a view into the argument, so the string must outlive it. Blank becomes nullopt,
// which lets the preset lookup see "nothing chosen" instead of an id made of spaces.
std::optional<std::string_view> non_blank(const std::string& text) {
    std::string_view t = util::trim(text);
    if (t.empty()) return std::nullopt;
    return t;
}

}  // namespace

// The filler keeps a prompt heading from standing over nothing. Other text loses only its end, so
// indentation on its first line survives.
std::string normalize_injected_prompt_content(std::string_view text, std::string_view filler) {
    if (util::is_blank(text)) return std::string(filler);
    return trim_end(text);
}

CoreFiles load_core_files_raw_for_character(const std::optional<std::string>& character_id) {
    std::string id = folder_character_id(character_id);
    (void)character::ensure_character_files(id);
    CoreFiles files;
    files.character_dir = character::characters_root() / id;
    files.memory_index_path = files.character_dir / "memory" / "index.md";
    files.soul_path = files.character_dir / "soul.md";
    // A failure here does not stop the load: the reads below still run and use whatever files
    // exist.
    if (auto s = config::settings::ensure_vexalo_runtime_files(); !s)
        logging::warn(kPromptLogTarget, "准备记忆与个性文件失败", {{"error", s.error()}});
    auto index = read_cached_text_file(files.memory_index_path);
    // A read error and a missing file both leave the field empty, and the prompt builder later
    // shows its filler for that.
    if (index.ok() && index->has_value()) files.memory_index = std::move(**index);
    auto soul = read_cached_text_file(files.soul_path);
    if (soul.ok() && soul->has_value()) files.soul = std::move(**soul);
    return files;
}

// The first source with text wins: the character's system prompt, then its preset if enabled, then
// its own persona prompt, then the global settings. Blank counts as unset at each step, but text
// that is used goes in untrimmed.
std::string resolve_character_persona_placeholder(
    const std::optional<character::CharacterConfig>& character) {
    if (character) {
        const character::CharacterConfig& c = *character;
        if (!util::is_blank(c.system_prompt))
            return "来源：聊天对象自定义 Prompt\n角色名称：" + c.name + "\n角色说明：" + c.description +
                   "\n人格内容：\n" + c.system_prompt;
        if (c.use_persona_preset) {
            std::optional<std::string_view> preset_id = non_blank(c.persona_preset);
            const character::persona::PersonaPreset& preset = character::persona::resolve_preset(preset_id);
            // With the preset enabled, the character's persona prompt acts as an override of it,
            // and the label says so.
            if (!util::is_blank(c.persona_prompt)) {
                std::string prompt =
                    character::persona::resolve_prompt(preset_id, std::string_view(c.persona_prompt));
                return persona_block("自定义覆盖（基于预设：" + std::string(preset.name) + "）", preset,
                                     prompt);
            }
            return persona_block("预设：" + std::string(preset.name), preset, preset.prompt);
        }
        // Reached only when the preset is switched off, so here the same field stands alone as the
        // persona.
        if (!util::is_blank(c.persona_prompt))
            return "来源：聊天对象自定义人格\n角色名称：" + c.name + "\n人格内容：\n" + c.persona_prompt;
    }
    // Also reached by a character that has neither prompt text nor an enabled preset.
    config::unified::VexaloConfig config = config::unified::load_config();
    std::optional<std::string_view> custom;
    // A view into the local config, which has to stay alive until the block is built.
    if (config.agent.persona_prompt) custom = std::string_view(*config.agent.persona_prompt);
    const character::persona::PersonaPreset& preset =
        character::persona::resolve_preset(std::string_view(config.agent.persona_preset));
    std::string prompt =
        character::persona::resolve_prompt(std::string_view(config.agent.persona_preset), custom);
    // A blank override is labelled as the plain preset, the same as an absent one.
    bool overridden = custom && !util::is_blank(*custom);
    std::string label = overridden ? "自定义覆盖（基于预设：" + std::string(preset.name) + "）"
                                   : "预设：" + std::string(preset.name);
    return persona_block(label, preset, prompt);
}

std::string inject_vexalo_persona_placeholder(std::string_view prompt, std::string_view persona) {
    std::string out;
    out.reserve(prompt.size() + persona.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = prompt.find(kPersonaPlaceholder, pos);
        if (hit == std::string_view::npos) break;
        out.append(prompt.substr(pos, hit - pos));
        out.append(persona);
        // Moves past the token in the source, not in the output, so a persona that itself contains
        // the token is copied as is and cannot make the loop endless.
        pos = hit + kPersonaPlaceholder.size();
    }
    out.append(prompt.substr(pos));
    return out;
}

std::string build_system_prompt_for_character(std::string_view mode, std::string_view session_id,
                                              const fs::path& workspace_dir,
                                              std::string_view memory_query_hint,
                                              const std::optional<character::CharacterConfig>& character,
                                              bool with_memory) {
    std::optional<std::string> character_id;
    if (character) character_id = character->id;
    CoreFiles core = load_core_files_raw_for_character(character_id);
    // The withheld note differs from the empty filler on purpose of meaning: the filler invites
    // the model to write memories, the note only says that none are provided this turn.
    std::string memory_index =
        with_memory
            ? normalize_injected_prompt_content(core.memory_index, "（当前为空，可在产生长期稳定信息后写入）")
            : std::string(kMemoryWithheld);
    std::string soul =
        normalize_injected_prompt_content(core.soul, "（当前为空，请尽快补充稳定的个性与偏好设定）");
    fs::path memory_dir = core.character_dir / "memory";
    // The add-ons are not even asked when memory is withheld, since collecting their sections and
    // dropping them afterwards could still count them as used.
    std::string addons = with_memory ? memory_addon_text(mode, session_id, workspace_dir, memory_query_hint)
                                     : std::string(kMemoryWithheld);
    std::string persona = resolve_character_persona_placeholder(character);
    std::string custom_prompt = custom_prompt_file_text(workspace_dir);
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::string local_time =
        util::time_format::local_strftime(static_cast<std::int64_t>(now), "%Y-%m-%d %H:%M:%S");

    std::string prompt;
    // Only a starting capacity; add-ons, persona and skills are not included, and the string grows
    // when they need more.
    prompt.reserve(8192 + memory_index.size() + soul.size() + custom_prompt.size());
    auto put = [&prompt](std::string_view s) { prompt.append(s); };
    // The match is exact and case-sensitive; any other mode, an empty one included, gets the chat
    // template.
    if (mode == "agent") {
        put(kChatPiece1);
        put(kPersonaPlaceholder);
        put(kAgentPiece3);
        put(local_time);
        put(kAgentPiece5);
        put(session_id);
        put(kAgentPiece7);
        put(lossy(workspace_dir));
        put(kAgentPiece9);
        put(lossy(core.memory_index_path));
        put(kAgentPiece11);
        put(lossy(memory_dir));
        put(kAgentPiece13);
        put(lossy(core.soul_path));
        put(kAgentPiece15);
        put(memory_index);
        put(kAgentPiece17);
        put(soul);
        put(kAgentPiece19);
        put(addons);
        put(kAgentPiece21);
        put(custom_prompt);
        put(kAgentPiece23);
        // Looked up inside this branch, so a chat turn never loads skill state.
        put(skills_section(character));
        put(kAgentPiece25);
    } else {
        put(kChatPiece1);
        put(kPersonaPlaceholder);
        put(kChatPiece2);
        put(local_time);
        put(kChatPiece3);
        put(session_id);
        put(kChatPiece4);
        put(memory_index);
        put(kChatPiece5);
        put(soul);
        put(kChatPiece6);
        put(addons);
        put(kChatPiece7);
        put(custom_prompt);
        put(kChatPiece8);
    }
    // The replacement runs over the finished prompt, so a token that occurs in the soul, memory or
    // custom prompt text is replaced by the persona as well.
    return inject_vexalo_persona_placeholder(prompt, persona);
}

util::Result<ChatRequestSetup> prepare_chat_request_setup(const ChatRequestSetupInput& input) {
    ChatRequestSetup setup;
    // Both configuration loads come before the costlier prompt work, and a failure in either
    // returns at once with the same prefix.
    setup.active = VX_TRY_PREFIXED("读取模型配置失败: ", config::settings::load_active_config());
    setup.providers = VX_TRY_PREFIXED("读取模型配置失败: ", config::settings::load_provider_store());
    // This copy is for the caller; the prompt helpers load the configuration themselves instead of
    // receiving it.
    setup.config = config::unified::load_config();
    setup.system_prompt = build_system_prompt_for_character(input.mode, input.session_id, input.workspace_dir,
                                                            input.memory_query_hint, input.character,
                                                            input.with_memory);
    // An attachment error discards the whole setup, including the prompt already built.
    setup.attachment_text = VX_TRY(read_attachment_contents(input.attachments, input.workspace_dir));
    return setup;
}

}  // namespace engine
