#pragma once
// The configured pet sub-agents in the form a turn offers them and the settings page shows them:
// names, ids, texts, task types and model bindings cleaned the same way for both. Pure; no state.
#include <optional>

#include "config/unified.hpp"

namespace engine {

// One pet sub-agent as the page and the turn see it has the fields of the stored record.
using PetAgentItem = config::unified::PetAgentConfig;

// Description, prompt, task types and model binding of a pet, cleaned in place.
void clean_pet_fields(config::unified::PetAgentConfig& pet);

// A stored pet cleaned for the page and the turn: name, id, texts, task types and model binding
// normalised; nothing when the pet has no usable name or id.
std::optional<PetAgentItem> pet_agent_to_item(const config::unified::PetAgentConfig& pet);

}  // namespace engine
