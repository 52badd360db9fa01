#include "config/protocol_parse.hpp"

#include <string>

#include "util/text.hpp"

namespace config::types {

std::optional<ApiProtocol> parse_api_protocol(std::string_view text) {
    std::string t = util::ascii_lower(util::trim(text));
    if (t == "anthropic") return ApiProtocol::Anthropic;
    if (t == "openai") return ApiProtocol::OpenAI;
    if (t == "gemini") return ApiProtocol::Gemini;
    if (t == "openai_response" || t == "openai response") return ApiProtocol::OpenAIResponse;
    return std::nullopt;
}

}  // namespace config::types
