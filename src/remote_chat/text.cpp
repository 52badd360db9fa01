/*
 * Shortens relay texts for previews and replies, and labels payloads that are not plain text with
 * their type.
 */
#include "remote_chat/text.hpp"

#include "util/text.hpp"

namespace remote_chat {

std::string preview_text(std::string_view text, std::size_t max) {
    std::string_view trimmed = util::trim(text);
    std::string head = util::first_code_points(trimmed, max);
    // The head is a prefix, so fewer bytes means something was cut. The dots come on top of `max`:
    // "abcdef" with 3 gives "abc...".
    return head.size() < trimmed.size() ? head + "..." : head;
}

std::string truncate_chars(std::string_view text, std::size_t max) {
    auto trimmed = util::trim(text);
    if (trimmed.empty()) return "(空回复)";
    std::string head = util::first_code_points(trimmed, max);
    return head.size() < trimmed.size() ? head + "\u2026" : head;
}

std::string build_payload_preview(std::string_view payload, std::string_view payload_type) {
    if (payload_type == "text") return std::string(payload);
    return "[" + std::string(payload_type) + "] " + std::string(payload);
}

}  // namespace remote_chat
