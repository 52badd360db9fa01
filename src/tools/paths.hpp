#pragma once
// Path texts of the tools' arguments to paths, the policy's answer as a message for the model, and
// the protected core files (those the system prompt carries).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/json.hpp"
#include "util/result.hpp"

namespace tools {

namespace fs = std::filesystem;

fs::path resolve_path(std::string_view raw, const std::optional<std::string>& working_directory);
util::Status check_path_authorized(const fs::path& path);
fs::path find_existing_ancestor(const fs::path& path);
util::Result<fs::path> canonicalize_for_comparison(const fs::path& path);
bool is_prompt_injected_core_file(const fs::path& path);
// The refusal of such a file by a tool whose row has one, whatever folders are authorised; nothing
// for any other tool or path.
std::optional<std::string> core_file_refusal(std::string_view tool, const fs::path& path);

// The folder a run_command call runs in: its "working_directory", else the session folder, else
// the home folder; none when even that is unknown.
util::Result<std::optional<fs::path>> resolve_command_working_directory(const app::Json& args,
                                                                        const std::optional<std::string>& session_dir);

}  // namespace tools
