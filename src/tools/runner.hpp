#pragma once
// The one runner of external programs of the tools.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "util/result.hpp"

namespace tools {

struct CommandOutput {
    std::string stdout_text;
    std::string stderr_text;
    int exit_code = 0;  // -1 when ended by a signal
    // Everything the streams carried, also the part beyond what was kept.
    std::uint64_t stdout_bytes = 0;
    std::uint64_t stderr_bytes = 0;
};

// How much of each stream is kept in memory; the rest is only counted.
struct CaptureLimits {
    std::size_t stdout_keep = 8 * 1024 * 1024;
    std::size_t stderr_keep = 8 * 1024 * 1024;
};

// What a sandbox needs beside its command line: descriptors it gets as 3, 4, … in this order, and
// a step taken once it has started and before its output is read. The step gets its process id
// and closes this process's copies of `handed`; what it returns is kept until the run has ended.
// A failed step ends the run with its error.
struct StartStep {
    std::vector<int> handed;
    std::function<util::Result<std::shared_ptr<void>>(int pid)> started;
};

// Runs the program in a process group of its own with standard input from /dev/null, the master
// key variables removed from its environment and no other descriptor of ours open. A program
// named without "/" is taken from the system's folders (`platform::find_program`), never from
// PATH. It ends by exit, time limit or cancellation; a time-out or cancel kills the whole group.
// Output still held open by a left-behind background process is read until the time limit at
// most, then that group is killed as well.
util::Result<CommandOutput> run_command_with_timeout_and_cancel(const platform::ProgramStart& command,
                                                                std::chrono::nanoseconds limit,
                                                                const std::shared_ptr<std::atomic<bool>>& cancel_flag,
                                                                CaptureLimits capture = {},
                                                                const StartStep* step = nullptr);

}  // namespace tools
