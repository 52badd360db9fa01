#include "commands/register.hpp"

#include "app/dispatch.hpp"

namespace commands {

void register_all(app::CommandTable& table) {
    register_log_commands(table);
}

}  // namespace commands
