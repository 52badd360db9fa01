// The bot onboarding commands: read the entered credentials, onboard the platform's bot (checked
// against the platform, then stored) and reply with the connection the check made.
#include "app/dispatch.hpp"
#include "app/record.hpp"
#include "commands/register.hpp"
#include "remote_chat/onboarding.hpp"

namespace remote_chat {

// The page's form of the request, beside the record so that the row finds it; the record is read by
// its own reader in the commands below (its texts name JSON's own types).
constexpr auto record_fields(app::RecordTag<OnboardingRequest>) {
    using R = OnboardingRequest;
    // The keys repeat the ones read_onboard_request looks up by hand, so a key that is added or
    // renamed has to change in both places.
    return app::table<R>("OnboardRequest", app::field<&R::app_id>("app_id"),
                         app::field<&R::app_secret>("app_secret").refuse_null("a string"),
                         app::field<&R::open_base_url>("open_base_url"), app::field<&R::relay_mode>("relay_mode"),
                         app::field<&R::allowed_sender_ids>("allowed_sender_ids"));
}

}  // namespace remote_chat

namespace commands {

namespace {

using remote_chat::Platform;

using OnboardRequest = remote_chat::OnboardingRequest;

// Folds a missing key and an explicit null into the same empty optional, so callers cannot tell
// the two apart. A present value that is not a string fails with the key in front of the text, as
// in "relay_mode: invalid type: ...". An empty string passes through as a present value.
util::Result<std::optional<std::string>> onboard_optional_text(const app::Json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string())
        return util::err(std::string(key) + ": invalid type: " + it->type_name() + ", expected a string");
    return std::optional<std::string>(it->get<std::string>());
}

// Checks the fields one after another and returns at the first that does not fit, so a request
// with several mistakes reports just one. The record argument goes into the text for a non-object
// and has no effect on what is accepted.
util::Result<OnboardRequest> read_onboard_request(const app::Json& v, const char* record) {
    if (!v.is_object())
        return util::err("invalid type: " + std::string(v.type_name()) + ", expected struct " + record);
    OnboardRequest r;
    auto app_id = VX_TRY(onboard_optional_text(v, "app_id"));
    // A null app_id ends here too, because the helper returns the same empty optional for null as
    // for a missing key. An empty string gets past this test.
    if (!app_id) return util::err("missing field `app_id`");
    r.app_id = *app_id;
    // This field does not go through onboard_optional_text because null must be refused here: a
    // null is present but not a string, so it takes the error branch. Leaving the key out is
    // accepted and keeps the record's default.
    if (auto it = v.find("app_secret"); it != v.end()) {
        if (!it->is_string())
            return util::err("app_secret: invalid type: " + std::string(it->type_name()) +
                             ", expected a string");
        r.app_secret = it->get<std::string>();
    }
    r.open_base_url = VX_TRY(onboard_optional_text(v, "open_base_url"));
    r.relay_mode = VX_TRY(onboard_optional_text(v, "relay_mode"));
    // Missing and null both skip the block and keep the record's default, while an empty array
    // goes through it and assigns a list with no entries.
    if (auto it = v.find("allowed_sender_ids"); it != v.end() && !it->is_null()) {
        if (!it->is_array())
            return util::err("allowed_sender_ids: invalid type: " + std::string(it->type_name()) +
                             ", expected a sequence");
        std::vector<std::string> ids;
        // One entry that is not a string fails the whole request. Ids keep the order they were
        // sent in, and duplicates or blank ones are not filtered here.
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

// The connection the check made; `connected` is always true (a failed check is an error).
struct OnboardAnswer {
    bool connected = true;
    remote_chat::OnboardingResult result;
};

// The two-step paths reach into result, so its values stand beside "connected" in the answer and
// not under a nested "result" key.
constexpr auto record_fields(app::RecordTag<OnboardAnswer>) {
    using R = OnboardAnswer;
    using O = remote_chat::OnboardingResult;
    return app::table<R>("OnboardAnswer", app::field<&R::connected>("connected"),
                         app::field<&R::result, &O::message>("message"),
                         app::field<&R::result, &O::open_base_url>("open_base_url"),
                         app::field<&R::result, &O::relay_mode>("relay_mode"),
                         app::field<&R::result, &O::endpoint_url>("endpoint_url"),
                         app::field<&R::result, &O::connection_id>("connection_id"),
                         app::field<&R::result, &O::service_id>("service_id"));
}

// The platform is a template argument so that each command gets a plain function taking just the
// request. On failure VX_TRY returns the error before an OnboardAnswer is built, which is why
// connected can be set to true outright.
template <Platform P>
util::Result<OnboardAnswer> onboard(const OnboardRequest& req) {
    return OnboardAnswer{true, VX_TRY(remote_chat::onboard_platform(P, req))};
}

}  // namespace

// Both commands share one record and one reader; they differ in the platform and in the struct
// name that appears in the error text. The lambdas supply that name, since the reader takes two
// arguments and the record argument calls it with the JSON value alone.
void register_remote_chat_onboard_commands(app::CommandTable& table) {
    using namespace app;
    table.add_async(
        "onboard_feishu_websocket_cmd",
        args(arg::record<OnboardRequest>(
            "req", [](const Json& v) { return read_onboard_request(v, "OnboardFeishuWebsocketRequest"); })),
        onboard<Platform::Feishu>);
    table.add_async(
        "onboard_dingtalk_stream_cmd",
        args(arg::record<OnboardRequest>(
            "req", [](const Json& v) { return read_onboard_request(v, "OnboardDingtalkStreamRequest"); })),
        onboard<Platform::Dingtalk>);
}

}  // namespace commands
