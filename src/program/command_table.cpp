// The program's one command table. Each command module registers its rows, with their real
// handlers, through its register function (src/commands/register.hpp).
#include "program/command_table.hpp"

#include "commands/register.hpp"
#include "logging/logging.hpp"

namespace program {

const app::CommandTable& command_table() {
    static const app::CommandTable table = [] {
        app::set_handler_failure_report(
            [](const std::string& text) { logging::error("vexalo_work_lib::app::dispatch", text); });
        app::CommandTable t;
        commands::register_all(t);
        return t;
    }();
    return table;
}

void submit(app::Call call) { app::submit(command_table(), std::move(call)); }

}  // namespace program
