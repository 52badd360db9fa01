#pragma once
// The reply of the settings page's connection tests (model provider, model role, speech
// recognition): {"success", "message", "response_text", "error_detail"}, null where absent.
#include <optional>
#include <string>

#include "app/json.hpp"
#include "app/record.hpp"

namespace commands {

struct ConnectionTestReply {
    bool success = false;
    std::string message;
    std::optional<std::string> response_text;
    std::optional<std::string> error_detail;
};

constexpr auto record_fields(app::RecordTag<ConnectionTestReply>) {
    using R = ConnectionTestReply;
    return app::table<R>("ConnectionTestReply", app::field<&R::success>("success"),
                         app::field<&R::message>("message"), app::field<&R::response_text>("response_text"),
                         app::field<&R::error_detail>("error_detail"));
}

app::OrderedJson connection_test_reply(bool success, const std::string& message,
                                       const std::optional<std::string>& response_text,
                                       const std::optional<std::string>& error_detail);

}  // namespace commands
