#include "commands/register.hpp"

#include "app/dispatch.hpp"

namespace commands {

void register_all(app::CommandTable& table) {
<<<<<<< HEAD
    register_log_commands(table);
=======
    register_character_commands(table);
>>>>>>> character
}

}  // namespace commands
