#pragma once
// The program's one command table, with every command module's rows and their real handlers, and
// the hand-off of a call to it. The top of the process (the window, the driver) and the tests use
// this; the command modules see only the table's types in app/dispatch.hpp.
#include "app/dispatch.hpp"

namespace program {

const app::CommandTable& command_table();

// Hands the call to a dispatch worker thread, which routes it through the real table and rejects an
// unknown name with `app::not_found_text`. Never blocks the caller; used by the window and the driver.
void submit(app::Call call);

}  // namespace program
