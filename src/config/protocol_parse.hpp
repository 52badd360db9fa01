#pragma once
// Reading a protocol name the user typed or a pet record holds, rather than the stored text.
#include <optional>
#include <string_view>

#include "config/types.hpp"
#include "util/result.hpp"

namespace config::types {

// Trimmed, ASCII lower-cased: "anthropic", "openai", "gemini", "openai_response" or
// "openai response"; anything else gives nothing.
std::optional<ApiProtocol> parse_api_protocol(std::string_view text);

// The protocol text of the settings page: Unicode lower-cased, untrimmed, then "anthropic",
// "openai", "openai_response" / "openai response" or "gemini"; otherwise "不支持的协议: " and the text.
util::Result<ApiProtocol> parse_protocol_text(std::string_view text);

}  // namespace config::types
