#pragma once
// The connection tests of the settings page: one fixed prompt sent to a provider's endpoint, or to
// the route of a model role, and the answer or the failure in words. The API key never appears in
// a verdict. Blocking: one model call.
#include <optional>
#include <string>
#include <string_view>

#include "config/types.hpp"
#include "util/result.hpp"

namespace llm {

// The fixed prompt of both tests.
inline constexpr std::string_view kConnectionTestPrompt = "Hello, please respond with a single word: OK";

struct ConnectionTestVerdict {
    bool success = false;
    std::string message;
    std::optional<std::string> response_text;  // the model's answer
    std::optional<std::string> error_detail;
};

// Trimmed and ASCII lower-cased: "general", "fast", "pro" (also "strong"); anything else nothing.
std::optional<std::string> normalize_test_role(std::string_view role);

// The stored provider's endpoint of that protocol with `model_id`. A failed call is a failed
// verdict; a provider, endpoint or key that cannot be found is an error text.
util::Result<ConnectionTestVerdict> test_provider_connection(const std::string& provider_id,
                                                             config::types::ApiProtocol protocol,
                                                             const std::string& model_id);

// The route of a role as normalize_test_role gives it, its fall-back named in the message. A route
// that does not resolve, or a client that throws, is an error text.
util::Result<ConnectionTestVerdict> test_role_connection(const std::string& role);

}  // namespace llm
