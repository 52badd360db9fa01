/*
 * Maps protocol names to ApiProtocol in two ways that differ in trimming, case folding and how an
 * unknown name is reported.
 */
#include "config/protocol_parse.hpp"

#include <string>

#include "util/excerpt.hpp"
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

util::Result<ApiProtocol> parse_protocol_text(std::string_view text) {
    // Spaces are not removed here, so " openai " is an error although parse_api_protocol accepts
    // it. The error quotes the text as given, not the lowered copy.
    std::string lowered = util::unicode_lower(text);
    if (lowered == "anthropic") return ApiProtocol::Anthropic;
    if (lowered == "openai") return ApiProtocol::OpenAI;
    if (lowered == "openai_response" || lowered == "openai response") return ApiProtocol::OpenAIResponse;
    if (lowered == "gemini") return ApiProtocol::Gemini;
    return util::err("不支持的协议: " + util::excerpt(text));
}

}  // namespace config::types
