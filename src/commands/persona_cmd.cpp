// The persona preset list of the settings and character views.
#include "app/dispatch.hpp"
#include "app/record.hpp"
#include "character/persona_presets.hpp"
#include "commands/register.hpp"

namespace character::persona {

constexpr auto record_fields(app::RecordTag<PersonaPreset>) {
    using R = PersonaPreset;
    // All four preset members are published, the full prompt text included, so the views need no
    // second request for it.
    return app::table<R>("PersonaPreset", app::field<&R::id>("id"), app::field<&R::name>("name"),
                         app::field<&R::summary>("summary"), app::field<&R::prompt>("prompt"));
}

}  // namespace character::persona

namespace commands {

namespace {

util::Result<std::vector<character::persona::PersonaPreset>> get_persona_presets() {
    const auto& presets = character::persona::presets();
    // The presets are held by reference, so the reply copies them into a vector of its own;
    // changing that vector leaves the shared presets as they were.
    return std::vector<character::persona::PersonaPreset>(presets.begin(), presets.end());
}

}  // namespace

void register_persona_commands(app::CommandTable& table) {
    table.add_sync("get_persona_presets", app::args(), get_persona_presets);
}

}  // namespace commands
