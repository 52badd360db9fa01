#pragma once
// The back end's share of start-up, in its fixed order: runtime files, statistics database,
// character migrations, logging. The window's entry and the command-line driver both call it once,
// before the first command is served.
#include <string_view>

namespace program {

void prepare_backend();

// The back end's share of the process's end, called once no more commands are served, on every path
// out after `prepare_backend` (a failed start's included): waits for the start-up cleaning and closes
// the statistics file cleanly, so that the next start does not read it whole.
void finish_backend();

// The allocator's limits the program runs with (the first step of `prepare_backend`); a benchmark
// of a piece of the back end sets the same so that it measures what the program does.
void tune_allocator();

// One DEBUG record "启动步骤" (fields `step`, `name`) under the library's root target, so that
// `VEXALO_LOG=debug` shows the start-up order in the log file. The steps that run before logging
// are recorded by `prepare_backend` once logging is up, still in the order they ran.
void log_startup_step(int step, std::string_view name);

}  // namespace program
