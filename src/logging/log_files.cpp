// Listing and clean-up of the log folders. Both skip whatever cannot be read or deleted.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "logging/logging.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"

namespace fs = std::filesystem;

namespace logging {

namespace {

constexpr std::int64_t kRetentionSeconds = std::int64_t{kRetentionDays} * 24 * 60 * 60;

// The error_code overload keeps a file that vanishes during the walk from throwing; it then counts
// as not regular.
bool regular_file(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.is_regular_file(ec) && !ec;
}

struct Mtime {
    std::int64_t seconds;
    std::uint32_t nanos;
};

// stat gives seconds since the Unix epoch, which compare directly with the system_clock seconds in
// cleanup_old_logs.
std::optional<Mtime> modified_time(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Mtime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                 static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

// Appends to items, so both folders can share one list. The walk does not descend, so the errors
// folder inside the logs folder is skipped here as a directory.
void gather(const fs::path& folder, const char* kind, std::vector<LogFileItem>& items) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        if (!regular_file(entry)) continue;
        std::string name = entry.path().filename().string();
        if (!util::is_valid_utf8(name) || !name.ends_with(".log")) continue;
        LogFileItem item;
        item.kind = kind;
        item.name = std::move(name);
        // The name was checked above, but a parent folder may still hold invalid bytes, hence the
        // lossy conversion.
        item.path = util::utf8_lossy(entry.path().string());
        std::error_code size_ec;
        std::uintmax_t size = fs::file_size(entry.path(), size_ec);
        // On failure file_size returns the largest value of its type, so the error is checked and
        // 0 listed instead.
        item.size_bytes = size_ec ? 0 : static_cast<std::uint64_t>(size);
        if (std::optional<Mtime> t = modified_time(entry.path())) {
            item.modified_at = util::time_format::rfc3339_local(t->seconds, t->nanos);
        }
        items.push_back(std::move(item));
    }
}

void delete_old(const fs::path& folder, std::int64_t cutoff_seconds) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        if (!regular_file(entry) || entry.path().extension() != ".log") continue;
        std::optional<Mtime> t = modified_time(entry.path());
        // A file whose time cannot be read is kept, as is one exactly at the cutoff.
        if (!t || t->seconds >= cutoff_seconds) continue;
        std::error_code rm_ec;
        fs::remove(entry.path(), rm_ec);
    }
}

}  // namespace

// The sort is stable, so files with equal time stamps stay in gathering order, "all" before
// "error".
std::vector<LogFileItem> list_log_files() {
    std::vector<LogFileItem> items;
    gather(logs_dir(), "all", items);
    gather(error_logs_dir(), "error", items);
    // Newest first by the text of the time stamp; an unknown time counts as "" and comes last.
    std::stable_sort(items.begin(), items.end(), [](const LogFileItem& a, const LogFileItem& b) {
        return a.modified_at.value_or("") > b.modified_at.value_or("");
    });
    return items;
}

void cleanup_old_logs() {
    auto now = std::chrono::system_clock::now();
    std::int64_t now_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // The retention is 14 * 86,400 = 1,209,600 seconds: at now = 2,000,000 the cutoff is 790,400,
    // so a file from 790,399 goes and one from 790,400 stays. Both folders use the same cutoff.
    std::int64_t cutoff = now_seconds - kRetentionSeconds;
    delete_old(logs_dir(), cutoff);
    delete_old(error_logs_dir(), cutoff);
}

}  // namespace logging
