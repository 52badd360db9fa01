// Cleaning of the pet sub-agent records: the same rules for what a turn offers, what the settings
// page shows and what an update stores.
#include "character/pet_agents.hpp"

#include <algorithm>

#include "config/protocol_parse.hpp"
#include "util/text.hpp"
#include "util/text_limit.hpp"

namespace character::pets {

namespace {

constexpr std::size_t kPetIdChars = 32;
constexpr std::size_t kTaskTypeChars = 24;
constexpr std::size_t kMaxTaskTypes = 12;
constexpr std::size_t kPetProviderChars = 64;
constexpr std::size_t kPetModelChars = 128;
// Numbering starts at 2, so one base can yield the plain id and at most 998 numbered ones.
constexpr int kMaxIdSuffix = 999;

// Steps shared by pet ids and task types: clean the characters, then trim "_" and "-".
std::string clean_id_characters(std::string_view text) {
    std::string_view t = util::trim(text);
    std::string out;
    out.reserve(t.size());
    // Stays set across dropped characters, so "a ! b" becomes "a_b" with one underscore.
    bool in_blank_run = false;
    for (std::size_t p = 0; p < t.size();) {
        char32_t c = util::decode_utf8(t, p);
        // Only ASCII capitals are lowered; characters that are neither kept nor blank, such as
        // "é", are dropped rather than replaced.
        if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            out += static_cast<char>(c);
            in_blank_run = false;
        } else if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
            if (!in_blank_run) out += '_';
            in_blank_run = true;
        }
    }
    auto trim_char = [&out](char c) {
        std::size_t first = out.find_first_not_of(c);
        if (first == std::string::npos) {
            out.clear();
            return;
        }
        out.erase(out.find_last_not_of(c) + 1);
        out.erase(0, first);
    };
    // Underscores go before dashes: "_-cat-_" becomes "-cat-" and then "cat", while the reverse
    // order would stop at "-cat-".
    trim_char('_');
    trim_char('-');
    return out;
}

}  // namespace

std::string sanitize_pet_agent_id(std::string_view text) {
    // Cutting after cleaning means that dropped characters do not use up the limit of 32.
    return util::trim_to_max_chars(clean_id_characters(text), kPetIdChars);
}

// A returned id is also added to taken, so a caller passes one set through its whole list: "Cat"
// twice gives "cat" and then "cat-2". Nothing comes back when cleaning leaves no text or the
// suffixes run out.
std::optional<std::string> unique_pet_agent_id(std::string_view raw, std::unordered_set<std::string>& taken) {
    std::string base = sanitize_pet_agent_id(raw);
    if (base.empty()) return std::nullopt;
    if (taken.insert(base).second) return base;
    for (int n = 2; n <= kMaxIdSuffix; ++n) {
        std::string candidate = util::trim_to_max_chars(base + "-" + std::to_string(n), kPetIdChars);
        if (taken.insert(candidate).second) return candidate;
    }
    return std::nullopt;
}

std::vector<std::string> normalize_pet_task_types(const std::vector<std::string>& types) {
    std::vector<std::string> out;
    for (const std::string& raw : types) {
        // Counts kept types, so blanks and duplicates do not use up the 12 places.
        if (out.size() >= kMaxTaskTypes) break;
        std::string cleaned = clean_id_characters(raw);
        if (cleaned.empty()) continue;
        // Shortened before the comparison, so two types that differ only after character 24 count
        // as one.
        cleaned = util::trim_to_max_chars(cleaned, kTaskTypeChars);
        if (std::find(out.begin(), out.end(), cleaned) != out.end()) continue;
        out.push_back(std::move(cleaned));
    }
    return out;
}

PetModelBinding normalize_pet_model_binding(std::string_view provider_id, std::string_view protocol,
                                            std::string_view model_id) {
    std::string provider = util::trim_to_max_chars(provider_id, kPetProviderChars);
    std::string model = util::trim_to_max_chars(model_id, kPetModelChars);
    auto parsed = config::types::parse_api_protocol(protocol);
    // One missing part or an unknown protocol drops the whole binding, so a provider is not kept
    // without its model.
    if (provider.empty() || model.empty() || !parsed) return {};
    return {std::move(provider), std::string(config::types::protocol_stored_text(*parsed)), std::move(model)};
}

void clean_pet_fields(config::unified::PetAgentConfig& pet) {
    pet.description = util::trim_to_max_chars(pet.description, 160);
    pet.system_prompt = util::trim_to_max_chars(pet.system_prompt, 4000);
    pet.auto_route_task_types = normalize_pet_task_types(pet.auto_route_task_types);
    PetModelBinding binding =
        normalize_pet_model_binding(pet.model_provider_id, pet.model_protocol, pet.model_id);
    pet.model_provider_id = std::move(binding.provider_id);
    pet.model_protocol = std::move(binding.protocol);
    pet.model_id = std::move(binding.model_id);
    // Read after the types are cleaned: routing goes off when none is left, and having types does
    // not switch it on.
    pet.auto_route_enabled = pet.auto_route_enabled && !pet.auto_route_task_types.empty();
}

// Unlike pets_to_store, this neither derives an id from the name nor separates equal ids; a record
// with no usable name or id gives nothing.
std::optional<PetAgentItem> pet_agent_to_item(const config::unified::PetAgentConfig& pet) {
    PetAgentItem item = pet;
    item.name = util::trim_to_max_chars(pet.name, 48);
    if (item.name.empty()) return std::nullopt;
    item.id = sanitize_pet_agent_id(pet.id);
    if (item.id.empty()) return std::nullopt;
    clean_pet_fields(item);
    return item;
}

std::vector<config::unified::PetAgentConfig> pets_to_store(const std::vector<PetAgentItem>& items) {
    std::vector<config::unified::PetAgentConfig> out;
    // Filled by unique_pet_agent_id, so the first item keeps its plain id and a later clash gets a
    // number.
    std::unordered_set<std::string> kept_ids;
    for (const PetAgentItem& item : items) {
        std::string name = util::trim_to_max_chars(item.name, 48);
        if (name.empty()) continue;
        // An item without an id takes one from its name: "Desk Cat" gives "desk_cat".
        std::string source = util::is_blank(item.id) ? name : item.id;
        std::optional<std::string> id = unique_pet_agent_id(source, kept_ids);
        if (!id) continue;
        config::unified::PetAgentConfig pet = item;
        pet.id = std::move(*id);
        pet.name = std::move(name);
        clean_pet_fields(pet);
        out.push_back(std::move(pet));
    }
    return out;
}

}  // namespace character::pets
