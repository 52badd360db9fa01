#pragma once
// What the path-bearing tools share: path texts to paths, the policy's answer as a message for the
// model, the protected core files, recursive copies, byte counts, argument reading, and the one
// runner of external programs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.hpp"
#include "platform/platform.hpp"
#include "util/result.hpp"

namespace tools::helpers {

namespace fs = std::filesystem;

fs::path resolve_path(std::string_view raw, const std::optional<std::string>& working_directory);
util::Status check_path_authorized(const fs::path& path);
fs::path find_existing_ancestor(const fs::path& path);
util::Result<fs::path> canonicalize_for_comparison(const fs::path& path);
bool is_prompt_injected_core_file(const fs::path& path);
// The refusal of such a file by a tool whose row has one, whatever folders are authorised; nothing
// for any other tool or path.
std::optional<std::string> core_file_refusal(std::string_view tool, const fs::path& path);
util::Status validate_copy_destination(const fs::path& source, const fs::path& destination);
util::Status copy_dir_recursive(const fs::path& source, const fs::path& destination);
// The copy itself, from the open source folder into the entry `destination_name` of the open
// folder `destination_folder_fd`; the paths only name the entries in the messages.
util::Status copy_dir_at(int source_fd, const fs::path& source, int destination_folder_fd,
                         const std::string& destination_name, const fs::path& destination);
std::string format_size(std::uint64_t bytes);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);
// Bytes as text, every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A required text argument: "缺少参数: <key>" when missing or not a string. Identifiers (paths,
// names, commands, ids) holding U+0000 are refused, since the system calls would cut them there.
util::Result<std::string> text_arg(const app::Json& args, std::string_view key, bool identifier = true);
// A text argument that may be missing; an identifier holding U+0000 is still refused.
util::Result<std::optional<std::string>> optional_text_arg(const app::Json& args, std::string_view key);
// A boolean that is not a JSON boolean counts as absent.
std::optional<bool> bool_arg(const app::Json& args, std::string_view key);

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

// The folder a run_command call runs in: its "working_directory", else the session folder, else
// the home folder; none when even that is unknown.
util::Result<std::optional<fs::path>> resolve_command_working_directory(const app::Json& args,
                                                                        const std::optional<std::string>& session_dir);

}  // namespace tools::helpers
