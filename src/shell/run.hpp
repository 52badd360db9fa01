#pragma once
// The program's start-up in its fixed order, ending in the shell's event loop.
#include <functional>
#include <string>

#include "app/dispatch.hpp"

namespace shell {

// What a harness may put in place of the defaults (the benchmark uses its own command table).
struct RunHooks {
    std::function<void(app::Call)> invoke;  // default: app::submit into the program's table
    std::function<void()> on_first_message;
    // A script the page gets at document start after the bridge (the start-up bench's keystroke
    // probe); none by default.
    std::string page_script;
};

// Runs the program and returns its exit status: 0 after the user quit, 101 when the context or
// the application could not be built. A restart requested while running re-executes the program
// once the loop has ended.
int run(int argc, char** argv, RunHooks hooks = {});

}  // namespace shell
