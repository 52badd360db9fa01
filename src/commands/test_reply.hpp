#pragma once
// The reply of the settings page's connection tests (model provider, model role, speech
// recognition): {"success", "message", "response_text", "error_detail"}, null where absent.
#include <optional>
#include <string>

#include "app/json.hpp"

namespace commands {

app::OrderedJson connection_test_reply(bool success, const std::string& message,
                                       const std::optional<std::string>& response_text,
                                       const std::optional<std::string>& error_detail);

}  // namespace commands
