// Global configuration commands of the settings page: read every editable setting of config.toml
// with secrets masked and values bounded, apply a partial update, preview how a shell command
// would be treated by the approval rules, and probe the configured proxy for one use. The rules
// live in settings/, shell_rules/ and network/; here the requests are read and the replies built.
#include <memory>
#include <mutex>

#include "app/dispatch.hpp"
#include "app/record.hpp"
#include "commands/register.hpp"
#include "config/unified.hpp"
#include "network/proxy_check.hpp"
#include "settings/global_config.hpp"
#include "settings/probe_target.hpp"
#include "shell_rules/command_preview.hpp"
#include "util/text.hpp"

namespace config::unified {

// The record name given here, PetAgentItem, differs from the C++ type name, so a search for one
// will not find the other. The routing and model fields carry keep_default, while the first five
// do not.
constexpr auto record_fields(app::RecordTag<PetAgentConfig>) {
    using R = PetAgentConfig;
    return app::table<R>("PetAgentItem", app::field<&R::id>("id"), app::field<&R::name>("name"),
                         app::field<&R::description>("description"), app::field<&R::system_prompt>("system_prompt"),
                         app::field<&R::enabled>("enabled"),
                         app::field<&R::auto_route_enabled>("auto_route_enabled").keep_default(),
                         app::field<&R::auto_route_task_types>("auto_route_task_types").keep_default(),
                         app::field<&R::model_provider_id>("model_provider_id").keep_default(),
                         app::field<&R::model_protocol>("model_protocol").keep_default(),
                         app::field<&R::model_id>("model_id").keep_default());
}

}  // namespace config::unified

namespace settings {

// Describes a partial change, not the stored settings: these keys are what the page may send, and
// a setting without an entry here cannot be reached through this request.
constexpr auto record_fields(app::RecordTag<MemoryStrategyUpdate>) {
    using R = MemoryStrategyUpdate;
    return app::table<R>(
        "UpdateMemoryStrategyConfigRequest", app::field<&R::relevance_threshold>("relevance_threshold"),
        app::field<&R::max_prompt_entries>("max_prompt_entries"), app::field<&R::max_prompt_chars>("max_prompt_chars"),
        app::field<&R::procedural_quota>("procedural_quota"), app::field<&R::semantic_quota>("semantic_quota"),
        app::field<&R::episodic_quota>("episodic_quota"),
        app::field<&R::iteration_similarity_threshold>("iteration_similarity_threshold"),
        app::field<&R::iteration_conflict_overlap_threshold>("iteration_conflict_overlap_threshold"),
        app::field<&R::auto_extract_enabled>("auto_extract_enabled"),
        app::field<&R::hotness_decay_days>("hotness_decay_days"),
        app::field<&R::cold_archive_enabled>("cold_archive_enabled"),
        app::field<&R::cold_archive_min_age_days>("cold_archive_min_age_days"),
        app::field<&R::cold_archive_hotness_threshold>("cold_archive_hotness_threshold"),
        app::field<&R::max_entry_content_chars>("max_entry_content_chars"));
}

// Besides the address there is one switch for each use of the proxy, so the page can turn it on
// for chat and leave it off for speech, for example.
constexpr auto record_fields(app::RecordTag<NetworkProxyUpdate>) {
    using R = NetworkProxyUpdate;
    return app::table<R>("UpdateNetworkProxyConfigRequest", app::field<&R::enabled>("enabled"),
                         app::field<&R::proxy_url>("proxy_url"), app::field<&R::no_proxy>("no_proxy"),
                         app::field<&R::use_for_llm_chat>("use_for_llm_chat"),
                         app::field<&R::use_for_provider_test>("use_for_provider_test"),
                         app::field<&R::use_for_tts>("use_for_tts"), app::field<&R::use_for_asr>("use_for_asr"),
                         app::field<&R::use_for_remote_relay>("use_for_remote_relay"));
}

// update_global_config gets its request through this table, with no reader of its own. A new
// editable setting therefore needs an entry here as well as its handling in
// settings::apply_update.
constexpr auto record_fields(app::RecordTag<GlobalConfigUpdate>) {
    using R = GlobalConfigUpdate;
    return app::table<R>(
        "UpdateGlobalConfigRequest", app::field<&R::approval_mode>("approval_mode"),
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
        app::field<&R::debug_trace_enabled>("debug_trace_enabled"));
}

}  // namespace settings

namespace commands::global_config {

using app::ApiResponse;
using app::OrderedJson;
using config::unified::VexaloConfig;
using settings::GlobalConfigUpdate;

namespace {

// ---- requests

struct PreviewRequest {
    std::string command;
    std::vector<std::string> rules;
    // Stays separate from approval_mode: both are handed to the preview, and neither replaces the
    // other here.
    bool auto_allow_all_commands = false;
    // Absent or blank means "auto_read", filled in by preview_allowed_command_match.
    std::optional<std::string> approval_mode;
};

constexpr auto record_fields(app::RecordTag<PreviewRequest>) {
    using R = PreviewRequest;
    // rules and auto_allow_all_commands are not std::optional, so keep_default marks them as
    // having a default, an empty list and false. command has no such mark.
    return app::table<R>("PreviewAllowedCommandMatchRequest", app::field<&R::command>("command"),
                         app::field<&R::rules>("rules").keep_default(),
                         app::field<&R::auto_allow_all_commands>("auto_allow_all_commands").keep_default(),
                         app::field<&R::approval_mode>("approval_mode"));
}

struct ProxyCheckRequest {
    // Absent or blank means "llm_chat".
    std::optional<std::string> scope;
    // Absent or blank selects the endpoint that belongs to the scope; any other text must pass the
    // URL normalisation.
    std::optional<std::string> target_url;
    // No default is filled in here: an absent value reaches network::check_proxy as absent.
    std::optional<std::uint64_t> timeout_secs;
};

constexpr auto record_fields(app::RecordTag<ProxyCheckRequest>) {
    using R = ProxyCheckRequest;
    return app::table<R>("CheckProxyConnectivityRequest", app::field<&R::scope>("scope"),
                         app::field<&R::target_url>("target_url"), app::field<&R::timeout_secs>("timeout_secs"));
}

// ---- answers

struct ProxyCheckAnswer {
    bool success = false;
    // The trimmed text of the request, not the parsed scope: " TTS " comes back as "TTS".
    std::string scope;
    // The address really probed, so after normalisation it can differ from the text the page sent.
    std::string target_url;
    std::optional<long> status_code;
    std::optional<std::uint64_t> latency_ms;
    // Can be true only when the page gave no URL and the resolver marked its choice as a fallback.
    bool used_fallback_target = false;
    std::string message;
    std::optional<std::string> error_detail;
};

constexpr auto record_fields(app::RecordTag<ProxyCheckAnswer>) {
    using R = ProxyCheckAnswer;
    return app::table<R>("CheckProxyConnectivityAnswer", app::field<&R::success>("success"),
                         app::field<&R::scope>("scope"), app::field<&R::target_url>("target_url"),
                         app::field<&R::status_code>("status_code"), app::field<&R::latency_ms>("latency_ms"),
                         app::field<&R::used_fallback_target>("used_fallback_target"),
                         app::field<&R::message>("message"), app::field<&R::error_detail>("error_detail"));
}

struct PreviewAnswer {
    // The trimmed command the rules were tried on, which may differ from the text typed.
    std::string command;
    bool matched = false;
    std::vector<std::string> matched_rules;
    std::string reason;
};

constexpr auto record_fields(app::RecordTag<PreviewAnswer>) {
    using R = PreviewAnswer;
    return app::table<R>("PreviewAllowedCommandMatchAnswer", app::field<&R::command>("command"),
                         app::field<&R::matched>("matched"), app::field<&R::matched_rules>("matched_rules"),
                         app::field<&R::reason>("reason"));
}

// ---- commands

util::Result<ProxyCheckAnswer> check_proxy_connectivity_cmd(const ProxyCheckRequest& req) {
    // The default is put into the text before parsing, so the reply names "llm_chat" even when the
    // request named no scope.
    std::string scope_text = req.scope ? util::trim_copy(*req.scope) : std::string();
    if (scope_text.empty()) scope_text = "llm_chat";
    auto scope = network::parse_proxy_check_scope(scope_text);
    if (!scope) return util::err(scope.error());

    // Copied by value because the shared pointer returned by the call is a temporary: a reference
    // into it could dangle once this statement ends. The copy also keeps the settings unchanged
    // for the whole probe.
    const config::types::NetworkProxyConfig proxy =
        config::unified::load_shared_config()->general.network_proxy;

    settings::ProbeTarget target;
    if (!req.target_url || util::is_blank(*req.target_url)) {
        target = settings::resolve_proxy_probe_target(*scope);
    } else {
        auto url = network::normalize_proxy_probe_url(*req.target_url);
        if (!url) return util::err(url.error());
        // The false says that this address was chosen by the page and is not a fallback.
        target = {std::move(*url), false};
    }
    network::ProxyCheckOutcome outcome = network::check_proxy(*scope, target.url, proxy, req.timeout_secs);

    // A failed probe is still a normal answer, with success false and its detail filled in. Only
    // an unusable scope or URL leaves as an error above. The values are matched to the struct by
    // position, so reordering the members of ProxyCheckAnswer means reordering this list.
    return ProxyCheckAnswer{outcome.success,     scope_text,      target.url,          outcome.status_code,
                            outcome.latency_ms,  target.fallback, outcome.message,     outcome.error_detail};
}

// The reply is a pure function of the configuration: it is built and written once per cached
// configuration object and handed out as that text until the cache holds another one.
struct GlobalConfigReply {
    // Guards source and text together, since a text is valid only for the configuration it was
    // built from.
    std::mutex mutex;
    // Holding the pointer keeps that configuration alive, so its address cannot be reused by a
    // newer one. Without this, comparing pointers could take a new configuration for the cached
    // one.
    std::shared_ptr<const VexaloConfig> source;
    std::shared_ptr<const std::string> text;
};

// A function-local static is created on the first call, and the language makes that creation
// thread-safe; later access still needs the mutex inside.
GlobalConfigReply& global_config_reply() {
    static GlobalConfigReply reply;
    return reply;
}

// The page's view of config.toml (settings::global_config_view).
app::Reply<settings::GlobalConfigView> get_global_config() {
    std::shared_ptr<const VexaloConfig> config = config::unified::load_shared_config();
    GlobalConfigReply& reply = global_config_reply();
    {
        // The lock covers only the comparison and the copy of the text pointer. The reply is built
        // without it, so a slow build does not hold up other readers; two callers may then build
        // the same text, which costs time but gives the same result.
        std::lock_guard lock(reply.mutex);
        if (reply.source == config) return ApiResponse::success_text(reply.text);
    }
    OrderedJson data = app::to_answer_json(settings::global_config_view(*config));
    // Declared outside the try block because it is stored and returned after it.
    std::shared_ptr<const std::string> text;
    try {
        text = std::make_shared<const std::string>(data.dump());
    } catch (const std::exception&) {
        // Not writable (text that is not UTF-8): the reply body reports it, as for any command.
        return ApiResponse::success(std::move(data));
    }
    // Another call may have stored its reply meanwhile, and the last one wins. If that one held an
    // older configuration, the next call finds a different pointer and builds again. The text
    // returned below still belongs to the configuration this call loaded.
    std::lock_guard lock(reply.mutex);
    reply.source = std::move(config);
    // Copies the shared pointer, not the text. It must come before the move in the return below,
    // which empties the local pointer.
    reply.text = text;
    return ApiResponse::success_text(std::move(text));
}

// Load, change and save run under the configuration's update lock, so two saves from the page
// never drop each other's change; a refused proxy or a failed write leaves config.toml as it was.
util::Status update_global_config(const GlobalConfigUpdate& req) {
    // Runs before the update starts, so a bad prompt file is reported without taking the lock or
    // touching the configuration.
    if (req.custom_prompt_file) VX_TRY(settings::check_custom_prompt_file(*req.custom_prompt_file));
    // Set inside the callback to tell a refused proxy from a failed save, since both arrive as an
    // error in saved.
    std::optional<std::string> refused;
    util::Status saved = config::unified::modify_global_config([&](VexaloConfig& config) -> util::Status {
        settings::apply_update(req, config);
        // Tested after the update is applied, so the merged settings count: a request that only
        // sets enabled is checked with the address already stored. While the proxy is disabled its
        // address is not tried, and an incomplete one can be saved.
        if (config.general.network_proxy.enabled) {
            if (auto p = network::build_proxy(config.general.network_proxy); !p) {
                // Copies the message before take_error hands the error itself to
                // modify_global_config.
                refused = p.error();
                return p.take_error();
            }
        }
        return {};
    });
    // Must come before the check of saved: the proxy's own message then reaches the page without
    // the "saving failed" prefix.
    if (refused) return util::err(*refused);
    VX_TRY_PREFIXED("保存配置失败: ", std::move(saved));
    return {};
}

util::Result<PreviewAnswer> preview_allowed_command_match(const PreviewRequest& req) {
    std::string command = util::trim_copy(req.command);
    if (command.empty()) return util::err("请输入要测试的命令");
    // An absent mode and a blank one are treated alike, so "  " previews as "auto_read", while " x
    // " is trimmed to "x" and passed on for the preview to judge.
    std::string mode = req.approval_mode && !util::is_blank(*req.approval_mode)
                           ? util::trim_copy(*req.approval_mode)
                           : std::string("auto_read");
    // The rules and the switch come from the request, not from the loaded configuration, so the
    // page can try out edits that have not been saved.
    shell_rules::CommandPreview preview =
        shell_rules::preview_command(command, req.rules, mode, req.auto_allow_all_commands);
    return PreviewAnswer{command, preview.matched, preview.matched_rules, preview.reason};
}

}  // namespace

}  // namespace commands::global_config

namespace commands {

void register_global_config_commands(app::CommandTable& table) {
    using namespace commands::global_config;
    using app::args;
    using app::arg::record;
    // Handled by get_global_config above, which returns an app::Reply because it can hand out
    // ready-made text, unlike the other commands here.
    table.add_sync("get_global_config", args(), get_global_config);
    table.add_sync("update_global_config", args(record<GlobalConfigUpdate>("req")), update_global_config);
    table.add_sync("preview_allowed_command_match", args(record<PreviewRequest>("req")),
                   preview_allowed_command_match);
    // The one command here registered as asynchronous: it probes a network address and may have to
    // wait for the answer, while the others work on configuration and rules.
    table.add_async("check_proxy_connectivity_cmd", args(record<ProxyCheckRequest>("req")),
                    check_proxy_connectivity_cmd);
}

}  // namespace commands
