// The program's one command table. Each command module registers its rows, with their real
// handlers, through its register function (src/commands/register.hpp).
#include "app/dispatch.hpp"
#include "commands/register.hpp"

namespace app {

const CommandTable& command_table() {
    static const CommandTable table = [] {
        CommandTable t;
        commands::register_all(t);
        return t;
    }();
    return table;
}

}  // namespace app
