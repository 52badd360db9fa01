#pragma once
// Small file helpers shared by the character folder operations and the start-up migrations
// (internal to the character module).
#include <filesystem>
#include <span>
#include <string_view>

#include "util/result.hpp"

namespace character::file_ops {

// True when the path's metadata (following links) can be read.
bool path_exists(const std::filesystem::path& path);
bool is_regular(const std::filesystem::path& path);

// One file of a folder `build_folder` makes: its path inside the folder and its text.
struct FolderFile {
    std::filesystem::path relative;
    std::string_view bytes;
};

// Makes `target` with these files, all at once: they are written and flushed in a hidden sibling
// folder, which is then renamed into place and its parent flushed, so `target` is either missing
// or whole after a crash. The leftover of an earlier try is removed first. When `target` appeared
// meanwhile it is kept and the new folder dropped. The error is the system's text.
util::Status build_folder(const std::filesystem::path& target, std::span<const FolderFile> files);

// Creates an empty file only when none exists at that moment, so a text another writer put there
// meanwhile is never truncated. An existing file counts as success.
util::Status create_empty_if_missing(const std::filesystem::path& path);

}  // namespace character::file_ops
