#pragma once
// Where the program's files live: ~/.vexalo and its work and settings folders, read from $HOME on
// every call (tests and the driver change it). Nothing is created here. The lowest layer that knows
// the program's folders: the stores, logging and the traces build their paths on these.
#include <filesystem>

namespace home {

// $HOME/.vexalo (or ./.vexalo when the home folder is unknown).
std::filesystem::path get_vexalo_root();
// $HOME/.vexalo/work: sessions, memory, statistics, logs, traces.
std::filesystem::path get_vexalo_dir();
// $HOME/.vexalo/settings: providers.toml, active.toml, master_key.bin, the other stores.
std::filesystem::path get_settings_dir();

}  // namespace home
