/*
 * Supplies text helpers for a conversation turn, none of which keeps state between calls. Tool
 * output that has served its purpose is swapped for a short notice: the notice is built first,
 * stored with its message index, and later written over the message in one pass. The other
 * functions classify model errors by substring, turn blank strings into absent values, and
 * condense recent user messages into one search line.
 */
#include "engine/turn_text.hpp"

#include "app/json.hpp"
#include "llm/llm.hpp"
#include "util/text.hpp"
#include "util/text_limit.hpp"

namespace engine {

std::string build_tool_context_placeholder(std::string_view tool_name, std::string_view arguments) {
    std::string skill = "unknown-skill";
    // Parsing runs with exceptions off, so malformed arguments give a discarded value and the
    // fallback name stays.
    app::Json doc = app::Json::parse(arguments, nullptr, false);
    if (!doc.is_discarded() && doc.is_object()) {
        auto it = doc.find("skill");
        if (it != doc.end() && it->is_string()) skill = it->get<std::string>();
    }
    return "[上下文已自动清理] 工具 " + std::string(tool_name) + " 加载的技能（" + skill +
           "）全文已在上一轮消费。若需再次参考，请重新调用该工具。";
}

void prune_transient_tool_context(std::vector<llm::ChatMessage>& messages,
                                  std::vector<TransientToolContext>& pending) {
    for (TransientToolContext& entry : pending) {
        if (entry.message_index < messages.size() && messages[entry.message_index].role == "tool")
            messages[entry.message_index].content = std::move(entry.placeholder);
    }
    // The stored indexes hold only for the message list as it is now, so none may survive into a
    // later pass.
    pending.clear();
}

bool is_retryable_llm_error(std::string_view error) {
    // Markers must be lower-case, since they are sought in the lowered error: "Rate Limit hit"
    // matches "rate limit".
    static constexpr std::string_view kMarkers[] = {
        "429",     "too many requests", "rate limit", "usage_limit", "daily_limit",
        "quota",   "overloaded",        "503",        "502",         "500",
        "timeout", "timed out",         "connection"};
    std::string lowered = util::ascii_lower(error);
    for (std::string_view marker : kMarkers)
        if (lowered.find(marker) != std::string::npos) return true;
    return false;
}

namespace {
// Splits at Unicode white space and joins the words with one blank.
std::string collapse_white_space(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    bool pending_blank = false;
    while (pos < text.size()) {
        std::size_t start = pos;
        bool valid = true;
        char32_t c = util::decode_utf8(text, pos, &valid);
        if (valid && util::is_unicode_white_space(c)) {
            // A blank is only noted here and written before the next word, so leading and trailing
            // space vanishes: "  a \n b " gives "a b".
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out += ' ';
        pending_blank = false;
        // Copies the original bytes, so malformed UTF-8 passes through unchanged.
        out.append(text.substr(start, pos - start));
    }
    return out;
}

}  // namespace

std::optional<std::string> trimmed_non_blank(std::string_view text) {
    std::string_view t = util::trim(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> clean_optional(const std::optional<std::string>& value, std::size_t max) {
    if (!value) return std::nullopt;
    std::string out = util::trim_to_max_chars(*value, max);
    if (out.empty()) return std::nullopt;
    return out;
}

std::string build_memory_query_hint(std::string_view user_text,
                                    const std::vector<session::HistoryMessage>& history) {
    std::vector<std::string_view> taken;
    // Walks from the newest message back; blank ones do not count towards the two.
    for (auto it = history.rbegin(); it != history.rend() && taken.size() < 2; ++it) {
        if (util::ascii_lower(it->role) != "user") continue;
        std::string_view content = util::trim(it->content);
        if (!content.empty()) taken.push_back(content);
    }
    std::string joined;
    // Reversed again to restore time order: user messages a, b, c with text d give "b c d".
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        if (!joined.empty()) joined += ' ';
        joined.append(*it);
    }
    std::string_view text = util::trim(user_text);
    if (!text.empty()) {
        if (!joined.empty()) joined += ' ';
        joined.append(text);
    }
    // Collapsing comes before the cut, so runs of white space inside messages do not use up the
    // 280.
    return util::first_code_points(collapse_white_space(joined), 280);
}

}  // namespace engine
