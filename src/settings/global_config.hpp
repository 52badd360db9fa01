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

#include "app/record.hpp"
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

// ---- the page's view of the configuration
//
// Declared once here: the answer of `get_global_config` is written from these tables, and the
// page's type of it is generated from them. The parts wrap the stored records, so that a stored
// field and its key in the view sit side by side.

struct MemoryStrategyView {
    config::unified::MemoryStrategyConfig value;  // bounded
};

constexpr auto record_fields(app::RecordTag<MemoryStrategyView>) {
    using R = MemoryStrategyView;
    using M = config::unified::MemoryStrategyConfig;
    return app::table<R>(
        "MemoryStrategyConfig", app::field<&R::value, &M::relevance_threshold>("relevance_threshold"),
        app::field<&R::value, &M::max_prompt_entries>("max_prompt_entries"),
        app::field<&R::value, &M::max_prompt_chars>("max_prompt_chars"),
        app::field<&R::value, &M::procedural_quota>("procedural_quota"),
        app::field<&R::value, &M::semantic_quota>("semantic_quota"),
        app::field<&R::value, &M::episodic_quota>("episodic_quota"),
        app::field<&R::value, &M::iteration_similarity_threshold>("iteration_similarity_threshold"),
        app::field<&R::value, &M::iteration_conflict_overlap_threshold>("iteration_conflict_overlap_threshold"),
        app::field<&R::value, &M::auto_extract_enabled>("auto_extract_enabled"),
        app::field<&R::value, &M::hotness_decay_days>("hotness_decay_days"),
        app::field<&R::value, &M::cold_archive_enabled>("cold_archive_enabled"),
        app::field<&R::value, &M::cold_archive_min_age_days>("cold_archive_min_age_days"),
        app::field<&R::value, &M::cold_archive_hotness_threshold>("cold_archive_hotness_threshold"),
        app::field<&R::value, &M::max_entry_content_chars>("max_entry_content_chars"));
}

struct NetworkProxyView {
    config::types::NetworkProxyConfig value;  // proxy_url with its password masked, no sealed password
};

constexpr auto record_fields(app::RecordTag<NetworkProxyView>) {
    using R = NetworkProxyView;
    using P = config::types::NetworkProxyConfig;
    return app::table<R>("NetworkProxyConfig", app::field<&R::value, &P::enabled>("enabled"),
                         app::field<&R::value, &P::proxy_url>("proxy_url"),
                         app::field<&R::value, &P::no_proxy>("no_proxy"),
                         app::field<&R::value, &P::use_for_llm_chat>("use_for_llm_chat"),
                         app::field<&R::value, &P::use_for_provider_test>("use_for_provider_test"),
                         app::field<&R::value, &P::use_for_tts>("use_for_tts"),
                         app::field<&R::value, &P::use_for_asr>("use_for_asr"),
                         app::field<&R::value, &P::use_for_remote_relay>("use_for_remote_relay"));
}

// A usable pet as the page is answered it: every field present, where the update's form of a pet
// may leave the later ones out.
struct PetAgentView {
    character::pets::PetAgentItem value;
};

constexpr auto record_fields(app::RecordTag<PetAgentView>) {
    using R = PetAgentView;
    using P = character::pets::PetAgentItem;
    return app::table<R>("PetAgentView", app::field<&R::value, &P::id>("id"), app::field<&R::value, &P::name>("name"),
                         app::field<&R::value, &P::description>("description"),
                         app::field<&R::value, &P::system_prompt>("system_prompt"),
                         app::field<&R::value, &P::enabled>("enabled"),
                         app::field<&R::value, &P::auto_route_enabled>("auto_route_enabled"),
                         app::field<&R::value, &P::auto_route_task_types>("auto_route_task_types"),
                         app::field<&R::value, &P::model_provider_id>("model_provider_id"),
                         app::field<&R::value, &P::model_protocol>("model_protocol"),
                         app::field<&R::value, &P::model_id>("model_id"));
}

// The configuration as the settings page sees it: bounded values, masked secrets, the usable pets
// cleaned, and the notice when config.toml could not be read.
struct GlobalConfigView {
    std::string approval_mode;
    std::uint32_t approval_timeout_secs = 0;
    std::vector<std::string> default_allowed_commands;
    bool auto_allow_all_commands = false;
    std::string log_level;
    std::uint32_t max_steps = 0;
    std::uint32_t log_retention_days = 0;
    std::uint64_t max_context_tokens = 0;
    std::uint32_t max_output_tokens = 0;
    std::optional<std::string> custom_prompt_file;
    std::optional<std::uint64_t> max_concurrent_subagents;
    std::string persona_preset;
    std::optional<std::string> persona_prompt;
    std::vector<PetAgentView> pet_agents;
    MemoryStrategyView memory_strategy;
    NetworkProxyView network_proxy;
    bool web_search_enabled = false;
    std::string tavily_api_key;  // kSecretMask, or empty when none is stored
    std::string jina_api_key;    // kSecretMask, or empty when none is stored
    bool summarization_enabled = false;
    std::uint64_t summarization_max_messages = 0;
    std::uint64_t summarization_keep_recent = 0;
    bool sandbox_enabled = false;
    std::uint64_t sandbox_timeout_secs = 0;
    bool debug_trace_enabled = false;
    std::optional<std::string> config_file_notice;  // read only
};

constexpr auto record_fields(app::RecordTag<GlobalConfigView>) {
    using R = GlobalConfigView;
    return app::table<R>(
        "GlobalConfigView", app::field<&R::approval_mode>("approval_mode"),
        app::field<&R::approval_timeout_secs>("approval_timeout_secs"),
        app::field<&R::default_allowed_commands>("default_allowed_commands"),
        app::field<&R::auto_allow_all_commands>("auto_allow_all_commands"), app::field<&R::log_level>("log_level"),
        app::field<&R::max_steps>("max_steps"), app::field<&R::log_retention_days>("log_retention_days"),
        app::field<&R::max_context_tokens>("max_context_tokens"),
        app::field<&R::max_output_tokens>("max_output_tokens"),
        app::field<&R::custom_prompt_file>("custom_prompt_file"),
        app::field<&R::max_concurrent_subagents>("max_concurrent_subagents"),
        app::field<&R::persona_preset>("persona_preset"), app::field<&R::persona_prompt>("persona_prompt"),
        app::field<&R::pet_agents>("pet_agents"), app::field<&R::memory_strategy>("memory_strategy"),
        app::field<&R::network_proxy>("network_proxy"), app::field<&R::web_search_enabled>("web_search_enabled"),
        app::field<&R::tavily_api_key>("tavily_api_key"), app::field<&R::jina_api_key>("jina_api_key"),
        app::field<&R::summarization_enabled>("summarization_enabled"),
        app::field<&R::summarization_max_messages>("summarization_max_messages"),
        app::field<&R::summarization_keep_recent>("summarization_keep_recent"),
        app::field<&R::sandbox_enabled>("sandbox_enabled"),
        app::field<&R::sandbox_timeout_secs>("sandbox_timeout_secs"),
        app::field<&R::debug_trace_enabled>("debug_trace_enabled"),
        app::field<&R::config_file_notice>("config_file_notice"));
}

GlobalConfigView global_config_view(const config::unified::VexaloConfig& config);

}  // namespace settings
