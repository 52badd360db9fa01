// Global configuration commands of the settings page: read every editable setting of config.toml
// with secrets masked and values bounded, apply a partial update, preview how a shell command
// would be treated by the approval rules, and probe the configured proxy for one use.
#include "commands/global_config.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "app/dispatch.hpp"
#include "character/persona_presets.hpp"
#include "app/json_fields.hpp"
#include "commands/register.hpp"
#include "shell_rules/shell_rules.hpp"
#include "character/pet_agents.hpp"
#include "engine/support.hpp"
#include "config/asr.hpp"
#include "config/tts_settings.hpp"
#include "llm/llm.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/excerpt.hpp"

namespace commands::global_config {

using app::ApiResponse;
using app::Json;
using app::OrderedJson;
using config::unified::MemoryStrategyConfig;
using config::unified::PetAgentConfig;
using config::unified::VexaloConfig;
using engine::clean_pet_fields;
using engine::normalize_pet_task_types;
using engine::PetAgentItem;
using engine::pet_agent_to_item;
using engine::sanitize_pet_agent_id;
using engine::trim_to_max_chars;
using engine::unique_pet_agent_id;
using shell_rules::ApprovalConfig;
using shell_rules::command_matches_rule;
using shell_rules::is_dangerous_run_command_with_depth;
using shell_rules::normalize_default_allowed_commands;
using shell_rules::normalize_to_three_approval_config;

namespace {

constexpr std::string_view kSecretMask = "********";
constexpr std::string_view kRemoteRelayProbe = "https://open.feishu.cn/";
constexpr std::string_view kPublicProbe = "https://www.bing.com/";
constexpr std::uint64_t kDefaultProbeSecs = 12;
constexpr std::uint64_t kMinProbeSecs = 3;
constexpr std::uint64_t kMaxProbeSecs = 30;

// ---- bounds

std::uint32_t bound_approval_timeout(std::uint32_t secs) {
    if (secs == 0) return 60;
    return std::clamp<std::uint32_t>(secs, 5, 300);
}

double bound_real(double v, double fallback, double lo, double hi) {
    if (!std::isfinite(v)) return fallback;
    return std::clamp(v, lo, hi);
}

std::uint32_t bound_count(std::uint32_t v, std::uint32_t if_zero, std::uint32_t lo, std::uint32_t hi) {
    if (v == 0) return if_zero;
    return std::clamp(v, lo, hi);
}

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

// ---- JSON forms

OrderedJson memory_strategy_json(const MemoryStrategyConfig& m) {
    OrderedJson j = OrderedJson::object();
    j["relevance_threshold"] = m.relevance_threshold;
    j["max_prompt_entries"] = m.max_prompt_entries;
    j["max_prompt_chars"] = m.max_prompt_chars;
    j["procedural_quota"] = m.procedural_quota;
    j["semantic_quota"] = m.semantic_quota;
    j["episodic_quota"] = m.episodic_quota;
    j["iteration_similarity_threshold"] = m.iteration_similarity_threshold;
    j["iteration_conflict_overlap_threshold"] = m.iteration_conflict_overlap_threshold;
    j["auto_extract_enabled"] = m.auto_extract_enabled;
    j["hotness_decay_days"] = m.hotness_decay_days;
    j["cold_archive_enabled"] = m.cold_archive_enabled;
    j["cold_archive_min_age_days"] = m.cold_archive_min_age_days;
    j["cold_archive_hotness_threshold"] = m.cold_archive_hotness_threshold;
    j["max_entry_content_chars"] = m.max_entry_content_chars;
    return j;
}

OrderedJson network_proxy_json(const config::types::NetworkProxyConfig& p) {
    OrderedJson j = OrderedJson::object();
    j["enabled"] = p.enabled;
    j["proxy_url"] = p.proxy_url;
    j["no_proxy"] = p.no_proxy;
    j["use_for_llm_chat"] = p.use_for_llm_chat;
    j["use_for_provider_test"] = p.use_for_provider_test;
    j["use_for_tts"] = p.use_for_tts;
    j["use_for_asr"] = p.use_for_asr;
    j["use_for_remote_relay"] = p.use_for_remote_relay;
    return j;
}

OrderedJson pet_json(const PetAgentItem& pet) {
    OrderedJson j = OrderedJson::object();
    j["id"] = pet.id;
    j["name"] = pet.name;
    j["description"] = pet.description;
    j["system_prompt"] = pet.system_prompt;
    j["enabled"] = pet.enabled;
    j["auto_route_enabled"] = pet.auto_route_enabled;
    j["auto_route_task_types"] = pet.auto_route_task_types;
    j["model_provider_id"] = pet.model_provider_id;
    j["model_protocol"] = pet.model_protocol;
    j["model_id"] = pet.model_id;
    return j;
}

OrderedJson optional_json(const std::optional<std::string>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

std::string masked(const std::string& secret) {
    return secret.empty() ? std::string() : std::string(kSecretMask);
}

// ---- requests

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

struct UpdateGlobalConfigRequest {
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
    std::optional<std::vector<PetAgentItem>> pet_agents;
    std::optional<MemoryStrategyUpdate> memory_strategy;
    std::optional<NetworkProxyUpdate> network_proxy;
    std::optional<bool> web_search_enabled;
    std::optional<std::string> tavily_api_key;
    std::optional<std::string> jina_api_key;
    std::optional<bool> summarization_enabled;
    std::optional<std::uint64_t> summarization_max_messages;
    std::optional<std::uint64_t> summarization_keep_recent;
    std::optional<bool> sandbox_enabled;
    std::optional<std::uint64_t> sandbox_timeout_secs;
    std::optional<bool> debug_trace_enabled;
};

std::optional<std::uint32_t> opt_u32(app::JsonFields& f, std::string_view key) {
    auto v = f.opt_unsigned(key, UINT32_MAX);
    return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
}

std::optional<std::uint64_t> opt_u64(app::JsonFields& f, std::string_view key) {
    return f.opt_unsigned(key, UINT64_MAX);
}

util::Result<MemoryStrategyUpdate> read_memory_update(const Json& v) {
    app::JsonFields f(v, "UpdateMemoryStrategyConfigRequest");
    MemoryStrategyUpdate m;
    m.relevance_threshold = f.opt_number("relevance_threshold");
    m.max_prompt_entries = opt_u32(f, "max_prompt_entries");
    m.max_prompt_chars = opt_u32(f, "max_prompt_chars");
    m.procedural_quota = opt_u32(f, "procedural_quota");
    m.semantic_quota = opt_u32(f, "semantic_quota");
    m.episodic_quota = opt_u32(f, "episodic_quota");
    m.iteration_similarity_threshold = f.opt_number("iteration_similarity_threshold");
    m.iteration_conflict_overlap_threshold = f.opt_number("iteration_conflict_overlap_threshold");
    m.auto_extract_enabled = f.opt_boolean("auto_extract_enabled");
    m.hotness_decay_days = f.opt_number("hotness_decay_days");
    m.cold_archive_enabled = f.opt_boolean("cold_archive_enabled");
    m.cold_archive_min_age_days = opt_u32(f, "cold_archive_min_age_days");
    m.cold_archive_hotness_threshold = f.opt_number("cold_archive_hotness_threshold");
    m.max_entry_content_chars = opt_u32(f, "max_entry_content_chars");
    if (!f.ok()) return f.error();
    return m;
}

util::Result<NetworkProxyUpdate> read_proxy_update(const Json& v) {
    app::JsonFields f(v, "UpdateNetworkProxyConfigRequest");
    NetworkProxyUpdate p;
    p.enabled = f.opt_boolean("enabled");
    p.proxy_url = f.opt_text("proxy_url");
    p.no_proxy = f.opt_text("no_proxy");
    p.use_for_llm_chat = f.opt_boolean("use_for_llm_chat");
    p.use_for_provider_test = f.opt_boolean("use_for_provider_test");
    p.use_for_tts = f.opt_boolean("use_for_tts");
    p.use_for_asr = f.opt_boolean("use_for_asr");
    p.use_for_remote_relay = f.opt_boolean("use_for_remote_relay");
    if (!f.ok()) return f.error();
    return p;
}

util::Result<PetAgentItem> read_pet_item(const Json& v) {
    app::JsonFields f(v, "PetAgentItem");
    PetAgentItem p;
    p.id = f.text("id");
    p.name = f.text("name");
    p.description = f.text("description");
    p.system_prompt = f.text("system_prompt");
    p.enabled = f.boolean("enabled");
    p.auto_route_enabled = f.opt_boolean("auto_route_enabled").value_or(false);
    p.auto_route_task_types = f.opt_text_list("auto_route_task_types").value_or(std::vector<std::string>{});
    p.model_provider_id = f.opt_text("model_provider_id").value_or("");
    p.model_protocol = f.opt_text("model_protocol").value_or("");
    p.model_id = f.opt_text("model_id").value_or("");
    if (!f.ok()) return f.error();
    return p;
}

template <class T, class Reader>
std::optional<T> read_nested(app::JsonFields& f, std::string_view key, Reader read) {
    const Json* v = f.opt_value(key);
    if (v == nullptr) return std::nullopt;
    auto r = read(*v);
    if (!r) {
        f.fail(key, r.error());
        return std::nullopt;
    }
    return std::move(*r);
}

util::Result<UpdateGlobalConfigRequest> read_update(const Json& v) {
    app::JsonFields f(v, "UpdateGlobalConfigRequest");
    UpdateGlobalConfigRequest r;
    r.approval_mode = f.opt_text("approval_mode");
    r.approval_timeout_secs = opt_u32(f, "approval_timeout_secs");
    r.default_allowed_commands = f.opt_text_list("default_allowed_commands");
    r.auto_allow_all_commands = f.opt_boolean("auto_allow_all_commands");
    r.log_level = f.opt_text("log_level");
    r.max_steps = opt_u32(f, "max_steps");
    r.log_retention_days = opt_u32(f, "log_retention_days");
    r.max_context_tokens = opt_u64(f, "max_context_tokens");
    r.max_output_tokens = opt_u32(f, "max_output_tokens");
    r.custom_prompt_file = f.opt_text("custom_prompt_file");
    r.max_concurrent_subagents = opt_u64(f, "max_concurrent_subagents");
    r.persona_preset = f.opt_text("persona_preset");
    r.persona_prompt = f.opt_text("persona_prompt");
    if (const Json* pets = f.opt_value("pet_agents")) {
        if (!pets->is_array()) {
            f.fail("pet_agents", "invalid type, expected a sequence");
        } else {
            std::vector<PetAgentItem> items;
            for (const Json& item : *pets) {
                auto pet = read_pet_item(item);
                if (!pet) {
                    f.fail("pet_agents", pet.error());
                    break;
                }
                items.push_back(std::move(*pet));
            }
            r.pet_agents = std::move(items);
        }
    }
    r.memory_strategy = read_nested<MemoryStrategyUpdate>(f, "memory_strategy", read_memory_update);
    r.network_proxy = read_nested<NetworkProxyUpdate>(f, "network_proxy", read_proxy_update);
    r.web_search_enabled = f.opt_boolean("web_search_enabled");
    r.tavily_api_key = f.opt_text("tavily_api_key");
    r.jina_api_key = f.opt_text("jina_api_key");
    r.summarization_enabled = f.opt_boolean("summarization_enabled");
    r.summarization_max_messages = opt_u64(f, "summarization_max_messages");
    r.summarization_keep_recent = opt_u64(f, "summarization_keep_recent");
    r.sandbox_enabled = f.opt_boolean("sandbox_enabled");
    r.sandbox_timeout_secs = opt_u64(f, "sandbox_timeout_secs");
    r.debug_trace_enabled = f.opt_boolean("debug_trace_enabled");
    if (!f.ok()) return f.error();
    return r;
}

struct PreviewRequest {
    std::string command;
    std::vector<std::string> rules;
    bool auto_allow_all_commands = false;
    std::optional<std::string> approval_mode;
};

util::Result<PreviewRequest> read_preview(const Json& v) {
    app::JsonFields f(v, "PreviewAllowedCommandMatchRequest");
    PreviewRequest r;
    r.command = f.text("command");
    r.rules = f.opt_text_list("rules").value_or(std::vector<std::string>{});
    r.auto_allow_all_commands = f.opt_boolean("auto_allow_all_commands").value_or(false);
    r.approval_mode = f.opt_text("approval_mode");
    if (!f.ok()) return f.error();
    return r;
}

struct ProxyCheckRequest {
    std::optional<std::string> scope;
    std::optional<std::string> target_url;
    std::optional<std::uint64_t> timeout_secs;
};

util::Result<ProxyCheckRequest> read_proxy_check(const Json& v) {
    app::JsonFields f(v, "CheckProxyConnectivityRequest");
    ProxyCheckRequest r;
    r.scope = f.opt_text("scope");
    r.target_url = f.opt_text("target_url");
    r.timeout_secs = opt_u64(f, "timeout_secs");
    if (!f.ok()) return f.error();
    return r;
}

// ---- applying an update

template <class T>
void set_if(const std::optional<T>& from, T& to) {
    if (from) to = *from;
}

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
    if (u.proxy_url) p.proxy_url = util::trim_copy(*u.proxy_url);
    if (u.no_proxy) p.no_proxy = util::trim_copy(*u.no_proxy);
    set_if(u.use_for_llm_chat, p.use_for_llm_chat);
    set_if(u.use_for_provider_test, p.use_for_provider_test);
    set_if(u.use_for_tts, p.use_for_tts);
    set_if(u.use_for_asr, p.use_for_asr);
    set_if(u.use_for_remote_relay, p.use_for_remote_relay);
}

// The pets to store: unnamed ones dropped, ids made unique in list order.
std::vector<PetAgentConfig> pets_to_store(const std::vector<PetAgentItem>& items) {
    std::vector<PetAgentConfig> out;
    std::unordered_set<std::string> kept_ids;
    for (const PetAgentItem& item : items) {
        std::string name = trim_to_max_chars(item.name, 48);
        if (name.empty()) continue;
        std::string source = util::is_blank(item.id) ? name : item.id;
        std::optional<std::string> id = unique_pet_agent_id(source, kept_ids);
        if (!id) continue;
        PetAgentConfig pet = item;
        pet.id = std::move(*id);
        pet.name = std::move(name);
        clean_pet_fields(pet);
        out.push_back(std::move(pet));
    }
    return out;
}

void apply_update(const UpdateGlobalConfigRequest& r, VexaloConfig& config) {
    auto& g = config.general;
    auto& a = config.agent;
    set_if(r.approval_mode, g.approval_mode);
    if (r.approval_timeout_secs) g.approval_timeout_secs = bound_approval_timeout(*r.approval_timeout_secs);
    if (r.default_allowed_commands)
        g.default_allowed_commands = normalize_default_allowed_commands(*r.default_allowed_commands);
    set_if(r.auto_allow_all_commands, g.auto_allow_all_commands);
    set_if(r.log_level, g.log_level);
    if (r.max_steps) g.max_steps = std::max<std::uint32_t>(*r.max_steps, 1);
    set_if(r.log_retention_days, g.log_retention_days);
    set_if(r.max_context_tokens, g.max_context_tokens);
    set_if(r.max_output_tokens, g.max_output_tokens);
    if (r.custom_prompt_file) {
        a.custom_prompt_file = util::is_blank(*r.custom_prompt_file) ? std::nullopt : r.custom_prompt_file;
    }
    if (r.max_concurrent_subagents) {
        a.max_concurrent_subagents =
            *r.max_concurrent_subagents == 0 ? std::nullopt : r.max_concurrent_subagents;
    }
    if (r.persona_preset) a.persona_preset = std::string(persona::resolve_preset(*r.persona_preset).id);
    if (r.persona_prompt) a.persona_prompt = persona::normalize_custom_prompt(*r.persona_prompt);
    if (r.pet_agents) a.pet_agents = pets_to_store(*r.pet_agents);
    if (r.memory_strategy) apply_memory_update(*r.memory_strategy, g.memory_strategy);
    if (r.network_proxy) apply_proxy_update(*r.network_proxy, g.network_proxy);
    set_if(r.web_search_enabled, g.web_search_enabled);
    if (r.tavily_api_key && *r.tavily_api_key != kSecretMask) g.tavily_api_key = *r.tavily_api_key;
    if (r.jina_api_key && *r.jina_api_key != kSecretMask) g.jina_api_key = *r.jina_api_key;
    set_if(r.summarization_enabled, g.summarization_enabled);
    set_if(r.summarization_max_messages, g.summarization_max_messages);
    set_if(r.summarization_keep_recent, g.summarization_keep_recent);
    set_if(r.sandbox_enabled, g.sandbox_enabled);
    set_if(r.sandbox_timeout_secs, g.sandbox_timeout_secs);
    set_if(r.debug_trace_enabled, g.debug_trace_enabled);

    g.memory_strategy = bounded(g.memory_strategy);
    ApprovalConfig approval = normalize_to_three_approval_config(g.approval_mode, g.auto_allow_all_commands);
    g.approval_mode = std::move(approval.approval_mode);
    g.auto_allow_all_commands = approval.auto_allow_all_commands;
}

// ---- proxy check

// scheme://[user[:password]@]host[:port]/path — the query and fragment left out.
std::string serialize_without_query(const util::url::Url& u) {
    std::string out = u.scheme + "://";
    if (!u.username.empty() || !u.password.empty()) {
        out += u.username;
        if (!u.password.empty()) out += ":" + u.password;
        out += "@";
    }
    out += u.host.value_or("");
    if (u.port) out += ":" + std::to_string(*u.port);
    out += u.path.empty() ? "/" : u.path;
    return out;
}

bool scope_switch_on(network::ProxyScope scope, const config::types::NetworkProxyConfig& p) {
    switch (scope) {
        case network::ProxyScope::LlmChat:
            return p.use_for_llm_chat;
        case network::ProxyScope::ProviderTest:
            return p.use_for_provider_test;
        case network::ProxyScope::Tts:
            return p.use_for_tts;
        case network::ProxyScope::Asr:
            return p.use_for_asr;
        default:
            return p.use_for_remote_relay;
    }
}

// An error text of the HTTP client with the proxy's password blanked out.
std::string without_proxy_password(std::string text, const config::types::NetworkProxyConfig& p) {
    auto parsed = util::url::parse(util::trim(p.proxy_url));
    if (!parsed || parsed->password.size() < 3) return text;
    for (std::size_t at = text.find(parsed->password); at != std::string::npos;
         at = text.find(parsed->password, at + 3))
        text.replace(at, parsed->password.size(), "***");
    return text;
}

struct ProxyCheckOutcome {
    bool success = false;
    std::optional<long> status_code;
    std::optional<std::uint64_t> latency_ms;
    std::string message;
    std::optional<std::string> error_detail;
};

ApiResponse check_proxy_connectivity_cmd(const app::Args& args) {
    const auto& req = args.record<ProxyCheckRequest>(0);
    std::string scope_text = req.scope ? util::trim_copy(*req.scope) : std::string();
    if (scope_text.empty()) scope_text = "llm_chat";
    auto scope = parse_proxy_check_scope(scope_text);
    if (!scope) return ApiResponse::error_text(scope.error());

    const config::types::NetworkProxyConfig proxy =
        config::unified::load_shared_config()->general.network_proxy;

    ProbeTarget target;
    if (!req.target_url || util::is_blank(*req.target_url)) {
        target = resolve_proxy_probe_target(*scope);
    } else {
        auto url = normalize_proxy_probe_url(*req.target_url);
        if (!url) return ApiResponse::error_text(url.error());
        target = {std::move(*url), false};
    }

    ProxyCheckOutcome outcome;
    if (!proxy.enabled) {
        outcome.message = "代理网络未启用，请先开启“启用代理网络”";
    } else if (!scope_switch_on(*scope, proxy)) {
        outcome.message = "该功能未勾选使用代理，请先在“代理生效范围”中启用";
    } else {
        network::HttpClientBuilder builder;
        builder.connect_timeout = std::chrono::milliseconds(0);  // libcurl's own; the total limit bounds it
        std::uint64_t secs =
            std::clamp(req.timeout_secs.value_or(kDefaultProbeSecs), kMinProbeSecs, kMaxProbeSecs);
        builder.total_timeout = std::chrono::seconds(secs);
        auto client = network::apply_proxy_to_builder(std::move(builder), *scope, proxy);
        if (!client) {
            outcome.message = "代理配置无效，请检查代理地址";
            outcome.error_detail = client.error();
        } else {
            auto started = std::chrono::steady_clock::now();
            auto response = network::perform(*client, network::HttpRequest{"GET", target.url, {}, {}});
            outcome.latency_ms =
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started)
                                               .count());
            if (!response) {
                outcome.message = "代理连通失败";
                outcome.error_detail = without_proxy_password(response.error(), proxy);
            } else {
                long s = response->status;
                outcome.status_code = s;
                outcome.success = s < 500;
                std::string n = std::to_string(s);
                if (s < 400) {
                    outcome.message = "代理连通正常（HTTP " + n + "）";
                } else if (s < 500) {
                    outcome.message = "代理可达目标，返回 HTTP " + n + "（通常是鉴权或路径限制）";
                } else {
                    outcome.message = "目标服务返回 HTTP " + n + "，请检查上游服务状态";
                }
            }
        }
    }

    OrderedJson j = OrderedJson::object();
    j["success"] = outcome.success;
    j["scope"] = scope_text;
    j["target_url"] = target.url;
    j["status_code"] = outcome.status_code ? OrderedJson(*outcome.status_code) : OrderedJson(nullptr);
    j["latency_ms"] = outcome.latency_ms ? OrderedJson(*outcome.latency_ms) : OrderedJson(nullptr);
    j["used_fallback_target"] = target.fallback;
    j["message"] = outcome.message;
    j["error_detail"] = optional_json(outcome.error_detail);
    return ApiResponse::success(std::move(j));
}

// ---- commands

// The reply is a pure function of the configuration: it is built and written once per cached
// configuration object and handed out as that text until the cache holds another one.
struct GlobalConfigReply {
    std::mutex mutex;
    std::shared_ptr<const VexaloConfig> source;
    std::shared_ptr<const std::string> text;
};

GlobalConfigReply& global_config_reply() {
    static GlobalConfigReply reply;
    return reply;
}

OrderedJson global_config_json(const VexaloConfig& config);

ApiResponse get_global_config(const app::Args&) {
    std::shared_ptr<const VexaloConfig> config = config::unified::load_shared_config();
    GlobalConfigReply& reply = global_config_reply();
    {
        std::lock_guard lock(reply.mutex);
        if (reply.source == config) return ApiResponse::success_text(reply.text);
    }
    OrderedJson data = global_config_json(*config);
    std::shared_ptr<const std::string> text;
    try {
        text = std::make_shared<const std::string>(data.dump());
    } catch (const std::exception&) {
        // Not writable (text that is not UTF-8): the reply body reports it, as for any command.
        return ApiResponse::success(std::move(data));
    }
    std::lock_guard lock(reply.mutex);
    reply.source = std::move(config);
    reply.text = text;
    return ApiResponse::success_text(std::move(text));
}

OrderedJson global_config_json(const VexaloConfig& config) {
    const auto& g = config.general;
    const auto& a = config.agent;
    OrderedJson pets = OrderedJson::array();
    for (const PetAgentConfig& pet : a.pet_agents)
        if (auto item = pet_agent_to_item(pet)) pets.push_back(pet_json(*item));

    OrderedJson j = OrderedJson::object();
    j["approval_mode"] = g.approval_mode;
    j["approval_timeout_secs"] = bound_approval_timeout(g.approval_timeout_secs);
    j["default_allowed_commands"] = normalize_default_allowed_commands(g.default_allowed_commands);
    j["auto_allow_all_commands"] = g.auto_allow_all_commands;
    j["log_level"] = g.log_level;
    j["max_steps"] = g.max_steps;
    j["log_retention_days"] = g.log_retention_days;
    j["max_context_tokens"] = g.max_context_tokens;
    j["max_output_tokens"] = g.max_output_tokens;
    j["custom_prompt_file"] = optional_json(a.custom_prompt_file);
    j["max_concurrent_subagents"] =
        a.max_concurrent_subagents ? OrderedJson(*a.max_concurrent_subagents) : OrderedJson(nullptr);
    j["persona_preset"] = std::string(persona::resolve_preset(a.persona_preset).id);
    j["persona_prompt"] = optional_json(a.persona_prompt);
    j["pet_agents"] = std::move(pets);
    j["memory_strategy"] = memory_strategy_json(bounded(g.memory_strategy));
    j["network_proxy"] = network_proxy_json(g.network_proxy);
    j["web_search_enabled"] = g.web_search_enabled;
    j["tavily_api_key"] = masked(g.tavily_api_key);
    j["jina_api_key"] = masked(g.jina_api_key);
    j["summarization_enabled"] = g.summarization_enabled;
    j["summarization_max_messages"] = g.summarization_max_messages;
    j["summarization_keep_recent"] = g.summarization_keep_recent;
    j["sandbox_enabled"] = g.sandbox_enabled;
    j["sandbox_timeout_secs"] = g.sandbox_timeout_secs;
    j["debug_trace_enabled"] = g.debug_trace_enabled;
    j["config_file_notice"] = config::unified::global_config_unreadable()
                                  ? OrderedJson(std::string(config::unified::kUnreadableConfigNotice))
                                  : OrderedJson(nullptr);
    return j;
}

// Load, change and save run under the configuration's update lock, so two saves from the page
// never drop each other's change; a refused proxy or a failed write leaves config.toml as it was.
ApiResponse update_global_config(const app::Args& args) {
    const auto& req = args.record<UpdateGlobalConfigRequest>(0);
    std::optional<std::string> refused;
    util::Status saved = config::unified::modify_global_config([&](VexaloConfig& config) -> util::Status {
        apply_update(req, config);
        if (config.general.network_proxy.enabled) {
            if (auto p = network::build_proxy(config.general.network_proxy); !p) {
                refused = p.error();
                return p.take_error();
            }
        }
        return {};
    });
    if (refused) return ApiResponse::error_text(*refused);
    return ApiResponse::from(saved, "保存配置失败: ");
}

ApiResponse preview_allowed_command_match(const app::Args& args) {
    const auto& req = args.record<PreviewRequest>(0);
    std::string command = util::trim_copy(req.command);
    if (command.empty()) return ApiResponse::error_text("请输入要测试的命令");
    std::string mode = req.approval_mode && !util::is_blank(*req.approval_mode)
                           ? util::trim_copy(*req.approval_mode)
                           : std::string("auto_read");
    ApprovalConfig approval = normalize_to_three_approval_config(mode, req.auto_allow_all_commands);

    bool matched = false;
    std::vector<std::string> matched_rules;
    std::string reason;
    if (approval.approval_mode == "auto_all") {
        matched = true;
        reason = "auto_all_mode";
    } else if (is_dangerous_run_command_with_depth(command, 0)) {
        reason = "dangerous_command";
    } else if (approval.auto_allow_all_commands) {
        matched = true;
        reason = "auto_allow_all";
    } else {
        for (const std::string& rule : normalize_default_allowed_commands(req.rules))
            if (command_matches_rule(command, rule)) matched_rules.push_back(rule);
        reason = matched_rules.empty() ? "no_match" : "conservative_mode";
    }
    OrderedJson j = OrderedJson::object();
    j["command"] = command;
    j["matched"] = matched;
    j["matched_rules"] = matched_rules;
    j["reason"] = reason;
    return ApiResponse::success(std::move(j));
}

}  // namespace

util::Result<network::ProxyScope> parse_proxy_check_scope(std::string_view text) {
    using network::ProxyScope;
    std::string s = util::ascii_lower(util::trim(text));
    if (s == "llm" || s == "chat" || s == "llm_chat") return ProxyScope::LlmChat;
    if (s == "test" || s == "provider" || s == "provider_test") return ProxyScope::ProviderTest;
    if (s == "tts") return ProxyScope::Tts;
    if (s == "asr") return ProxyScope::Asr;
    if (s == "remote" || s == "remote_relay") return ProxyScope::RemoteRelay;
    return util::err("不支持的自检范围: " + util::excerpt(s));
}

util::Result<std::string> normalize_proxy_probe_url(std::string_view text) {
    std::string_view t = util::trim(text);
    if (t.empty()) return util::err("自检目标地址不能为空");
    auto parsed = util::url::parse(t);
    if (!parsed) return util::err("自检目标地址格式无效");
    util::url::Url u = std::move(*parsed);
    // ws and http (wss and https) share their default port, so the port needs no change.
    if (u.scheme == "ws") {
        u.scheme = "http";
    } else if (u.scheme == "wss") {
        u.scheme = "https";
    } else if (u.scheme != "http" && u.scheme != "https") {
        return util::err("自检目标地址必须是 http(s):// 或 ws(s)://");
    }
    return serialize_without_query(u);
}

ProbeTarget resolve_proxy_probe_target(network::ProxyScope scope) {
    using network::ProxyScope;
    auto usable = [](std::string_view url) -> std::optional<std::string> {
        auto normalized = normalize_proxy_probe_url(url);
        if (!normalized) return std::nullopt;
        return std::move(*normalized);
    };
    std::optional<std::string> found;
    switch (scope) {
        case ProxyScope::LlmChat:
        case ProxyScope::ProviderTest:
            if (auto endpoint = llm::resolve_role_endpoint("general")) found = usable(endpoint->base_url);
            break;
        case ProxyScope::Tts:
            if (auto tts = config::settings::load_tts_settings(); tts && !tts->providers.empty()) {
                const config::types::TtsProviderConfig* chosen = &tts->providers.front();
                for (const auto& p : tts->providers)
                    if (p.id == tts->active_provider_id) chosen = &p;
                found = usable(chosen->endpoint);
            }
            break;
        case ProxyScope::Asr:
            if (auto asr = config::asr::load_asr_provider_store(); asr && !asr->providers.empty()) {
                const config::asr::AsrProviderConfig* chosen = &asr->providers.front();
                for (const auto& p : asr->providers)
                    if (p.id == asr->active_provider_id) chosen = &p;
                for (const auto& [mode, url] : chosen->endpoints) {
                    if ((found = usable(url))) break;
                }
            }
            break;
        default:
            return {std::string(kRemoteRelayProbe), true};
    }
    if (found) return {std::move(*found), false};
    return {std::string(kPublicProbe), true};
}

}  // namespace commands::global_config

namespace commands {

void register_global_config_commands(app::CommandTable& table) {
    using namespace commands::global_config;
    table.add_sync("get_global_config", {}, get_global_config);
    table.add_sync("update_global_config", {app::arg::record<UpdateGlobalConfigRequest>("req", read_update)},
                   update_global_config);
    table.add_sync("preview_allowed_command_match", {app::arg::record<PreviewRequest>("req", read_preview)},
                   preview_allowed_command_match);
    table.add_async("check_proxy_connectivity_cmd",
                    {app::arg::record<ProxyCheckRequest>("req", read_proxy_check)},
                    check_proxy_connectivity_cmd);
}

}  // namespace commands
