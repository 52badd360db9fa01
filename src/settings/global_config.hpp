#pragma once
// The general settings of config.toml as the settings page sees and changes them: the page's view
// (values bounded, secrets masked, pets cleaned) and a partial update applied to a configuration.
// Pure.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.hpp"
#include "character/pet_agents.hpp"
#include "config/unified.hpp"
#include "util/result.hpp"

namespace settings {

// What the page receives in place of a stored secret, and sends back to keep it.
inline constexpr std::string_view kSecretMask = "********";

struct MemoryStrategyUpdate {
    std::optional<double> relevance_threshold;
    std::optional<std::uint32_t> max_prompt_entries;
    std::optional<std::uint32_t> max_prompt_chars;
    std::optional<std::uint32_t> procedural_quota;
    std::optional<std::uint32_t> semantic_quota;
    std::optional<std::uint32_t> episodic_quota;
    std::optional<double> iteration_similarity_threshold;
    std::optional<double> iteration_conflict_overlap_threshold;
    std::optional<bool> auto_extract_enabled;
    std::optional<double> hotness_decay_days;
    std::optional<bool> cold_archive_enabled;
    std::optional<std::uint32_t> cold_archive_min_age_days;
    std::optional<double> cold_archive_hotness_threshold;
    std::optional<std::uint32_t> max_entry_content_chars;
};

struct NetworkProxyUpdate {
    std::optional<bool> enabled;
    std::optional<std::string> proxy_url;
    std::optional<std::string> no_proxy;
    std::optional<bool> use_for_llm_chat;
    std::optional<bool> use_for_provider_test;
    std::optional<bool> use_for_tts;
    std::optional<bool> use_for_asr;
    std::optional<bool> use_for_remote_relay;
};

// A partial update from the page: an absent field keeps the stored value.
struct GlobalConfigUpdate {
    std::optional<std::string> approval_mode;
    std::optional<std::uint32_t> approval_timeout_secs;
    std::optional<std::vector<std::string>> default_allowed_commands;
    std::optional<bool> auto_allow_all_commands;
    std::optional<std::string> log_level;
    std::optional<std::uint32_t> max_steps;
    std::optional<std::uint32_t> log_retention_days;
    std::optional<std::uint64_t> max_context_tokens;
    std::optional<std::uint32_t> max_output_tokens;
    std::optional<std::string> custom_prompt_file;
    std::optional<std::uint64_t> max_concurrent_subagents;
    std::optional<std::string> persona_preset;
    std::optional<std::string> persona_prompt;
    std::optional<std::vector<character::pets::PetAgentItem>> pet_agents;
    std::optional<MemoryStrategyUpdate> memory_strategy;
    std::optional<NetworkProxyUpdate> network_proxy;
    std::optional<bool> web_search_enabled;
    std::optional<std::string> tavily_api_key;  // kSecretMask keeps the stored key
    std::optional<std::string> jina_api_key;    // kSecretMask keeps the stored key
    std::optional<bool> summarization_enabled;
    std::optional<std::uint64_t> summarization_max_messages;
    std::optional<std::uint64_t> summarization_keep_recent;
    std::optional<bool> sandbox_enabled;
    std::optional<std::uint64_t> sandbox_timeout_secs;
    std::optional<bool> debug_trace_enabled;
};

// Applies the fields the update holds, cleaned and bounded, then brings the memory strategy into
// its bounds and the approval mode to one of the two it can be. The proxy is not checked here.
void apply_update(const GlobalConfigUpdate& update, config::unified::VexaloConfig& config);

// Where a custom prompt file setting points: "~" and "~/…" in the home folder, a relative path in
// the session's working folder `workspace_dir`.
std::filesystem::path resolve_custom_prompt_file(std::string_view value, const std::filesystem::path& workspace_dir);
// Refuses a custom prompt file in a protected place or in the data folder (the working folders of
// sessions aside, where a relative setting points): its text would go into every system prompt.
// With no working folder given, a relative setting is checked as it would resolve in any of them.
util::Status check_custom_prompt_file(std::string_view value,
                                      const std::optional<std::filesystem::path>& workspace_dir = std::nullopt);

// The page's view of the configuration, in the page's field order: bounded values, masked secrets,
// the usable pets cleaned, and the notice when config.toml could not be read.
app::OrderedJson global_config_json(const config::unified::VexaloConfig& config);

}  // namespace settings
