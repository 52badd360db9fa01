#pragma once
// Inside the confinement: the command's network namespace of its own, which slirp4netns joins to
// the outside once bubblewrap has made it, and the name-server list the command sees there.
#include <filesystem>
#include <string>
#include <vector>

#include "tools/runner.hpp"
#include "util/result.hpp"

namespace tools::confinement {

inline constexpr const char* kNetworkProgram = "slirp4netns";

// The bubblewrap options that give the command a network namespace of its own and make it wait,
// once set up, until the step below has joined that namespace to the outside.
inline const std::vector<std::string> kNetworkArguments = {"--unshare-net", "--info-fd", "3", "--block-fd",
                                                           "4"};

// The start step of a command with kNetworkArguments: once bubblewrap has made the namespace, it
// starts slirp4netns (with `options`) on it and lets the command go on.
tools::StartStep network_step(const std::vector<std::string>& options);

// The sandbox's copy of the resolver list, replaced (as every store is) only when the host's list
// changed, so a command does not pay a flush for a copy that is already right.
util::Status keep_resolver_copy(const std::filesystem::path& path, const std::string& text);

}  // namespace tools::confinement
