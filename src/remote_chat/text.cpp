#include "remote_chat/text.hpp"

#include "util/text.hpp"

namespace remote_chat {

namespace {
// The first `max` characters of `text` and whether anything was left over.
std::pair<std::string_view, bool> first_chars(std::string_view text, std::size_t max) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < max && pos < text.size(); ++n) util::decode_utf8(text, pos);
    return {text.substr(0, pos), pos < text.size()};
}
}  // namespace

std::string preview_text(std::string_view text, std::size_t max) {
    auto [head, cut] = first_chars(util::trim(text), max);
    return cut ? std::string(head) + "..." : std::string(head);
}

std::string truncate_chars(std::string_view text, std::size_t max) {
    auto trimmed = util::trim(text);
    if (trimmed.empty()) return "(空回复)";
    auto [head, cut] = first_chars(trimmed, max);
    return cut ? std::string(head) + "\u2026" : std::string(head);
}

std::string build_payload_preview(std::string_view payload, std::string_view payload_type) {
    if (payload_type == "text") return std::string(payload);
    return "[" + std::string(payload_type) + "] " + std::string(payload);
}

}  // namespace remote_chat
