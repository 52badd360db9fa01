#pragma once
// The program's data is its user's alone, whatever the umask: folders 0700, files 0600. New folders
// are made so here; an existing tree (an installation from before, or files a library made with
// the umask's modes) is brought to those modes at start-up.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.hpp"

namespace util {

// Creates `path` and each missing folder above it with mode 0700 (the umask can only take bits
// away from it). Folders that exist already are left as they are. The error names the folder.
Status create_private_directories(const std::filesystem::path& path);
// The same in the form of std::filesystem::create_directories: `ec` is set on failure.
void create_private_directories(const std::filesystem::path& path, std::error_code& ec);

// Takes group and other bits off `root` and everything below it that this user owns: folders
// become 0700, files keep only their owner's bits. Links are never followed, and a tree another
// user owns is left alone. Files named `keep_name` keep their modes (the master key: one that others
// could write must be refused, not quietly closed). Gives how many entries it changed.
std::size_t make_private(const std::filesystem::path& root, std::string_view keep_name = {});

// `make_private` with the walk on a thread of its own: the root is closed to others before this
// returns (so nothing below it can be reached any more), the walk below it goes on off the caller's
// path.
void make_private_in_background(const std::filesystem::path& root, std::string_view keep_name = {});

}  // namespace util
