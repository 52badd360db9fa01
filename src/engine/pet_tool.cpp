// The deterministic rules of a pet run: ids, tool offer, history, cutting and question markers.
#include <cstdio>
#include <unordered_set>

#include "engine/pet_tool.hpp"
#include "engine/turn_bookkeeping.hpp"
#include "session/session.hpp"
#include "util/siphash.hpp"
#include "util/text.hpp"
#include "util/text_limit.hpp"

namespace engine {

namespace {

// Counted in code points, not bytes. An id of exactly 128 characters is still used unhashed.
constexpr std::size_t kMaxPetSessionIdChars = 128;
constexpr std::string_view kClarifyOpen = "[PET_CLARIFY]";
constexpr std::string_view kClarifyClose = "[/PET_CLARIFY]";

bool is_session_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// Lower-casing runs after the cleaning, so letter case that survives the cleaning cannot split one
// pet into two lookup ids or two sessions.
std::string normalize_pet_lookup_id(std::string_view raw) {
    return util::ascii_lower(character::pets::sanitize_pet_agent_id(raw));
}

// Readable ids are kept while they fit. A longer one gets shortened parts plus a hash of the whole
// candidate, so two long ids that shorten to the same parts still differ in their hash. Changing
// the format or the hash input would detach pets from the history stored under their earlier ids.
std::string build_pet_tool_session_id(std::string_view parent_session_id, std::string_view pet_id) {
    std::string parent;
    for (char c : parent_session_id)
        if (is_session_id_char(c)) parent.push_back(c);
    std::string pet = normalize_pet_lookup_id(pet_id);
    std::string candidate = "pet_" + parent + "_" + pet;
    if (util::count_code_points(candidate) <= kMaxPetSessionIdChars) return candidate;

    // The hash input is the text followed by a 0xFF byte, so texts that prefix one another differ.
    std::string input = candidate;
    input.push_back(static_cast<char>(0xFF));
    // A 64-bit value prints as at most 16 hex digits, and the terminating zero makes 17. Leading
    // zeros are not printed, so the suffix can be shorter.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(util::siphash13(input)));
    // With the parts held to 48 and 32 characters, the longest result is 4 + 48 + 1 + 32 + 1 + 16
    // = 102 characters, below the limit of the last trim.
    std::string hashed =
        "pet_" + util::trim_to_max_chars(parent, 48) + "_" + util::trim_to_max_chars(pet, 32) + "_" + hex;
    return util::trim_to_max_chars(hashed, kMaxPetSessionIdChars);
}

std::vector<tools::ToolDefinition> pet_tool_definitions(tools::ToolAccessMode turn_access) {
    std::vector<tools::ToolDefinition> out;
    if (turn_access == tools::ToolAccessMode::None) return out;
    config::unified::GeneralConfig general = config::unified::load_config().general;
    for (const tools::ToolRow& row : tools::tool_table()) {
        const tools::ToolDefinition& t = row.definition;
        if (!row.offered_to_pets) continue;
        if (!tools::tool_available(t.name, general)) continue;
        // A pet acts for the turn: a read-only turn gets a read-only pet.
        if (turn_access == tools::ToolAccessMode::ReadOnly && t.requires_approval) continue;
        out.push_back(t);
    }
    return out;
}

std::optional<std::vector<app::Json>> pet_tools_json(config::types::ApiProtocol protocol,
                                                     tools::ToolAccessMode turn_access) {
    using config::types::ApiProtocol;
    if (protocol == ApiProtocol::OpenAIResponse) return std::nullopt;
    std::vector<tools::ToolDefinition> defs = pet_tool_definitions(turn_access);
    // An empty offer becomes nullopt, so a caller has one "no tools" case to handle and does not
    // get an empty list.
    if (defs.empty()) return std::nullopt;
    return tools::tools_in_wire_form(protocol, defs);
}

std::vector<llm::ChatMessage> collect_pet_tool_history_messages(std::string_view session_id,
                                                                std::size_t limit) {
    std::vector<llm::ChatMessage> out;
    if (!session::is_valid_session_id(session_id)) return out;
    for (const session::SessionMessage& line : session::read_session_messages(session_id)) {
        if (line.content.is_null() || session::is_failed_reply(line)) continue;
        // Content that is not a string is kept as its JSON text rather than dropped.
        std::string text = line.content.is_string()
                               ? util::trim_copy(line.content.get_ref<const std::string&>())
                               : util::trim_copy(line.content.dump());
        if (text.empty()) continue;
        std::string role = util::ascii_lower(util::trim(line.role));
        if (role == "assistant") {
            out.push_back(llm::ChatMessage::assistant(std::move(text)));
        } else if (role == "user") {
            out.push_back(llm::ChatMessage::user(std::move(text)));
        }
    }
    // The limit counts messages that passed the filters, not stored lines: with 10 kept and a
    // limit of 4, the oldest 6 go. The size check keeps the erase range inside the vector, and a
    // limit of 0 empties it.
    if (out.size() > limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
    return out;
}

// The notice comes on top of the limit: "abcdefg" with a limit of 5 gives "abcde" plus the notice.
// Surrounding blanks are trimmed before counting, so they use up none of it.
std::string truncate_text_with_notice(std::string_view text, std::size_t max_chars, std::string_view notice) {
    std::string_view trimmed = util::trim(text);
    if (util::count_code_points(trimmed) <= max_chars) return std::string(trimmed);
    std::string out = util::first_code_points(trimmed, max_chars);
    out += notice;
    return out;
}

std::optional<std::string> extract_pet_clarification(std::string_view answer) {
    std::size_t open = answer.find(kClarifyOpen);
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t start = open + kClarifyOpen.size();
    // The search starts behind the opening marker, so a closing marker earlier in the answer is
    // ignored. Text outside the pair is not returned.
    std::size_t close = answer.find(kClarifyClose, start);
    if (close == std::string_view::npos) return std::nullopt;
    std::string question = util::trim_copy(answer.substr(start, close - start));
    if (question.empty()) return std::nullopt;
    return question;
}

}  // namespace engine
