#pragma once
// The three built-in personas of the assistant and the mapping of preset ids (retired ones
// included) onto them. A persona is the short text that sets temperament, working style and tone
// in the system prompt.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace character::persona {

struct PersonaPreset {
    std::string_view id;
    std::string_view name;
    std::string_view summary;
    std::string_view prompt;
};

// office_partner (the default), abstract_mode, emotional_companion.
std::span<const PersonaPreset> presets();

// The preset an id names after trimming (compared case-sensitively); retired ids map to their
// successor, and absent, blank or unknown ids to the default. Never fails.
const PersonaPreset& resolve_preset(std::optional<std::string_view> id);

// The custom prompt, trimmed, when it holds text; otherwise the prompt of the named preset.
std::string resolve_prompt(std::optional<std::string_view> preset_id,
                           std::optional<std::string_view> custom_prompt);

// Trimmed; absent when absent or blank.
std::optional<std::string> normalize_custom_prompt(std::optional<std::string_view> text);

}  // namespace character::persona
