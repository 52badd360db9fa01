// The bot onboarding commands: check the entered credentials against the platform exactly as the
// worker would connect, hang up, and only then store them (the secret encrypted). Blank fields keep
// what is stored. The check runs outside any lock; the save re-reads the file under the store lock
// and replaces only this platform's table, keeping the `last_connected_at` found then.
#include "app/dispatch.hpp"
#include "commands/register.hpp"
#include "config/crypto.hpp"
#include "remote_chat/protocol/onboarding_check.hpp"
#include "remote_chat/relay_mode.hpp"
#include "remote_chat/runtime.hpp"
#include "remote_chat/settings_store.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"

namespace commands {

namespace {

using remote_chat::Platform;

struct OnboardRequest {
    std::string app_id;
    std::string app_secret;
    std::optional<std::string> open_base_url;
    std::optional<std::string> relay_mode;
    std::optional<std::vector<std::string>> allowed_sender_ids;
};

util::Result<std::optional<std::string>> onboard_optional_text(const app::Json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string())
        return util::err(std::string(key) + ": invalid type: " + it->type_name() + ", expected a string");
    return std::optional<std::string>(it->get<std::string>());
}

util::Result<OnboardRequest> read_onboard_request(const app::Json& v, const char* record) {
    if (!v.is_object())
        return util::err("invalid type: " + std::string(v.type_name()) + ", expected struct " + record);
    OnboardRequest r;
    auto app_id = onboard_optional_text(v, "app_id");
    if (!app_id) return app_id.take_error();
    if (!*app_id) return util::err("missing field `app_id`");
    r.app_id = **app_id;
    if (auto it = v.find("app_secret"); it != v.end()) {
        if (!it->is_string())
            return util::err("app_secret: invalid type: " + std::string(it->type_name()) + ", expected a string");
        r.app_secret = it->get<std::string>();
    }
    auto base = onboard_optional_text(v, "open_base_url");
    if (!base) return base.take_error();
    r.open_base_url = *base;
    auto mode = onboard_optional_text(v, "relay_mode");
    if (!mode) return mode.take_error();
    r.relay_mode = *mode;
    if (auto it = v.find("allowed_sender_ids"); it != v.end() && !it->is_null()) {
        if (!it->is_array())
            return util::err("allowed_sender_ids: invalid type: " + std::string(it->type_name()) +
                             ", expected a sequence");
        std::vector<std::string> ids;
        for (const auto& e : *it) {
            if (!e.is_string())
                return util::err("allowed_sender_ids: invalid type: " + std::string(e.type_name()) +
                                 ", expected a string");
            ids.push_back(e.get<std::string>());
        }
        r.allowed_sender_ids = std::move(ids);
    }
    return r;
}

// Trimmed, blanks and repeats dropped (first kept), at most 100 entries of at most 128 characters.
util::Result<std::vector<std::string>> normalize_allowed_senders(const std::vector<std::string>& given) {
    std::vector<std::string> out;
    for (const auto& entry : given) {
        std::string id = util::trim_copy(entry);
        if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
        if (util::count_code_points(id) > 128) return util::err("允许的发送者 ID 过长，最多 128 字符");
        out.push_back(std::move(id));
    }
    if (out.size() > 100) return util::err("允许的发送者最多 100 个");
    return out;
}

struct OnboardPlatform {
    Platform platform;
    const char* key;
    const char* running_text;
    util::Result<std::string> (*normalize_app_id)(const std::optional<std::string>&);
    util::Result<std::string> (*normalize_app_secret)(const std::string&);
    util::Result<std::string> (*normalize_base_url)(const std::optional<std::string>&);
    const char* missing_secret;
    const char* decrypt_prefix;
    const char* encrypt_prefix;
    const char* success;
    util::Result<remote_chat::protocol::OnboardingCheck> (*check)(const std::string&, const std::string&,
                                                                  const std::string&);
    bool endpoint_without_query;
};

const OnboardPlatform kFeishuOnboard{Platform::Feishu,
                                     "feishu",
                                     "飞书远程处理运行中，请先停止后再更新接入配置",
                                     &remote_chat::normalize_app_id,
                                     &remote_chat::normalize_app_secret,
                                     &remote_chat::normalize_open_base_url,
                                     "请输入飞书 App Secret（首次接入必须填写）",
                                     "读取已保存 App Secret 失败: ",
                                     "加密 App Secret 失败: ",
                                     "飞书 WebSocket 握手校验成功，配置已保存（长连接将在启动远程处理后建立）",
                                     &remote_chat::protocol::verify_feishu_websocket,
                                     // The address's query carries the connection's access key and ticket.
                                     true};

const OnboardPlatform kDingtalkOnboard{Platform::Dingtalk,
                                       "dingtalk",
                                       "钉钉远程处理运行中，请先停止后再更新接入配置",
                                       &remote_chat::normalize_dingtalk_app_id,
                                       &remote_chat::normalize_dingtalk_app_secret,
                                       &remote_chat::normalize_dingtalk_open_base_url,
                                       "请输入钉钉 AppSecret（Client Secret，首次接入必须填写）",
                                       "读取已保存 AppSecret（Client Secret）失败: ",
                                       "加密 AppSecret（Client Secret）失败: ",
                                       "钉钉 Stream 握手校验成功，配置已保存（长连接将在启动远程处理后建立）",
                                       &remote_chat::protocol::verify_dingtalk_stream,
                                       true};

app::ApiResponse onboard(const OnboardPlatform& p, const OnboardRequest& req) {
    if (remote_chat::current_running_relay_platform() == p.key) return remote_chat::error(p.running_text);
    auto previous = remote_chat::load_saved_config(p.platform);
    if (!previous) return remote_chat::error(previous.error());
    const auto& prev = *previous;

    std::optional<std::string> given_id;
    if (!util::is_blank(req.app_id))
        given_id = req.app_id;
    else if (prev)
        given_id = prev->app_id;
    auto app_id = p.normalize_app_id(given_id);
    if (!app_id) return remote_chat::error(app_id.error());

    std::string secret;
    if (!util::is_blank(req.app_secret)) {
        auto s = p.normalize_app_secret(req.app_secret);
        if (!s) return remote_chat::error(s.error());
        secret = std::move(*s);
    } else if (prev && prev->app_id == *app_id) {
        auto s = config::crypto::decrypt_key(prev->encrypted_app_secret);
        if (!s) return remote_chat::error(p.decrypt_prefix + s.error());
        secret = std::move(*s);
    } else {
        return remote_chat::error(p.missing_secret);
    }

    auto base = p.normalize_base_url(req.open_base_url ? req.open_base_url
                                                       : (prev ? std::optional(prev->open_base_url) : std::nullopt));
    if (!base) return remote_chat::error(base.error());
    const std::string mode =
        remote_chat::normalize_relay_mode(req.relay_mode ? req.relay_mode
                                                         : (prev ? std::optional(prev->relay_mode) : std::nullopt));
    std::optional<std::vector<std::string>> senders;
    if (req.allowed_sender_ids) {
        auto n = normalize_allowed_senders(*req.allowed_sender_ids);
        if (!n) return remote_chat::error(n.error());
        senders = std::move(*n);
    }

    // The network check holds no lock: a worker may write its table meanwhile.
    auto checked = p.check(*base, *app_id, secret);
    if (!checked) return remote_chat::error(checked.error());
    auto encrypted = config::crypto::encrypt_key(secret);
    if (!encrypted) return remote_chat::error(p.encrypt_prefix + encrypted.error());

    auto saved = remote_chat::update_platform_config(
        p.platform, [&](std::optional<remote_chat::RelayStoredConfig>& table) -> util::Result<bool> {
            remote_chat::RelayStoredConfig next;
            next.app_id = *app_id;
            next.encrypted_app_secret = *encrypted;
            next.open_base_url = *base;
            next.relay_mode = mode;
            next.updated_at = util::time_format::rfc3339_utc_now();
            if (table) next.last_connected_at = table->last_connected_at;
            next.allowed_sender_ids = senders ? *senders
                                      : table ? table->allowed_sender_ids
                                              : std::vector<std::string>{};
            table = std::move(next);
            return true;
        });
    if (!saved) return remote_chat::error(saved.error());

    auto opt = [](const std::optional<std::string>& v) { return v ? app::OrderedJson(*v) : app::OrderedJson(); };
    app::OrderedJson data{
        {"connected", true},
        {"message", p.success},
        {"open_base_url", *base},
        {"relay_mode", mode},
        {"endpoint_url", p.endpoint_without_query ? remote_chat::protocol::url_without_query(checked->endpoint_url)
                                                  : checked->endpoint_url},
        {"connection_id", opt(checked->connection_id)},
        {"service_id", opt(checked->service_id)}};
    return app::ApiResponse::success(std::move(data));
}

app::ApiResponse onboard_feishu_websocket_cmd(const app::Args& args) {
    return onboard(kFeishuOnboard, args.record<OnboardRequest>(0));
}

app::ApiResponse onboard_dingtalk_stream_cmd(const app::Args& args) {
    return onboard(kDingtalkOnboard, args.record<OnboardRequest>(0));
}

}  // namespace

void register_remote_chat_onboard_commands(app::CommandTable& table) {
    using namespace app;
    table.add_async("onboard_feishu_websocket_cmd",
                    {arg::record<OnboardRequest>(
                        "req", [](const Json& v) { return read_onboard_request(v, "OnboardFeishuWebsocketRequest"); })},
                    onboard_feishu_websocket_cmd);
    table.add_async("onboard_dingtalk_stream_cmd",
                    {arg::record<OnboardRequest>(
                        "req", [](const Json& v) { return read_onboard_request(v, "OnboardDingtalkStreamRequest"); })},
                    onboard_dingtalk_stream_cmd);
}

}  // namespace commands
