// The relay start commands (Feishu and DingTalk): read the optional mode, start the relay with the
// engine's relayed turn answering each message, and reply with the relay's status.
#include "app/dispatch.hpp"
#include "app/record.hpp"
#include "commands/register.hpp"
#include "engine/relay_turn.hpp"
#include "remote_chat/relay_start.hpp"

namespace commands {

namespace {

using remote_chat::handler::RelayTurnRequest;
using remote_chat::handler::RelayTurnResult;

// The relay's turn as the engine's: the relayed history, session and source pass on as they are.
RelayTurnResult run_relayed_turn(const app::AppHandle& app, const RelayTurnRequest& t) {
    // The request arrives as a const reference, so its fields are copied into a new engine
    // request. That copy is then moved into the engine and must not be read after the call.
    engine::ChatAssistantRequest chat;
    chat.content = t.content;
    chat.mode = t.mode;
    chat.session_id = t.session_id;
    for (const auto& h : t.history) chat.history.push_back({h.role, h.content});
    chat.source = t.source;
    engine::TurnOutcome outcome = engine::run_relay_turn(app, std::move(chat));
    RelayTurnResult result;
    result.ok = outcome.ok;
    result.error = std::move(outcome.error);
    // The response is tested apart from ok: whenever the engine hands one back, its reply and
    // session id are passed on, even if ok is false. Without one, has_data, reply and session_id
    // keep their defaults, and the caller has ok and error to go by.
    if (outcome.response) {
        result.has_data = true;
        result.reply = std::move(outcome.response->reply);
        result.session_id = std::move(outcome.response->session_id);
    }
    return result;
}

// An empty mode means that the page sent none or sent null; the choice of a default is left to
// start_relay.
struct StartRelayRequest {
    std::optional<std::string> mode;
};

// {} and {"mode": null} give the same empty mode, and a mode of another JSON type is an error. The
// text of the mode is not checked here, so an unknown word or an empty string is passed on as it
// stands.
util::Result<StartRelayRequest> read_start_request(const app::Json& v, const char* record) {
    if (!v.is_object())
        return util::err("invalid type: " + std::string(v.type_name()) + ", expected struct " + record);
    StartRelayRequest r;
    auto it = v.find("mode");
    if (it != v.end() && !it->is_null()) {
        if (!it->is_string())
            return util::err("invalid type: " + std::string(it->type_name()) + ", expected a string");
        r.mode = it->get<std::string>();
    }
    return r;
}

// The key must stay the same as the one read_start_request looks up, since that reader does not
// consult this table.
constexpr auto record_fields(app::RecordTag<StartRelayRequest>) {
    return app::table<StartRelayRequest>("StartRelayRequest", app::field<&StartRelayRequest::mode>("mode"));
}

// The platform is fixed at compile time, which leaves a function whose parameters match the two
// registered arguments.
template <remote_chat::Platform P>
util::Result<remote_chat::FeishuRemoteRelayStatusResponse> start_remote_relay(const app::AppHandle& app,
                                                                              const StartRelayRequest& req) {
    // The lambda captures the app handle by value because the relay can call it after this command
    // has returned, when the reference parameter may no longer be valid.
    return remote_chat::start_relay(P, req.mode,
                                    [app](const RelayTurnRequest& t) { return run_relayed_turn(app, t); });
}

}  // namespace

// The arguments are matched by position: the app handle comes first and the record second, as in
// start_remote_relay. The two registrations differ in the platform and in the struct name used for
// error texts.
void register_remote_chat_start_commands(app::CommandTable& table) {
    using namespace app;
    using remote_chat::Platform;
    table.add_async(
        "start_feishu_remote_relay_cmd",
        args(arg::app_handle(),
             arg::record<StartRelayRequest>(
                 "req", [](const Json& v) { return read_start_request(v, "StartFeishuRemoteRelayRequest"); })),
        start_remote_relay<Platform::Feishu>);
    table.add_async(
        "start_dingtalk_remote_relay_cmd",
        args(arg::app_handle(),
             arg::record<StartRelayRequest>(
                 "req", [](const Json& v) { return read_start_request(v, "StartDingtalkRemoteRelayRequest"); })),
        start_remote_relay<Platform::Dingtalk>);
}

}  // namespace commands
