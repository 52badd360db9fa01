// The relay start commands.
#include "app/dispatch.hpp"
#include "commands/register.hpp"

namespace commands {

void register_remote_chat_start_commands(app::CommandTable&) {}

}  // namespace commands
