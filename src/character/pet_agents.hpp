#pragma once
// The configured pet sub-agents in the form a turn offers them and the settings page shows them:
// names, ids, texts, task types and model bindings cleaned the same way for both. Pure; no state.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/unified.hpp"

namespace character::pets {

// One pet sub-agent as the page and the turn see it has the fields of the stored record.
using PetAgentItem = config::unified::PetAgentConfig;

// Lower-case ASCII letters, digits, "-" and "_"; runs of blanks become one "_"; everything else is
// dropped; "_" then "-" trimmed at both ends; at most 32 characters. May be empty.
std::string sanitize_pet_agent_id(std::string_view text);

// The clean id, made unique among `taken` with "-2" … "-999", and added to `taken`. Nothing when
// the id comes out empty or every candidate is taken.
std::optional<std::string> unique_pet_agent_id(std::string_view raw, std::unordered_set<std::string>& taken);

// Cleaned like ids, at most 24 characters each, repeats and empties dropped, at most 12 kept.
std::vector<std::string> normalize_pet_task_types(const std::vector<std::string>& types);

struct PetModelBinding {
    std::string provider_id;
    std::string protocol;  // canonical stored text, or "" when the pet has no model of its own
    std::string model_id;
    bool operator==(const PetModelBinding&) const = default;
};
// All three values, or three empty texts when one is missing or the protocol is unknown.
PetModelBinding normalize_pet_model_binding(std::string_view provider_id, std::string_view protocol,
                                            std::string_view model_id);

// Description, prompt, task types and model binding of a pet, cleaned in place.
void clean_pet_fields(config::unified::PetAgentConfig& pet);

// A stored pet cleaned for the page and the turn: name, id, texts, task types and model binding
// normalised; nothing when the pet has no usable name or id.
std::optional<PetAgentItem> pet_agent_to_item(const config::unified::PetAgentConfig& pet);

// The pets the page sent, as they are stored: unnamed ones dropped, ids (the name when the id is
// blank) made unique in list order, the other fields cleaned.
std::vector<config::unified::PetAgentConfig> pets_to_store(const std::vector<PetAgentItem>& items);

}  // namespace character::pets
