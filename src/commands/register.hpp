#pragma once
// Registration of every command module's rows into the command table.
namespace app {
class CommandTable;
}

namespace commands {

// Adds every command of the program to `table`.
void register_all(app::CommandTable& table);

void register_log_commands(app::CommandTable& table);

}  // namespace commands
