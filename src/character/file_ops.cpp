/*
 * Checks what is on disk and creates files and whole folders without overwriting what another
 * writer put there. build_folder prepares its content under a temporary name beside the target and
 * publishes it with one rename, while create_empty_if_missing leaves the choice of the winner to
 * the kernel through exclusive creation. Nothing is kept in memory between calls, so the file
 * system is the only shared state.
 */
#include "character/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "config/settings.hpp"
#include "util/open_below.hpp"
#include "util/private_files.hpp"

namespace character::file_ops {

namespace {
std::string system_message(int err) {
    return std::error_code(err, std::generic_category()).message();
}
}  // namespace

// Any stat failure counts as missing, so a dangling link or an unreadable parent folder gives
// false too.
bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_regular(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

util::Status build_folder(const std::filesystem::path& target, std::span<const FolderFile> files) {
    namespace fs = std::filesystem;
    const fs::path parent = target.parent_path();
    // Folder "memory" is prepared as ".memory.building"; sharing the parent keeps the rename
    // within one file system.
    const fs::path building = parent / ("." + target.filename().string() + ".building");
    std::error_code ec;
    fs::remove_all(building, ec);
    if (ec) return util::err(building.string() + ": " + ec.message());
    util::create_private_directories(building, ec);
    if (ec) return util::err(building.string() + ": " + ec.message());
    std::vector<config::settings::FileReplacement> replacements;
    replacements.reserve(files.size());
    for (const FolderFile& f : files) replacements.push_back({building / f.relative, f.bytes});
    // Flushes each file and every folder inside the new one before the new one is named.
    for (util::Status& s : config::settings::atomic_write_together(replacements)) VX_TRY(std::move(s));
    if (::rename(building.c_str(), target.c_str()) != 0) {
        int e = errno;
        // A non-empty folder already at the target makes rename fail this way; it stays, and the
        // call counts as a success.
        if (e == EEXIST || e == ENOTEMPTY) {
            fs::remove_all(building, ec);
            return {};
        }
        return util::err(system_message(e));
    }
    return config::settings::sync_folder(parent);
}

util::Status create_empty_if_missing(const std::filesystem::path& path) {
    if (path_exists(path)) return {};
    auto opened = util::open_data_file(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!opened) {
        // Another writer made it meanwhile; a link found in its place is left for the readers,
        // which refuse it.
        if (opened.error() == system_message(EEXIST) || opened.kind() == util::ErrorKind::Refused) return {};
        return opened.take_error();
    }
    return {};
}

}  // namespace character::file_ops
