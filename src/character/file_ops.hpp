#pragma once
// Small file helpers shared by the character folder operations and the start-up migrations
// (internal to the character module).
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace character::file_ops {

// True when the path's metadata (following links) can be read.
bool path_exists(const std::filesystem::path& path);
bool is_regular(const std::filesystem::path& path);

// Replaces the file in place (not atomically); the error is the system's message.
util::Status write_plain(const std::filesystem::path& path, std::string_view bytes);

// Creates an empty file only when none exists at that moment, so a text another writer put there
// meanwhile is never truncated. An existing file counts as success.
util::Status create_empty_if_missing(const std::filesystem::path& path);

}  // namespace character::file_ops
