#pragma once
// Internal to the policy: the comparison form together with the identity (device, inode) of every
// existing folder on its way, so containment in a known folder is one stat of that folder.
#include <sys/types.h>

#include <filesystem>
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

}  // namespace file_manager::detail
