#pragma once
// Provider and role-test commands: the shared URL checks and role-name rule other command modules
// use. The command rows themselves are registered by register_provider_commands.
#include <optional>
#include <string>
#include <string_view>

#include "config/types.hpp"
#include "util/result.hpp"

namespace commands::provider {

// A model endpoint's base URL as given (callers trim): non-empty, an absolute URL, http or https.
util::Status validate_base_url(std::string_view url);
// A speech endpoint: non-empty, an absolute URL, http(s) or ws(s).
util::Status validate_tts_endpoint_url(std::string_view url);

// The protocol text of the page: Unicode lower-cased, untrimmed, then "anthropic", "openai",
// "openai_response" / "openai response" or "gemini"; otherwise "不支持的协议: " and the text.
util::Result<config::types::ApiProtocol> parse_protocol_text(std::string_view text);

// Trimmed and ASCII lower-cased: "general", "fast", "pro" (also "strong"); anything else nothing.
std::optional<std::string> normalize_test_role(std::string_view role);

// The fixed prompt of the provider and role connection tests.
inline constexpr std::string_view kConnectionTestPrompt = "Hello, please respond with a single word: OK";

}  // namespace commands::provider
