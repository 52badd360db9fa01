// Global configuration commands of the settings page: read every editable setting of config.toml
// with secrets masked and values bounded, apply a partial update, preview how a shell command
// would be treated by the approval rules, and probe the configured proxy for one use. The rules
// live in settings/, shell_rules/ and network/; here the requests are read and the replies built.
#include <memory>
#include <mutex>

#include "app/dispatch.hpp"
#include "app/json_fields.hpp"
#include "commands/register.hpp"
#include "config/unified.hpp"
#include "network/proxy_check.hpp"
#include "settings/global_config.hpp"
#include "settings/probe_target.hpp"
#include "shell_rules/command_preview.hpp"
#include "util/text.hpp"

namespace commands::global_config {

using app::ApiResponse;
using app::Json;
using app::OrderedJson;
using config::unified::VexaloConfig;
using character::pets::PetAgentItem;
using settings::GlobalConfigUpdate;
using settings::MemoryStrategyUpdate;
using settings::NetworkProxyUpdate;

namespace {

// ---- requests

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

util::Result<GlobalConfigUpdate> read_update(const Json& v) {
    app::JsonFields f(v, "UpdateGlobalConfigRequest");
    GlobalConfigUpdate r;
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

// ---- commands

ApiResponse check_proxy_connectivity_cmd(const app::Args& args) {
    const auto& req = args.record<ProxyCheckRequest>(0);
    std::string scope_text = req.scope ? util::trim_copy(*req.scope) : std::string();
    if (scope_text.empty()) scope_text = "llm_chat";
    auto scope = network::parse_proxy_check_scope(scope_text);
    if (!scope) return ApiResponse::error_text(scope.error());

    const config::types::NetworkProxyConfig proxy =
        config::unified::load_shared_config()->general.network_proxy;

    settings::ProbeTarget target;
    if (!req.target_url || util::is_blank(*req.target_url)) {
        target = settings::resolve_proxy_probe_target(*scope);
    } else {
        auto url = network::normalize_proxy_probe_url(*req.target_url);
        if (!url) return ApiResponse::error_text(url.error());
        target = {std::move(*url), false};
    }
    network::ProxyCheckOutcome outcome = network::check_proxy(*scope, target.url, proxy, req.timeout_secs);

    OrderedJson j = OrderedJson::object();
    j["success"] = outcome.success;
    j["scope"] = scope_text;
    j["target_url"] = target.url;
    j["status_code"] = outcome.status_code ? OrderedJson(*outcome.status_code) : OrderedJson(nullptr);
    j["latency_ms"] = outcome.latency_ms ? OrderedJson(*outcome.latency_ms) : OrderedJson(nullptr);
    j["used_fallback_target"] = target.fallback;
    j["message"] = outcome.message;
    j["error_detail"] = outcome.error_detail ? OrderedJson(*outcome.error_detail) : OrderedJson(nullptr);
    return ApiResponse::success(std::move(j));
}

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

ApiResponse get_global_config(const app::Args&) {
    std::shared_ptr<const VexaloConfig> config = config::unified::load_shared_config();
    GlobalConfigReply& reply = global_config_reply();
    {
        std::lock_guard lock(reply.mutex);
        if (reply.source == config) return ApiResponse::success_text(reply.text);
    }
    OrderedJson data = settings::global_config_json(*config);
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

// Load, change and save run under the configuration's update lock, so two saves from the page
// never drop each other's change; a refused proxy or a failed write leaves config.toml as it was.
ApiResponse update_global_config(const app::Args& args) {
    const auto& req = args.record<GlobalConfigUpdate>(0);
    std::optional<std::string> refused;
    util::Status saved = config::unified::modify_global_config([&](VexaloConfig& config) -> util::Status {
        settings::apply_update(req, config);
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
    shell_rules::CommandPreview preview =
        shell_rules::preview_command(command, req.rules, mode, req.auto_allow_all_commands);
    OrderedJson j = OrderedJson::object();
    j["command"] = command;
    j["matched"] = preview.matched;
    j["matched_rules"] = preview.matched_rules;
    j["reason"] = preview.reason;
    return ApiResponse::success(std::move(j));
}

}  // namespace

}  // namespace commands::global_config

namespace commands {

void register_global_config_commands(app::CommandTable& table) {
    using namespace commands::global_config;
    table.add_sync("get_global_config", {}, get_global_config);
    table.add_sync("update_global_config", {app::arg::record<GlobalConfigUpdate>("req", read_update)},
                   update_global_config);
    table.add_sync("preview_allowed_command_match", {app::arg::record<PreviewRequest>("req", read_preview)},
                   preview_allowed_command_match);
    table.add_async("check_proxy_connectivity_cmd",
                    {app::arg::record<ProxyCheckRequest>("req", read_proxy_check)},
                    check_proxy_connectivity_cmd);
}

}  // namespace commands
