/*
 * Derives both subfolders from one root function, so they move together.
 */
#include "home/home.hpp"

#include <cstdlib>

namespace fs = std::filesystem;

namespace home {

fs::path get_vexalo_root() {
    const char* home = std::getenv("HOME");
    // An empty HOME is treated like a missing one: both give ./.vexalo.
    if (home != nullptr && *home != '\0') return fs::path(home) / ".vexalo";
    return fs::path(".") / ".vexalo";
}

fs::path get_vexalo_dir() {
    return get_vexalo_root() / "work";
}

fs::path get_settings_dir() {
    return get_vexalo_root() / "settings";
}

}  // namespace home
