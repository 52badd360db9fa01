#pragma once
// Turn preparation: the model configuration, the global configuration and the system prompt of
// the character that answers, composed from its persona, its memory index and soul, the memory
// add-ons, the custom prompt file and, in agent mode, the capability list, working rules and skills.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "character/character.hpp"
#include "config/types.hpp"
#include "config/unified.hpp"
#include "util/result.hpp"

namespace engine {

inline constexpr std::string_view kPersonaPlaceholder = "__VEXALO_PERSONA_PLACEHOLDER__";

struct CoreFiles {
    std::filesystem::path character_dir;
    std::filesystem::path memory_index_path;
    std::filesystem::path soul_path;
    std::string memory_index;  // empty when missing or unreadable
    std::string soul;          // empty when missing or unreadable
};

// The character's folder and texts (absent or blank id: the default character). Makes the runtime
// files and the character's files exist first; failures there are logged, never returned.
CoreFiles load_core_files_raw_for_character(const std::optional<std::string>& character_id);

// The filler for an empty or blank text, else the text without trailing white space.
std::string normalize_injected_prompt_content(std::string_view text, std::string_view filler);

// The persona section: the character's own prompt, its preset (possibly overridden), its custom
// persona, or the global persona of config.toml, each with its source lines.
std::string resolve_character_persona_placeholder(const std::optional<character::CharacterConfig>& character);

// Every occurrence of the placeholder token replaced by `persona` (not searched again).
std::string inject_vexalo_persona_placeholder(std::string_view prompt, std::string_view persona);

// The system prompt: the agent template for mode "agent", the chat template otherwise. Never
// fails: every problem becomes text in the prompt or a log record. Without `with_memory` (a turn
// for someone other than the owner) the memory index and the memory add-ons' sections are left
// out and not counted as used; the persona and soul.md stay.
std::string build_system_prompt_for_character(std::string_view mode, std::string_view session_id,
                                              const std::filesystem::path& workspace_dir,
                                              std::string_view memory_query_hint,
                                              const std::optional<character::CharacterConfig>& character,
                                              bool with_memory = true);

struct ChatRequestSetup {
    config::types::ActiveConfig active;
    config::types::ProviderStore providers;
    config::unified::VexaloConfig config;
    std::string system_prompt;
    std::string attachment_text;  // empty without attachments
};

struct ChatRequestSetupInput {
    std::string mode;
    std::string session_id;
    std::filesystem::path workspace_dir;
    std::string memory_query_hint;
    std::vector<std::string> attachments;
    std::optional<character::CharacterConfig> character;
    bool with_memory = true;
};

// Blocking; the streamed turn runs it on the pool for blocking work. Fails with
// "读取模型配置失败: " + cause, or with the attachment reader's error text.
util::Result<ChatRequestSetup> prepare_chat_request_setup(const ChatRequestSetupInput& input);

}  // namespace engine
