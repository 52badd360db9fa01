// The persona preset list of the settings and character views.
#include "app/dispatch.hpp"
#include "character/persona_presets.hpp"
#include "commands/register.hpp"

namespace commands {

namespace {

app::ApiResponse get_persona_presets(const app::Args&) {
    app::OrderedJson items = app::OrderedJson::array();
    for (const character::persona::PersonaPreset& p : character::persona::presets()) {
        app::OrderedJson j = app::OrderedJson::object();
        j["id"] = p.id;
        j["name"] = p.name;
        j["summary"] = p.summary;
        j["prompt"] = p.prompt;
        items.push_back(std::move(j));
    }
    return app::ApiResponse::success(std::move(items));
}

}  // namespace

void register_persona_commands(app::CommandTable& table) {
    table.add_sync("get_persona_presets", {}, get_persona_presets);
}

}  // namespace commands
