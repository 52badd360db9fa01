#pragma once
// Internal to the policy: the comparison form together with the identity (device, inode) of every
// existing folder on its way, so containment in a known folder is one stat of that folder.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace file_manager::detail {

struct WalkedPath {
    std::filesystem::path canonical;
    std::vector<std::pair<dev_t, ino_t>> existing;  // "/" first, then each existing prefix in order
    bool exists = false;                            // the whole path exists
};

util::Result<WalkedPath> walk_for_comparison(const std::filesystem::path& path);

// The comparison text of a path ("/a//b/./" → "/a/b"); a path already in that form is returned as
// it is.
std::string comparison_text_of(const std::filesystem::path& path);
// Component-wise containment of comparison texts: `path` equals a root or lies below it.
bool text_in_roots(const std::string& path, const std::vector<std::string>& roots);

// A path as the browser hands it to the page: the path itself when it is UTF-8 text; otherwise each
// byte that is not part of a UTF-8 character written as U+FFFD and its two hex digits ("caf\xE9" →
// "caf�E9"), so the page can send it back and `path_from_page` finds the real bytes again.
std::string path_for_page(const std::filesystem::path& path);
// The path a page sent: the text itself when it names an entry (or holds no escaped byte), else
// the text with its escaped bytes put back.
std::filesystem::path path_from_page(const std::string& text);
// The paths of the CallAllowance alive on this thread, if any.
const std::vector<std::filesystem::path>& call_allowed_paths();

}  // namespace file_manager::detail
