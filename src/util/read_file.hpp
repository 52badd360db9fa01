#pragma once
// Reading a whole file into memory in one call, for the stores, notes and caches that load a file
// before parsing it. Blocking; any thread. Nothing is kept open after the call.
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace util {

// The file's bytes. The error is the system's reason ("No such file or directory"). Below the data
// folder no link is followed and only a regular file is read (open_data_file's refusals).
Result<std::string> read_file(const std::filesystem::path& path);

// The file's text: as read_file, and content that is not UTF-8 fails with
// "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace util
