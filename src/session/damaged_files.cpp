// Keeping the text of a stored record found damaged before a save replaces it.
#include "session/damaged_files.hpp"

#include "config/settings.hpp"
#include "logging/logging.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace session {

void DamagedFiles::found(const fs::path& path) {
    const bool first = paths_.with([&](std::set<std::string>& paths) {
        // Clearing drops every earlier note, so the set never grows past the limit: with 1024
        // noted, the next find leaves just its own path.
        if (paths.size() >= kLimit) paths.clear();
        return paths.insert(path.string()).second;
    });
    if (first)
        logging::warn(kind_.log_target, kind_.found_warning, {{"path", util::utf8_lossy(path.string())}});
}

util::Status DamagedFiles::keep_before_save(const fs::path& path) {
    // Erasing tests and drops the note in one step; a path never noted returns success without its
    // file being read.
    if (paths_.with([&](std::set<std::string>& paths) { return paths.erase(path.string()); }) == 0) return {};
    auto text = util::read_file(path);
    // A file that can't be read, or was mended since it was noted, does not hold up the save.
    if (!text || !kind_.still_damaged(*text)) return {};
    fs::path backup = path;
    // Appends to the whole name: `a.json` gives `a.json.bak`, not `a.bak`.
    backup += ".bak";
    if (auto failure = config::settings::replace_file(backup, *text))
        return util::err(std::string(kind_.backup_failed) + util::utf8_lossy(backup.string()) + ": " +
                         failure->cause);
    return {};
}

}  // namespace session
