#pragma once
// The keeper of stored records found damaged (internal to the session module), one for each kind of
// file: a file read as damaged is noted (and logged once for each finding), and before a save
// replaces a noted file that is still damaged, its text is kept beside it as `<name>.bak`, so that
// what it held can still be rescued by hand (or read again by the version that wrote it).
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "util/guarded.hpp"
#include "util/result.hpp"

namespace session {

struct DamagedFileKind {
    std::string_view log_target;
    std::string_view found_warning;  // logged when a file is found damaged
    std::string_view backup_failed;  // the error's start when its text could not be kept
    // Whether the file's text, read again just before the save, is still one worth keeping.
    bool (*still_damaged)(std::string_view text);
};

class DamagedFiles {
  public:
    explicit DamagedFiles(const DamagedFileKind& kind) : kind_(kind) {}

    // Notes `path` as read damaged; the warning is logged when it was not noted yet.
    void found(const std::filesystem::path& path);
    // Before a save replaces `path`: its text kept as `path.bak` when it was noted and is still
    // damaged. The note is dropped either way.
    util::Status keep_before_save(const std::filesystem::path& path);

  private:
    // At most this many noted paths; past it the notes start again.
    static constexpr std::size_t kLimit = 1024;
    const DamagedFileKind& kind_;
    util::Guarded<std::set<std::string>> paths_;
};

}  // namespace session
