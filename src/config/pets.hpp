#pragma once
// The six built-in pet presets: small specialised sub-agents with their own system prompts. The
// default pet agents of the global configuration are built from them.
#include <span>
#include <string_view>

namespace config::pets {

struct PetPreset {
    std::string_view id;
    std::string_view name;
    std::string_view description;
    std::string_view system_prompt;  // Markdown
    std::span<const std::string_view> task_types;
};

namespace fox_scout {
extern const PetPreset FOX_SCOUT;
}
namespace owl_analyst {
extern const PetPreset OWL_ANALYST;
}
namespace beaver_engineer {
extern const PetPreset BEAVER_ENGINEER;
}
namespace dolphin_writer {
extern const PetPreset DOLPHIN_WRITER;
}
namespace collie_planner {
extern const PetPreset COLLIE_PLANNER;
}
namespace eagle_reviewer {
extern const PetPreset EAGLE_REVIEWER;
}

// fox_scout, owl_analyst, beaver_engineer, dolphin_writer, collie_planner, eagle_reviewer.
std::span<const PetPreset* const> all_presets();

}  // namespace config::pets
