#pragma once
// Copies of folders for the tools: never onto or into their own source, and never through a link.
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace tools {

namespace fs = std::filesystem;

util::Status validate_copy_destination(const fs::path& source, const fs::path& destination);
util::Status copy_dir_recursive(const fs::path& source, const fs::path& destination);
// The copy itself, from the open source folder into the entry `destination_name` of the open
// folder `destination_folder_fd`; the paths only name the entries in the messages.
util::Status copy_dir_at(int source_fd, const fs::path& source, int destination_folder_fd,
                         const std::string& destination_name, const fs::path& destination);

}  // namespace tools
