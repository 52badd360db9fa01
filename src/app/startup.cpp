#include "app/startup.hpp"

#include "character/character.hpp"

namespace app {

void prepare_backend() {
    // Step 3: old persona settings and the global soul and memory files move into the character
    // model. Neither step can fail start-up.
    character::migrate_from_persona_if_needed();
    character::migrate_global_soul_memory_to_character();
}

}  // namespace app
