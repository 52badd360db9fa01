#pragma once
// Reading a protocol name the user typed or a pet record holds, rather than the stored text.
#include <optional>
#include <string_view>

#include "config/types.hpp"

namespace config::types {

// Trimmed, ASCII lower-cased: "anthropic", "openai", "gemini", "openai_response" or
// "openai response"; anything else gives nothing.
std::optional<ApiProtocol> parse_api_protocol(std::string_view text);

}  // namespace config::types
