// The settings page's view of config.toml and the update it sends: every bound and cleaning rule
// of the general settings in one place, so the reply and the stored file agree.
#include "settings/global_config.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "character/persona_presets.hpp"
#include "file_manager/file_manager.hpp"
#include "home/home.hpp"
#include "shell_rules/shell_rules.hpp"
#include "util/text.hpp"

namespace settings {

using config::unified::MemoryStrategyConfig;
using config::unified::PetAgentConfig;
using config::unified::VexaloConfig;

namespace {

// Applies a partial settings update to the stored configuration and builds the view sent back to
// the page. Fields missing from an update keep their stored values, and the bounding helpers pull
// numbers into range; several of them serve both directions, so a value out of range in storage is
// still shown bounded. Secrets leave only as a mask, and a mask that comes back means the stored
// secret stays. Checking a custom prompt path is a separate call that reports an error, while
// applying an update reports none.
std::uint32_t bound_approval_timeout(std::uint32_t secs) {
    if (secs == 0) return 60;
    return std::clamp<std::uint32_t>(secs, 5, 300);
}

// The finiteness test comes first because std::clamp would pass NaN through. Infinity also gives
// the fallback, not the upper bound.
double bound_real(double v, double fallback, double lo, double hi) {
    if (!std::isfinite(v)) return fallback;
    return std::clamp(v, lo, hi);
}

// Zero means unset and is replaced before clamping, even where the lower bound is 0: with a
// default of 8 and a range of 0 to 24, 0 gives 8 and 50 gives 24.
std::uint32_t bound_count(std::uint32_t v, std::uint32_t if_zero, std::uint32_t lo, std::uint32_t hi) {
    if (v == 0) return if_zero;
    return std::clamp(v, lo, hi);
}

// Works on a copy and can be repeated without further change, since each default lies within its
// own range. That lets both the update and the view call it.
MemoryStrategyConfig bounded(MemoryStrategyConfig m) {
    m.relevance_threshold = bound_real(m.relevance_threshold, 1.05, 0.0, 4.0);
    m.iteration_similarity_threshold = bound_real(m.iteration_similarity_threshold, 0.68, 0.3, 0.95);
    m.iteration_conflict_overlap_threshold =
        bound_real(m.iteration_conflict_overlap_threshold, 0.35, 0.1, 0.9);
    m.hotness_decay_days = bound_real(m.hotness_decay_days, 7.0, 1.0, 90.0);
    m.cold_archive_hotness_threshold = bound_real(m.cold_archive_hotness_threshold, 0.1, 0.01, 1.0);
    m.max_prompt_entries = bound_count(m.max_prompt_entries, 8, 0, 24);
    m.max_prompt_chars = bound_count(m.max_prompt_chars, 1800, 200, 8000);
    m.procedural_quota = bound_count(m.procedural_quota, 4, 0, 12);
    m.semantic_quota = bound_count(m.semantic_quota, 3, 0, 12);
    m.episodic_quota = bound_count(m.episodic_quota, 2, 0, 12);
    m.cold_archive_min_age_days = bound_count(m.cold_archive_min_age_days, 14, 0, 365);
    m.max_entry_content_chars = bound_count(m.max_entry_content_chars, 400, 100, 4000);
    return m;
}

// An unset secret stays empty, so the page can tell it from one that is set but hidden.
std::string masked(const std::string& secret) {
    return secret.empty() ? std::string() : std::string(kSecretMask);
}

// Only absence skips the assignment: a present false, zero or empty string overwrites the old
// value.
template <class T>
void set_if(const std::optional<T>& from, T& to) {
    if (from) to = *from;
}

// Copies the values as sent, without bounds; apply_update calls bounded afterwards, and any other
// caller would have to do the same.
void apply_memory_update(const MemoryStrategyUpdate& u, MemoryStrategyConfig& m) {
    set_if(u.relevance_threshold, m.relevance_threshold);
    set_if(u.max_prompt_entries, m.max_prompt_entries);
    set_if(u.max_prompt_chars, m.max_prompt_chars);
    set_if(u.procedural_quota, m.procedural_quota);
    set_if(u.semantic_quota, m.semantic_quota);
    set_if(u.episodic_quota, m.episodic_quota);
    set_if(u.iteration_similarity_threshold, m.iteration_similarity_threshold);
    set_if(u.iteration_conflict_overlap_threshold, m.iteration_conflict_overlap_threshold);
    set_if(u.auto_extract_enabled, m.auto_extract_enabled);
    set_if(u.hotness_decay_days, m.hotness_decay_days);
    set_if(u.cold_archive_enabled, m.cold_archive_enabled);
    set_if(u.cold_archive_min_age_days, m.cold_archive_min_age_days);
    set_if(u.cold_archive_hotness_threshold, m.cold_archive_hotness_threshold);
    set_if(u.max_entry_content_chars, m.max_entry_content_chars);
}

void apply_proxy_update(const NetworkProxyUpdate& u, config::types::NetworkProxyConfig& p) {
    set_if(u.enabled, p.enabled);
    if (u.proxy_url) {
        // The masked password the page was answered with stands for the stored one.
        std::string url = util::trim_copy(*u.proxy_url);
        auto [bare, password] = config::unified::split_proxy_password(url);
        if (password == kSecretMask) {
            // The old password must be read here, before p.proxy_url is overwritten below.
            std::string stored = config::unified::split_proxy_password(p.proxy_url).second;
            // With no stored password the bare address is kept, so the mask itself is not saved as
            // a password.
            url = stored.empty() ? bare : config::unified::join_proxy_password(bare, stored);
        }
        p.proxy_url = url;
    }
    if (u.no_proxy) p.no_proxy = util::trim_copy(*u.no_proxy);
    set_if(u.use_for_llm_chat, p.use_for_llm_chat);
    set_if(u.use_for_provider_test, p.use_for_provider_test);
    set_if(u.use_for_tts, p.use_for_tts);
    set_if(u.use_for_asr, p.use_for_asr);
    set_if(u.use_for_remote_relay, p.use_for_remote_relay);
}

}  // namespace

// Trims the setting, expands a leading "~" from HOME and places a relative path under the
// workspace. With HOME set to /home/u, "~/p.md" becomes /home/u/p.md. Without HOME, or in the form
// "~name/p.md", the tilde is an ordinary character and the path counts as relative.
std::filesystem::path resolve_custom_prompt_file(std::string_view value, const std::filesystem::path& workspace_dir) {
    std::string text = util::trim_copy(value);
    std::filesystem::path path(text);
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        if (text == "~") {
            path = home;
        } else if (text.rfind("~/", 0) == 0) {
            path = std::filesystem::path(home) / text.substr(2);
        }
    }
    if (!path.is_absolute()) path = workspace_dir / path;
    return path;
}

util::Status check_custom_prompt_file(std::string_view value, const std::optional<std::filesystem::path>& workspace_dir) {
    namespace fs = std::filesystem;
    // Blank means no prompt file, which apply_update stores as an absent value.
    if (util::is_blank(value)) return {};
    const fs::path workspaces = home::get_vexalo_dir() / "workspace";
    // Any session's working folder stands for the one a relative setting will be read in.
    fs::path path = resolve_custom_prompt_file(value, workspace_dir.value_or(workspaces / "_"));
    std::error_code ec;
    // Links and ".." are resolved before the folders are compared, so the test looks at where the
    // path leads and not at its spelling. The file need not exist; if resolving fails, only the
    // text of the path is normalized.
    fs::path real = fs::weakly_canonical(path, ec);
    if (ec) real = path.lexically_normal();
    auto below = [](const fs::path& p, const fs::path& root) {
        std::error_code e;
        fs::path r = fs::weakly_canonical(root, e);
        if (e) r = root.lexically_normal();
        auto rel = p.lexically_relative(r);
        // Compares the whole first component: /a/b/c relative to /a starts with "b" and is below,
        // while /x relative to /a starts with "..". The root itself gives "." and so counts as
        // below.
        return !rel.empty() && *rel.begin() != "..";
    };
    const std::string refused = "自定义提示词文件不能位于受保护目录或数据目录（~/.vexalo）内: " + util::utf8_lossy(real.string());
    // The data folder is refused apart from what lies under the workspace folder. The inequality
    // is needed because `below` also accepts the folder itself.
    if (below(real, home::get_vexalo_root()) && !(below(real, workspaces) && real != workspaces))
        return util::err(refused);
    file_manager::AccessCheckResult access = file_manager::check_path_access(real);
    if (access.kind == file_manager::AccessCheckResult::Denied) return util::err(refused);
    return {};
}

// Changes `config` in memory only. Most fields are independent, but the bounding of the memory
// settings and the approval normalization must stay last, since they work on the merged values.
// The prompt path is not checked here.
void apply_update(const GlobalConfigUpdate& r, VexaloConfig& config) {
    auto& g = config.general;
    auto& a = config.agent;
    set_if(r.approval_mode, g.approval_mode);
    if (r.approval_timeout_secs) g.approval_timeout_secs = bound_approval_timeout(*r.approval_timeout_secs);
    if (r.default_allowed_commands)
        g.default_allowed_commands =
            shell_rules::normalize_default_allowed_commands(*r.default_allowed_commands);
    set_if(r.auto_allow_all_commands, g.auto_allow_all_commands);
    set_if(r.log_level, g.log_level);
    if (r.max_steps) g.max_steps = std::max<std::uint32_t>(*r.max_steps, 1);
    set_if(r.log_retention_days, g.log_retention_days);
    set_if(r.max_context_tokens, g.max_context_tokens);
    set_if(r.max_output_tokens, g.max_output_tokens);
    if (r.custom_prompt_file) {
        // A blank path clears the setting. Any other text is stored as sent, because
        // resolve_custom_prompt_file does the trimming and expanding.
        a.custom_prompt_file = util::is_blank(*r.custom_prompt_file) ? std::nullopt : r.custom_prompt_file;
    }
    if (r.max_concurrent_subagents) {
        // Zero removes the stored limit instead of saving a limit of zero.
        a.max_concurrent_subagents =
            *r.max_concurrent_subagents == 0 ? std::nullopt : r.max_concurrent_subagents;
    }
    if (r.persona_preset)
        a.persona_preset = std::string(character::persona::resolve_preset(*r.persona_preset).id);
    if (r.persona_prompt) a.persona_prompt = character::persona::normalize_custom_prompt(*r.persona_prompt);
    if (r.pet_agents) {
        // The page sends the pets whole; a pet it sends back keeps the keys a newer version stored.
        auto pets = character::pets::pets_to_store(*r.pet_agents);
        // Pets are matched by id, and this has to happen before the old list is replaced below. A
        // stored pet missing from the update is dropped together with its extra keys.
        for (auto& pet : pets)
            for (const auto& old : a.pet_agents)
                if (old.id == pet.id) pet.unknown_keys = old.unknown_keys;
        a.pet_agents = std::move(pets);
    }
    if (r.memory_strategy) apply_memory_update(*r.memory_strategy, g.memory_strategy);
    if (r.network_proxy) apply_proxy_update(*r.network_proxy, g.network_proxy);
    set_if(r.web_search_enabled, g.web_search_enabled);
    // The mask means the key was not edited, while an empty string clears it.
    if (r.tavily_api_key && *r.tavily_api_key != kSecretMask) g.tavily_api_key = *r.tavily_api_key;
    if (r.jina_api_key && *r.jina_api_key != kSecretMask) g.jina_api_key = *r.jina_api_key;
    set_if(r.summarization_enabled, g.summarization_enabled);
    set_if(r.summarization_max_messages, g.summarization_max_messages);
    set_if(r.summarization_keep_recent, g.summarization_keep_recent);
    set_if(r.sandbox_enabled, g.sandbox_enabled);
    set_if(r.sandbox_timeout_secs, g.sandbox_timeout_secs);
    set_if(r.debug_trace_enabled, g.debug_trace_enabled);

    // Runs even when the update has no memory settings, so out-of-range values already in the
    // configuration are corrected too.
    g.memory_strategy = bounded(g.memory_strategy);
    // Mode and auto-allow flag are normalized as a pair, so both must already hold their updated
    // values; an update may have changed just one of them.
    shell_rules::ApprovalConfig approval =
        shell_rules::normalize_to_three_approval_config(g.approval_mode, g.auto_allow_all_commands);
    g.approval_mode = std::move(approval.approval_mode);
    g.auto_allow_all_commands = approval.auto_allow_all_commands;
}

// Reads the configuration without changing it: bounds and normalization applied here affect the
// reply, not the stored values.
GlobalConfigView global_config_view(const VexaloConfig& config) {
    const auto& g = config.general;
    const auto& a = config.agent;
    GlobalConfigView v;
    v.approval_mode = g.approval_mode;
    v.approval_timeout_secs = bound_approval_timeout(g.approval_timeout_secs);
    v.default_allowed_commands = shell_rules::normalize_default_allowed_commands(g.default_allowed_commands);
    v.auto_allow_all_commands = g.auto_allow_all_commands;
    v.log_level = g.log_level;
    v.max_steps = g.max_steps;
    v.log_retention_days = g.log_retention_days;
    v.max_context_tokens = g.max_context_tokens;
    v.max_output_tokens = g.max_output_tokens;
    v.custom_prompt_file = a.custom_prompt_file;
    v.max_concurrent_subagents = a.max_concurrent_subagents;
    v.persona_preset = std::string(character::persona::resolve_preset(a.persona_preset).id);
    v.persona_prompt = a.persona_prompt;
    // A pet that pet_agent_to_item cannot turn into an item is left out of the reply but stays in
    // the configuration.
    for (const PetAgentConfig& pet : a.pet_agents)
        if (auto item = character::pets::pet_agent_to_item(pet)) v.pet_agents.push_back({std::move(*item)});
    v.memory_strategy.value = bounded(g.memory_strategy);
    v.network_proxy.value = g.network_proxy;
    // The proxy settings were copied whole, so this field has to be emptied in the copy before it
    // is answered.
    v.network_proxy.value.sealed_password.clear();
    // The password of the proxy's address is a secret like the keys: answered masked.
    auto [bare, password] = config::unified::split_proxy_password(g.network_proxy.proxy_url);
    // An address without a password goes out as stored. When the masked form comes back,
    // apply_proxy_update puts the stored password in again.
    if (!password.empty()) v.network_proxy.value.proxy_url = config::unified::join_proxy_password(bare, kSecretMask);
    v.web_search_enabled = g.web_search_enabled;
    v.tavily_api_key = masked(g.tavily_api_key);
    v.jina_api_key = masked(g.jina_api_key);
    v.summarization_enabled = g.summarization_enabled;
    v.summarization_max_messages = g.summarization_max_messages;
    v.summarization_keep_recent = g.summarization_keep_recent;
    v.sandbox_enabled = g.sandbox_enabled;
    v.sandbox_timeout_secs = g.sandbox_timeout_secs;
    v.debug_trace_enabled = g.debug_trace_enabled;
    if (config::unified::global_config_unreadable())
        v.config_file_notice = std::string(config::unified::kUnreadableConfigNotice);
    return v;
}

}  // namespace settings
