#pragma once
// The global configuration file $HOME/.vexalo/config.toml. `load_config` never fails: a missing,
// unreadable or unusable file yields the built-in defaults, cached by the file's modification time
// so an outside edit is seen on the next load. The two web-search keys are plain in memory and
// stored encrypted.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "config/types.hpp"
#include "util/result.hpp"

namespace config::unified {

// A proxy URL's password apart: "http://u:p@h:1" gives {"http://u@h:1", "p"}; a URL without one
// gives itself and "".
std::pair<std::string, std::string> split_proxy_password(std::string_view url);
// `url` with `password` after its user name (as written in a URL: percent-encoded).
std::string join_proxy_password(std::string_view url, std::string_view password);

struct MemoryStrategyConfig {
    double relevance_threshold = 1.05;
    std::uint32_t max_prompt_entries = 8;
    std::uint32_t max_prompt_chars = 1800;
    std::uint32_t procedural_quota = 4;
    std::uint32_t semantic_quota = 3;
    std::uint32_t episodic_quota = 2;
    double iteration_similarity_threshold = 0.68;
    double iteration_conflict_overlap_threshold = 0.35;
    bool auto_extract_enabled = true;
    double hotness_decay_days = 7.0;
    bool cold_archive_enabled = false;
    std::uint32_t cold_archive_min_age_days = 14;
    double cold_archive_hotness_threshold = 0.1;
    std::uint32_t max_entry_content_chars = 400;
    types::UnknownKeys unknown_keys{};
    bool operator==(const MemoryStrategyConfig&) const = default;
};

struct GeneralConfig {
    std::string approval_mode = "auto_read";
    std::uint32_t approval_timeout_secs = 60;
    std::vector<std::string> default_allowed_commands;
    bool auto_allow_all_commands = false;
    std::string log_level = "info";
    std::uint32_t max_steps = 300;
    std::uint32_t log_retention_days = 7;
    std::uint64_t max_context_tokens = 0;
    std::uint32_t max_output_tokens = 8000;
    MemoryStrategyConfig memory_strategy;
    types::NetworkProxyConfig network_proxy;
    bool web_search_enabled = true;
    std::string tavily_api_key;  // plain in memory
    std::string jina_api_key;    // plain in memory
    bool summarization_enabled = true;
    std::uint64_t summarization_max_messages = 40;
    std::uint64_t summarization_keep_recent = 10;
    bool sandbox_enabled = true;
    std::uint64_t sandbox_timeout_secs = 30;
    bool debug_trace_enabled = false;
    types::UnknownKeys unknown_keys{};
    bool operator==(const GeneralConfig&) const = default;
};

struct PetAgentConfig {
    std::string id;
    std::string name;
    std::string description;
    std::string system_prompt;
    bool enabled = true;
    bool auto_route_enabled = false;
    std::vector<std::string> auto_route_task_types;
    std::string model_provider_id;
    std::string model_protocol;
    std::string model_id;
    types::UnknownKeys unknown_keys{};
    bool operator==(const PetAgentConfig&) const = default;
};

// One entry per built-in pet preset, enabled and auto-routed by the preset's task types; built anew
// on every call.
std::vector<PetAgentConfig> default_pet_agents();

struct AgentSection {
    std::optional<std::string> custom_prompt_file;
    std::optional<std::uint64_t> max_concurrent_subagents;
    std::optional<std::string> compaction_model;
    std::string persona_preset = "office_partner";
    std::optional<std::string> persona_prompt;
    std::vector<PetAgentConfig> pet_agents = default_pet_agents();
    types::UnknownKeys unknown_keys{};
    bool operator==(const AgentSection&) const = default;
};

struct VexaloConfig {
    GeneralConfig general;
    AgentSection agent;
    types::UnknownKeys unknown_keys{};
    bool operator==(const VexaloConfig&) const = default;
};

// $HOME/.vexalo/config.toml (./.vexalo when the home folder is unknown). Touches nothing.
std::filesystem::path global_config_path();
// Absent on any failure.
std::optional<settings::FileTime> global_config_modified_at(const std::filesystem::path& path);

VexaloConfig load_config();
// The cached configuration itself, read-only and shared: the same object until the file changes
// or a save replaces it, so a caller may also key its own derived values on the pointer.
std::shared_ptr<const VexaloConfig> load_shared_config();

// The notice shown (and logged as a warning) while config.toml exists but cannot be parsed: the
// defaults are in force, and the next save keeps the unreadable text as config.toml.bak.
inline constexpr std::string_view kUnreadableConfigNotice =
    "config.toml 无法解析，当前使用默认设置；下次保存时原文件将保留为 config.toml.bak";
// Whether the current config.toml is such a file.
bool global_config_unreadable();
// Writes the whole configuration atomically and refreshes the cache. A file that cannot be read
// as a configuration is first kept beside it as config.toml.bak, so a hand edit gone wrong is not
// silently lost.
util::Status save_global_config(const VexaloConfig& config);
// Load, change, save under one lock, so concurrent updates never drop each other's change.
util::Status modify_global_config(const std::function<util::Status(VexaloConfig&)>& change);

// The document's TOML forms. `parse_config_document` leaves the secret keys as stored;
// `write_config_document` expects them already in their stored form.
util::Result<VexaloConfig> parse_config_document(std::string_view text);
util::Result<std::string> write_config_document(const VexaloConfig& config);

// The rules that `command` matches, in list order, duplicates kept.
std::vector<std::string> matching_allowed_command_rules(std::string_view command,
                                                        const std::vector<std::string>& rules);

}  // namespace config::unified
