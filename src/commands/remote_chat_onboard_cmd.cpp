// The bot onboarding commands: read the entered credentials, onboard the platform's bot (checked
// against the platform, then stored) and reply with the connection the check made.
#include "app/dispatch.hpp"
#include "commands/register.hpp"
#include "remote_chat/onboarding.hpp"

namespace commands {

namespace {

using remote_chat::Platform;

using OnboardRequest = remote_chat::OnboardingRequest;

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
    auto app_id = VX_TRY(onboard_optional_text(v, "app_id"));
    if (!app_id) return util::err("missing field `app_id`");
    r.app_id = *app_id;
    if (auto it = v.find("app_secret"); it != v.end()) {
        if (!it->is_string())
            return util::err("app_secret: invalid type: " + std::string(it->type_name()) +
                             ", expected a string");
        r.app_secret = it->get<std::string>();
    }
    r.open_base_url = VX_TRY(onboard_optional_text(v, "open_base_url"));
    r.relay_mode = VX_TRY(onboard_optional_text(v, "relay_mode"));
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

app::ApiResponse onboard(Platform platform, const OnboardRequest& req) {
    auto done = remote_chat::onboard_platform(platform, req);
    if (!done) return app::ApiResponse::error_text(done.error());
    auto opt = [](const std::optional<std::string>& v) {
        return v ? app::OrderedJson(*v) : app::OrderedJson();
    };
    app::OrderedJson data{{"connected", true},
                          {"message", done->message},
                          {"open_base_url", done->open_base_url},
                          {"relay_mode", done->relay_mode},
                          {"endpoint_url", done->endpoint_url},
                          {"connection_id", opt(done->connection_id)},
                          {"service_id", opt(done->service_id)}};
    return app::ApiResponse::success(std::move(data));
}

app::ApiResponse onboard_feishu_websocket_cmd(const app::Args& args) {
    return onboard(Platform::Feishu, args.record<OnboardRequest>(0));
}

app::ApiResponse onboard_dingtalk_stream_cmd(const app::Args& args) {
    return onboard(Platform::Dingtalk, args.record<OnboardRequest>(0));
}

}  // namespace

void register_remote_chat_onboard_commands(app::CommandTable& table) {
    using namespace app;
    table.add_async(
        "onboard_feishu_websocket_cmd",
        {arg::record<OnboardRequest>(
            "req", [](const Json& v) { return read_onboard_request(v, "OnboardFeishuWebsocketRequest"); })},
        onboard_feishu_websocket_cmd);
    table.add_async(
        "onboard_dingtalk_stream_cmd",
        {arg::record<OnboardRequest>(
            "req", [](const Json& v) { return read_onboard_request(v, "OnboardDingtalkStreamRequest"); })},
        onboard_dingtalk_stream_cmd);
}

}  // namespace commands
