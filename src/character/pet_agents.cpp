#include "character/pet_agents.hpp"

#include "engine/support.hpp"

namespace engine {

void clean_pet_fields(config::unified::PetAgentConfig& pet) {
    pet.description = trim_to_max_chars(pet.description, 160);
    pet.system_prompt = trim_to_max_chars(pet.system_prompt, 4000);
    pet.auto_route_task_types = normalize_pet_task_types(pet.auto_route_task_types);
    PetModelBinding binding =
        normalize_pet_model_binding(pet.model_provider_id, pet.model_protocol, pet.model_id);
    pet.model_provider_id = std::move(binding.provider_id);
    pet.model_protocol = std::move(binding.protocol);
    pet.model_id = std::move(binding.model_id);
    pet.auto_route_enabled = pet.auto_route_enabled && !pet.auto_route_task_types.empty();
}

std::optional<PetAgentItem> pet_agent_to_item(const config::unified::PetAgentConfig& pet) {
    PetAgentItem item = pet;
    item.name = trim_to_max_chars(pet.name, 48);
    if (item.name.empty()) return std::nullopt;
    item.id = sanitize_pet_agent_id(pet.id);
    if (item.id.empty()) return std::nullopt;
    clean_pet_fields(item);
    return item;
}

}  // namespace engine
