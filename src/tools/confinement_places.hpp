#pragma once
// Inside the confinement: the places a confined command's covers are laid on (the program's
// protected places and own folders, the desktop's sockets and files) and the later-run places.
#include <filesystem>
#include <optional>
#include <vector>

#include "tools/confinement.hpp"

namespace tools::confinement {

// The built-in protected places as the program names them, before any link is resolved.
std::vector<std::filesystem::path> builtin_places();

// Files that would let a command talk to the display; hidden when they exist, like protected files.
std::vector<std::filesystem::path> display_files();

// The places on the file system where the session bus, the accessibility bus, the display, the
// Wayland compositor and the session manager listen, as they are now (links resolved). Each is
// covered like a protected place, so a command finds nothing to connect to there.
std::vector<std::filesystem::path> desktop_sockets();

// The program's own folders: the executable's, the code runner's and the bundled runtime's
// (<prefix>/share/vexalo beside <prefix>/bin). A command must not replace the program, the runner
// `execute_code` starts or the files the page loads.
std::vector<std::filesystem::path> own_folders();

// The home folder as it is now (links resolved); nothing without one.
std::optional<std::filesystem::path> home_folder();

// The existing place as it is now (links resolved), when it is one the covers can pin.
std::optional<std::filesystem::path> existing_place(const std::filesystem::path& p);

// The nearest folder that exists on the way to `p`.
std::filesystem::path nearest_existing(const std::filesystem::path& p);

// Makes the missing place as an empty folder or empty file, folders on its way included. A place
// that appeared meanwhile is left as it is (and covered as it is).
void make_empty_place(const LaterPlace& place);

}  // namespace tools::confinement
