#pragma once
// Settings folders, atomic file replacement and file modification times. Every persisted store of
// the program writes through `atomic_write`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/result.hpp"

namespace config::settings {

// $HOME/.vexalo (or ./.vexalo when the home folder is unknown). Nothing is created.
std::filesystem::path get_vexalo_root();
// $HOME/.vexalo/work: sessions, memory, statistics, logs, traces.
std::filesystem::path get_vexalo_dir();
// $HOME/.vexalo/settings: providers.toml, active.toml, master_key.bin, the other stores.
std::filesystem::path get_settings_dir();

// Replaces the whole file: a temporary ".<name>.<pid hex>.<ns hex>.tmp" beside it, flushed to
// stable storage, then renamed over the target. Missing parent folders are created. After a
// failure the target is unchanged.
util::Status atomic_write(const std::filesystem::path& path, std::string_view bytes);

struct FileTime {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    bool operator==(const FileTime&) const = default;
};

// The file's modification time (following links); absent when the file does not exist.
util::Result<std::optional<FileTime>> file_modified_at(const std::filesystem::path& path);

}  // namespace config::settings
