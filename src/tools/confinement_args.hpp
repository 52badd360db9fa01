#pragma once
// Inside the confinement: the options every confined command gets, and what the covers tell
// apart about a place.
#include <filesystem>
#include <string>
#include <vector>

#include "tools/confinement.hpp"

namespace tools::confinement {

// The sandbox program, always the system's own.
inline constexpr const char* kProgram = "bwrap";

bool is_below_or_equal(const std::filesystem::path& path, const std::filesystem::path& root);

// The options every confined command gets, before the covers. The host's file system comes in
// without device access and with a minimal /dev of its own, so no raw disk or input device can be
// opened, whoever runs the program.
// `read_only_root`: the host's file system comes in read-only (a command that runs unseen), with
// its writable folders bound back by the covers.
std::vector<std::string> base_arguments(bool read_only_root = false);

struct Entry {
    std::filesystem::path path;
    enum Kind { Missing, Folder, File } kind = Missing;
};

Entry::Kind kind_of(const std::filesystem::path& p);

// Where a place may be written in a view: the mode of the innermost zone holding it, read-only
// outside every zone. The zones of a read-only view are its writable folders and, read-only, the
// home folder.
struct Zones {
    bool everything_writable = true;
    struct Zone {
        std::filesystem::path path;
        bool writable;
    };
    std::vector<Zone> zones;

    bool writable(const std::filesystem::path& p) const {
        if (everything_writable) return true;
        const Zone* best = nullptr;
        for (const auto& z : zones)
            if (is_below_or_equal(p, z.path) &&
                (best == nullptr || z.path.native().size() > best->path.native().size()))
                best = &z;
        return best != nullptr && best->writable;
    }
};

Zones zones_of(const View& view);

}  // namespace tools::confinement
