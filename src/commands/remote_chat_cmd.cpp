// The relay's commands: status and stop of the one relay runtime, the relay log's pages and
// cleanup, and the stored bot settings of both platforms. Thin: read the request, call the
// remote_chat module, answer. The start commands live in remote_chat_start_cmd.cpp.
#include "app/dispatch.hpp"
#include "app/record.hpp"
#include "commands/register.hpp"
#include "remote_chat/relay_log.hpp"
#include "remote_chat/relay_mode.hpp"
#include "remote_chat/runtime.hpp"
#include "remote_chat/settings_store.hpp"

namespace commands {

namespace {

using app::Json;
using remote_chat::Platform;

// All members are optional, so a missing value stays distinct from a given one until list_logs
// fills in the defaults.
struct ListLogsRequest {
    std::optional<std::uint32_t> limit;
    std::optional<std::uint64_t> cursor;
    std::optional<std::string> platform;
};

struct CleanupLogsRequest {
    std::optional<std::uint32_t> keep_days;
};

// Names the JSON type and quotes the value: -1 read as a u32 gives "invalid type: number -1,
// expected u32".
std::string relay_invalid_type(const Json& v, const char* expected) {
    return "invalid type: " + std::string(v.type_name()) + " " + v.dump() + ", expected " + expected;
}

// Reads an optional whole number up to max. A missing field and an explicit null both give an
// empty optional; a negative number, a fraction, a string or a value above max is an error.
util::Result<std::optional<std::uint64_t>> relay_read_unsigned(const Json* v, std::uint64_t max,
                                                         const char* expected) {
    if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
    // Tried first, because values above INT64_MAX fit only the unsigned form and would turn
    // negative in the signed read below.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= max)
        return std::optional<std::uint64_t>(v->get<std::uint64_t>());
    // Covers non-negative numbers held as signed. Unsigned values over max get here as well and
    // fail again: 4294967296 against UINT32_MAX passes neither test and ends in the error.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0 &&
        static_cast<std::uint64_t>(v->get<std::int64_t>()) <= max)
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v->get<std::int64_t>()));
    return util::err(relay_invalid_type(*v, expected));
}

// A record given as an object (by key) or as an array of its values in key order.
const Json* relay_field(const Json& v, const char* key, std::size_t position) {
    // The result points into v, so it must not outlive it. An array that is too short gives
    // nullptr, the same answer as a missing key, so trailing values may be left out.
    if (v.is_object()) {
        auto it = v.find(key);
        return it == v.end() ? nullptr : &*it;
    }
    return position < v.size() ? &v[position] : nullptr;
}

// Accepts {"limit":20,"platform":"feishu"} as well as [20,null,"feishu"]; both give limit 20, no
// cursor and that platform. Unknown object keys are ignored, while surplus array values are
// refused.
util::Result<ListLogsRequest> read_list_logs_request(const Json& v) {
    if (!v.is_object() && !v.is_array())
        return util::err(relay_invalid_type(v, "struct ListFeishuRemoteLogsRequest"));
    if (v.is_array() && v.size() > 3)
        return util::err("invalid length " + std::to_string(v.size()) + ", expected 3 elements");
    ListLogsRequest r;
    // The reader has already held the value to UINT32_MAX, so the narrowing cast below loses
    // nothing. The cursor keeps its full 64 bits and needs no cast.
    auto limit = VX_TRY(relay_read_unsigned(relay_field(v, "limit", 0), UINT32_MAX, "u32"));
    if (limit) r.limit = static_cast<std::uint32_t>(*limit);
    r.cursor = VX_TRY(relay_read_unsigned(relay_field(v, "cursor", 1), UINT64_MAX, "usize"));
    if (const Json* p = relay_field(v, "platform", 2); p != nullptr && !p->is_null()) {
        if (!p->is_string()) return util::err(relay_invalid_type(*p, "a string"));
        r.platform = p->get<std::string>();
    }
    return r;
}

// Follows the same rules with a single field: [7] and {"keep_days":7} both give 7, and [] leaves
// it unset.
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
    // Two layers are tested: the load can fail, and a successful load can still hold no settings.
    // Both give false and no mode. The mode is returned as stored, not normalised as in
    // stored_config.
    auto saved = remote_chat::load_saved_config(platform);
    if (!saved || !*saved) return {false, std::nullopt};
    return {remote_chat::is_configured(*saved), (*saved)->relay_mode};
}

// The stored bot settings of one platform as the settings view shows them (never the secret).
struct StoredRelayConfig {
    // These defaults are also what the view gets for members that a platform without stored
    // settings leaves unset.
    bool configured = false;
    std::string app_id;
    bool has_app_secret = false;
    std::string open_base_url;
    std::string relay_mode;
    std::optional<std::string> updated_at;
    std::optional<std::string> last_connected_at;
    std::vector<std::string> allowed_sender_ids;
};

// Publishes has_app_secret as a mere flag; adding the secret itself to the struct or the table
// would send it to the page.
constexpr auto record_fields(app::RecordTag<StoredRelayConfig>) {
    using R = StoredRelayConfig;
    return app::table<R>("StoredRelayConfig", app::field<&R::configured>("configured"),
                         app::field<&R::app_id>("app_id"), app::field<&R::has_app_secret>("has_app_secret"),
                         app::field<&R::open_base_url>("open_base_url"), app::field<&R::relay_mode>("relay_mode"),
                         app::field<&R::updated_at>("updated_at"),
                         app::field<&R::last_connected_at>("last_connected_at"),
                         app::field<&R::allowed_sender_ids>("allowed_sender_ids"));
}

// The page's forms of the requests; read by their own readers above (JSON's own type names, the
// array form).
constexpr auto record_fields(app::RecordTag<ListLogsRequest>) {
    using R = ListLogsRequest;
    // The order matches the positions 0, 1 and 2 used by read_list_logs_request for the array
    // form; change them together.
    return app::table<R>("ListFeishuRemoteLogsRequest", app::field<&R::limit>("limit"),
                         app::field<&R::cursor>("cursor"), app::field<&R::platform>("platform"));
}

constexpr auto record_fields(app::RecordTag<CleanupLogsRequest>) {
    using R = CleanupLogsRequest;
    return app::table<R>("CleanupFeishuRemoteLogsRequest", app::field<&R::keep_days>("keep_days"));
}

// A template rather than a parameter, because the command takes no arguments: each platform gets
// its own function to register.
template <Platform P>
util::Result<remote_chat::FeishuRemoteRelayStatusResponse> relay_status() {
    // An unreadable settings file does not fail the status command; the snapshot is then taken as
    // not configured and without a mode.
    auto [configured, mode] = stored_state(P);
    return remote_chat::runtime_snapshot(configured, mode, P == Platform::Feishu ? "feishu" : "dingtalk");
}

template <Platform P>
util::Result<remote_chat::FeishuRemoteRelayStatusResponse> stop_relay() {
    return remote_chat::stop_remote_relay(P);
}

util::Result<remote_chat::FeishuRemoteLogsPageResponse> list_logs(const ListLogsRequest& req) {
    // The page size defaults to 40 and is held within 1 to 200: 0 becomes 1 and 500 becomes 200,
    // without an error.
    std::uint32_t limit = req.limit.value_or(40);
    if (limit == 0) limit = 1;
    if (limit > 200) limit = 200;
    std::optional<std::string> platform;
    // Normalised only when given; without a platform the filter stays empty, and a missing cursor
    // counts as 0.
    if (req.platform) platform = remote_chat::normalize_remote_platform(*req.platform);
    return remote_chat::paginate_remote_logs(limit, req.cursor.value_or(0), platform);
}

util::Result<remote_chat::CleanupFeishuRemoteLogsResponse> cleanup_logs(const CleanupLogsRequest& req) {
    // Still optional when passed on, so the default number of days is chosen by
    // cleanup_remote_logs.
    return remote_chat::cleanup_remote_logs(req.keep_days);
}

template <Platform P>
util::Result<StoredRelayConfig> stored_config() {
    // Unlike the status command, a settings file that cannot be read is reported as an error here.
    // Having no stored settings is not an error and leads to the defaults below.
    auto table = VX_TRY(remote_chat::load_saved_config(P));
    StoredRelayConfig c;
    c.configured = remote_chat::is_configured(table);
    c.app_id = table ? table->app_id : "";
    // Judged by whether the encrypted text is non-empty; nothing is decrypted to answer this.
    c.has_app_secret = table && !table->encrypted_app_secret.empty();
    // Without stored settings the view gets the default address of its own platform, so the field
    // is not simply left blank.
    c.open_base_url = table ? table->open_base_url
                            : (P == Platform::Feishu ? remote_chat::default_feishu_open_base_url()
                                                     : remote_chat::default_dingtalk_open_base_url());
    // Passes through the normaliser even when nothing is stored, so the missing case gets its mode
    // from the same place as a stored one.
    c.relay_mode = remote_chat::normalize_relay_mode(table ? std::optional<std::string>(table->relay_mode)
                                                           : std::nullopt);
    if (table) {
        c.updated_at = table->updated_at;
        c.last_connected_at = table->last_connected_at;
        c.allowed_sender_ids = table->allowed_sender_ids;
    }
    return c;
}

}  // namespace

void register_remote_chat_commands(app::CommandTable& table) {
    using namespace app;
    table.add_sync("get_feishu_remote_relay_status", args(), relay_status<Platform::Feishu>);
    table.add_sync("get_dingtalk_remote_relay_status", args(), relay_status<Platform::Dingtalk>);
    table.add_sync("stop_feishu_remote_relay_cmd", args(), stop_relay<Platform::Feishu>);
    table.add_sync("stop_dingtalk_remote_relay_cmd", args(), stop_relay<Platform::Dingtalk>);
    // Both platforms' list commands share one handler and reader. The filter comes from the
    // request's platform field, not from the name of the command called.
    table.add_sync("list_feishu_remote_logs", args(arg::record<ListLogsRequest>("req", read_list_logs_request)),
                   list_logs);
    table.add_sync("list_dingtalk_remote_logs", args(arg::record<ListLogsRequest>("req", read_list_logs_request)),
                   list_logs);
    // The cleanup rows share a handler too, and their request has no platform field, so both names
    // do the same work.
    table.add_sync("cleanup_feishu_remote_logs",
                   args(arg::record<CleanupLogsRequest>("req", read_cleanup_logs_request)), cleanup_logs);
    table.add_sync("cleanup_dingtalk_remote_logs",
                   args(arg::record<CleanupLogsRequest>("req", read_cleanup_logs_request)), cleanup_logs);
    table.add_sync("get_feishu_websocket_config", args(), stored_config<Platform::Feishu>);
    table.add_sync("get_dingtalk_stream_config", args(), stored_config<Platform::Dingtalk>);
    // These rows live in other modules and are reached through here; register_all does not call
    // the two functions itself, so removing a call drops its commands.
    register_remote_chat_start_commands(table);
    register_remote_chat_onboard_commands(table);
}

}  // namespace commands
