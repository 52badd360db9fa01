#pragma once
// The relay's text shortening: previews of log records and messages, and the bound on reply texts.
// Characters are Unicode scalar values; texts are cut on character boundaries.
#include <cstddef>
#include <string>
#include <string_view>

namespace remote_chat {

// Trimmed; longer than `max` characters: the first `max` and "...". Blank gives "".
std::string preview_text(std::string_view text, std::size_t max);
// Trimmed; longer than `max` characters: the first `max` and "…" (U+2026). Blank gives "(空回复)".
std::string truncate_chars(std::string_view text, std::size_t max);
// The payload for type "text" (exactly), else "[" + type + "] " + payload.
std::string build_payload_preview(std::string_view payload, std::string_view payload_type);

}  // namespace remote_chat
