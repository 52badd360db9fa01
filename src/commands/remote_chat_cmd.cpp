// The relay's commands: status and stop of the one relay runtime, the relay log's pages and
// cleanup, and the stored bot settings of both platforms. Thin: read the request, call the
// remote_chat module, answer. The start commands live in remote_chat_start_cmd.cpp.
#include "app/dispatch.hpp"
#include "commands/register.hpp"
#include "remote_chat/relay_log.hpp"
#include "remote_chat/relay_mode.hpp"
#include "remote_chat/runtime.hpp"
#include "remote_chat/settings_store.hpp"

namespace commands {

namespace {

using app::Json;
using app::OrderedJson;
using remote_chat::Platform;

struct ListLogsRequest {
    std::optional<std::uint32_t> limit;
    std::optional<std::uint64_t> cursor;
    std::optional<std::string> platform;
};

struct CleanupLogsRequest {
    std::optional<std::uint32_t> keep_days;
};

std::string relay_invalid_type(const Json& v, const char* expected) {
    return "invalid type: " + std::string(v.type_name()) + " " + v.dump() + ", expected " + expected;
}

util::Result<std::optional<std::uint64_t>> relay_read_unsigned(const Json* v, std::uint64_t max,
                                                         const char* expected) {
    if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= max)
        return std::optional<std::uint64_t>(v->get<std::uint64_t>());
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0 &&
        static_cast<std::uint64_t>(v->get<std::int64_t>()) <= max)
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v->get<std::int64_t>()));
    return util::err(relay_invalid_type(*v, expected));
}

// A record given as an object (by key) or as an array of its values in key order.
const Json* relay_field(const Json& v, const char* key, std::size_t position) {
    if (v.is_object()) {
        auto it = v.find(key);
        return it == v.end() ? nullptr : &*it;
    }
    return position < v.size() ? &v[position] : nullptr;
}

util::Result<ListLogsRequest> read_list_logs_request(const Json& v) {
    if (!v.is_object() && !v.is_array())
        return util::err(relay_invalid_type(v, "struct ListFeishuRemoteLogsRequest"));
    if (v.is_array() && v.size() > 3)
        return util::err("invalid length " + std::to_string(v.size()) + ", expected 3 elements");
    ListLogsRequest r;
    auto limit = VX_TRY(relay_read_unsigned(relay_field(v, "limit", 0), UINT32_MAX, "u32"));
    if (limit) r.limit = static_cast<std::uint32_t>(*limit);
    r.cursor = VX_TRY(relay_read_unsigned(relay_field(v, "cursor", 1), UINT64_MAX, "usize"));
    if (const Json* p = relay_field(v, "platform", 2); p != nullptr && !p->is_null()) {
        if (!p->is_string()) return util::err(relay_invalid_type(*p, "a string"));
        r.platform = p->get<std::string>();
    }
    return r;
}

util::Result<CleanupLogsRequest> read_cleanup_logs_request(const Json& v) {
    if (!v.is_object() && !v.is_array())
        return util::err(relay_invalid_type(v, "struct CleanupFeishuRemoteLogsRequest"));
    if (v.is_array() && v.size() > 1)
        return util::err("invalid length " + std::to_string(v.size()) + ", expected 1 element");
    CleanupLogsRequest r;
    auto days = VX_TRY(relay_read_unsigned(relay_field(v, "keep_days", 0), UINT32_MAX, "u32"));
    if (days) r.keep_days = static_cast<std::uint32_t>(*days);
    return r;
}

// The stored settings that a status answer needs; a settings file that cannot be read counts as
// not configured.
std::pair<bool, std::optional<std::string>> stored_state(Platform platform) {
    auto saved = remote_chat::load_saved_config(platform);
    if (!saved || !*saved) return {false, std::nullopt};
    return {remote_chat::is_configured(*saved), (*saved)->relay_mode};
}

app::ApiResponse relay_status(Platform platform) {
    auto [configured, mode] = stored_state(platform);
    return app::ApiResponse::success(to_json(remote_chat::runtime_snapshot(
        configured, mode, platform == Platform::Feishu ? "feishu" : "dingtalk")));
}

app::ApiResponse stop_relay(Platform platform) {
    return app::ApiResponse::success(to_json(remote_chat::stop_remote_relay(platform)));
}

app::ApiResponse list_logs(const app::Args& args) {
    const auto& req = args.record<ListLogsRequest>(0);
    std::uint32_t limit = req.limit.value_or(40);
    if (limit == 0) limit = 1;
    if (limit > 200) limit = 200;
    std::optional<std::string> platform;
    if (req.platform) platform = remote_chat::normalize_remote_platform(*req.platform);
    return app::ApiResponse::success(
        to_json(remote_chat::paginate_remote_logs(limit, req.cursor.value_or(0), platform)));
}

app::ApiResponse cleanup_logs(const app::Args& args) {
    auto result = remote_chat::cleanup_remote_logs(args.record<CleanupLogsRequest>(0).keep_days);
    if (!result) return app::ApiResponse::error_text(result.error());
    return app::ApiResponse::success(to_json(*result));
}

app::ApiResponse stored_config(Platform platform) {
    auto saved = remote_chat::load_saved_config(platform);
    if (!saved) return app::ApiResponse::error_text(saved.error());
    OrderedJson j;
    const auto& table = *saved;
    j["configured"] = remote_chat::is_configured(table);
    j["app_id"] = table ? table->app_id : "";
    j["has_app_secret"] = table && !table->encrypted_app_secret.empty();
    j["open_base_url"] = table
                             ? table->open_base_url
                             : (platform == Platform::Feishu ? remote_chat::default_feishu_open_base_url()
                                                             : remote_chat::default_dingtalk_open_base_url());
    j["relay_mode"] = remote_chat::normalize_relay_mode(table ? std::optional<std::string>(table->relay_mode)
                                                              : std::nullopt);
    j["updated_at"] = table && table->updated_at ? OrderedJson(*table->updated_at) : OrderedJson();
    j["last_connected_at"] =
        table && table->last_connected_at ? OrderedJson(*table->last_connected_at) : OrderedJson();
    j["allowed_sender_ids"] = table ? OrderedJson(table->allowed_sender_ids) : OrderedJson::array();
    return app::ApiResponse::success(std::move(j));
}

}  // namespace

void register_remote_chat_commands(app::CommandTable& table) {
    using namespace app;
    table.add_sync("get_feishu_remote_relay_status", {},
                   [](const Args&) { return relay_status(Platform::Feishu); });
    table.add_sync("get_dingtalk_remote_relay_status", {},
                   [](const Args&) { return relay_status(Platform::Dingtalk); });
    table.add_sync("stop_feishu_remote_relay_cmd", {},
                   [](const Args&) { return stop_relay(Platform::Feishu); });
    table.add_sync("stop_dingtalk_remote_relay_cmd", {},
                   [](const Args&) { return stop_relay(Platform::Dingtalk); });
    table.add_sync("list_feishu_remote_logs", {arg::record<ListLogsRequest>("req", read_list_logs_request)},
                   list_logs);
    table.add_sync("list_dingtalk_remote_logs", {arg::record<ListLogsRequest>("req", read_list_logs_request)},
                   list_logs);
    table.add_sync("cleanup_feishu_remote_logs",
                   {arg::record<CleanupLogsRequest>("req", read_cleanup_logs_request)}, cleanup_logs);
    table.add_sync("cleanup_dingtalk_remote_logs",
                   {arg::record<CleanupLogsRequest>("req", read_cleanup_logs_request)}, cleanup_logs);
    table.add_sync("get_feishu_websocket_config", {},
                   [](const Args&) { return stored_config(Platform::Feishu); });
    table.add_sync("get_dingtalk_stream_config", {},
                   [](const Args&) { return stored_config(Platform::Dingtalk); });
    register_remote_chat_start_commands(table);
    register_remote_chat_onboard_commands(table);
}

}  // namespace commands
