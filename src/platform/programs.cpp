/*
 * Resolves a program name to a file that only root can change, and builds the environment that
 * desktop helpers run with. A lookup goes from the test folder, if set, to the system folders,
 * where the first match is checked together with every folder above it and the answer is
 * remembered for the process. The PATH given to helpers is made from the same folder list, so
 * their own lookups by name follow the same order.
 */
#include "platform/programs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "util/guarded.hpp"

extern char** environ;

namespace platform {

namespace {

namespace fs = std::filesystem;

bool only_root_can_change(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool is_root_owned_program(const fs::path& path) {
    std::error_code ec;
    // Links are resolved first, so the checks below apply to the real file and its real folders. A
    // missing path fails here.
    fs::path real = fs::canonical(path, ec);
    if (ec || !real.is_absolute()) return false;
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !only_root_can_change(st)) return false;
    if (::access(real.c_str(), X_OK) != 0) return false;
    // An access list can let the user write where the mode bits do not.
    if (::geteuid() != 0 && ::access(real.c_str(), W_OK) == 0) return false;
    // For /usr/bin/code this checks /usr/bin, /usr and /. A writable folder higher up would be
    // enough to swap everything below it. The root is its own parent, so the loop has to stop by
    // the break after checking it.
    for (fs::path dir = real.parent_path();; dir = dir.parent_path()) {
        struct stat dst {};
        if (::stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode) || !only_root_can_change(dst)) return false;
        // Write access is normally granted to root whatever the mode bits say, so without the
        // exception a root process would refuse nearly every program.
        if (::geteuid() != 0 && ::access(dir.c_str(), W_OK) == 0) return false;
        if (dir == dir.root_path()) break;
    }
    return true;
}

std::optional<fs::path> system_program(std::string_view name) {
    // Only a plain file name passes, so joining it to a folder cannot lead out of that folder.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return std::nullopt;
    // The answers found so far, by program name.
    static util::Guarded<std::map<std::string, std::optional<fs::path>, std::less<>>> answers;
    // The lock is held through the whole search. Misses are stored too, so a program installed
    // after a failed lookup is not found until the process restarts.
    auto found = answers.lock();
    if (auto it = found->find(name); it != found->end()) return it->second;
    std::optional<fs::path> result;
    for (std::string_view dir : kSystemProgramDirs) {
        fs::path candidate = fs::path(dir) / name;
        struct stat st {};
        // stat follows links, so a dangling link counts as absent and the search moves on.
        if (::stat(candidate.c_str(), &st) != 0) continue;
        // The first one there decides: one the user could change is refused, not passed over for
        // a later folder, so the answer does not depend on what a user-writable place holds.
        if (is_root_owned_program(candidate)) {
            std::error_code ec;
            result = fs::canonical(candidate, ec);
            if (ec) result.reset();
        }
        break;
    }
    found->emplace(std::string(name), result);
    return result;
}

std::optional<fs::path> find_program(std::string_view name) {
    if (name.find('/') != std::string_view::npos) return fs::path(name);
    if (const char* dir = std::getenv(kTestProgramDirVariable); dir != nullptr && *dir != '\0' && !name.empty()) {
        fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return system_program(name);
}

std::string helper_path() {
    std::string out;
    for (std::string_view dir : kSystemProgramDirs) {
        if (!out.empty()) out += ':';
        out += dir;
    }
    return out;
}

std::vector<std::string> helper_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        // Without a "=" find gives npos, and the whole entry is taken as the name.
        std::string_view name = entry.substr(0, entry.find('='));
        if (name == "PATH" || name == "BROWSER" || name == "XDG_CONFIG_HOME" || name == "XDG_DATA_HOME" ||
            name == "XDG_DATA_DIRS" || name.starts_with("LD_") || name == "VEXALO_MASTER_KEY" ||
            name == "VEXALO_MASTER_KEY_FILE")
            continue;
        out.emplace_back(entry);
    }
    out.push_back("PATH=" + helper_path());
    return out;
}

}  // namespace platform
