#pragma once
// The page's types of the command table: web/src/bridge/command_types.ts, generated from the rows'
// argument specs and answer types by vexalo-command-types (src/driver/command_types_main.cpp).
#include <string>

namespace app {
class CommandTable;
}

namespace program {

// The whole file: every record interface the rows name, then `CommandTypes`, one member per row
// with its argument object and the `data` of its answer, then `EventTypes`, the payload of each of
// the turn's declared events (engine::kTurnEvents) by its name.
std::string command_types_text(const app::CommandTable& table);

}  // namespace program
