// Counting a log's messages, and the cache that lets a count after an append read only the new
// lines.
#include "session/message_counts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "session/message_line.hpp"
#include "session/session.hpp"
#include "util/open_below.hpp"

namespace fs = std::filesystem;

namespace session {

namespace {

constexpr std::size_t kCountBlock = 8192;

// Counts the message lines ended in `buf`, carrying whether the line read so far holds anything
// but blanks. Inside such a line only its end matters, found by memchr.
void count_block(const char* buf, std::size_t n, bool& content, std::uint32_t& count) {
    for (std::size_t i = 0; i < n;) {
        if (content) {
            const void* nl = std::memchr(buf + i, '\n', n - i);
            if (!nl) break;
            i = static_cast<std::size_t>(static_cast<const char*>(nl) - buf);
        }
        char c = buf[i++];
        if (c == '\n') {
            if (content && count < 0xFFFFFFFFu) ++count;
            content = false;
        } else if (!is_blank_byte(c)) {
            content = true;
        }
    }
}

}  // namespace

std::uint32_t count_messages(const fs::path& log_path) {
    LogFile f(util::fopen_data_file(log_path));
    if (!f) return 0;
    std::uint32_t count = 0;
    bool content = false;
    char buf[kCountBlock];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) count_block(buf, n, content, count);
    if (content && !std::ferror(f.get()) && count < 0xFFFFFFFFu) ++count;
    return count;
}

namespace {

LogState state_of(const struct stat& st) {
    return LogState{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The last count of each log this process recounted, with the state it was counted in. Only a log
// that ended with a line break is kept, so that counting on from its end starts on a fresh line.
struct CountedLogs {
    // Guards counts.
    std::mutex mutex;
    std::unordered_map<std::string, std::pair<LogState, std::uint32_t>> counts;
};

CountedLogs& counted_logs() {
    static CountedLogs c;
    return c;
}

constexpr std::size_t kMaxCountedLogs = 256;

void count_on_append(const fs::path& log_path, const struct stat& before, const struct stat& after,
                     std::uint32_t lines) {
    CountedLogs& logs = counted_logs();
    const std::string key = log_path.string();
    std::lock_guard lock(logs.mutex);
    auto it = logs.counts.find(key);
    if (before.st_size == 0) {
        // An empty log held no lines.
        if (it == logs.counts.end() && logs.counts.size() >= kMaxCountedLogs) logs.counts.clear();
        logs.counts[key] = {state_of(after), lines};
        return;
    }
    if (it == logs.counts.end() || !(it->second.first == state_of(before))) return;
    const std::uint64_t count = std::uint64_t{it->second.second} + lines;
    it->second = {state_of(after), static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xFFFFFFFFu))};
}

// Counts the message lines of `fd` from `offset` (the start of a line) to `end`, as count_messages
// counts them; false when a read fails.
bool count_lines_from(int fd, std::uint64_t offset, std::uint64_t end, std::uint32_t& count,
                      bool& ends_with_newline) {
    char buf[kCountBlock];
    bool content = false;
    char last = '\n';
    while (offset < end) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, end - offset));
        ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        offset += static_cast<std::uint64_t>(n);
        last = buf[n - 1];
        count_block(buf, static_cast<std::size_t>(n), content, count);
    }
    if (content && count < 0xFFFFFFFFu) ++count;
    ends_with_newline = last == '\n';
    return true;
}

}  // namespace

std::optional<LogState> log_state(const fs::path& log_path) {
    struct stat st;
    if (::stat(log_path.c_str(), &st) != 0) return std::nullopt;
    return state_of(st);
}

std::uint32_t recount_messages(const fs::path& log_path, const std::optional<LogState>& before) {
    auto opened = util::open_data_file(log_path, O_RDONLY);
    if (!opened) return 0;
    int fd = opened->release();
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return count_messages(log_path);
    }
    const LogState now = state_of(st);
    const std::string key = log_path.string();
    CountedLogs& logs = counted_logs();
    std::optional<std::pair<LogState, std::uint32_t>> earlier;
    {
        std::lock_guard lock(logs.mutex);
        if (auto it = logs.counts.find(key); it != logs.counts.end()) earlier = it->second;
    }
    // A log just as it was when counted (or when this process appended to a counted log) keeps
    // its count.
    if (earlier && earlier->first == now) {
        ::close(fd);
        return earlier->second;
    }
    std::uint32_t count = 0;
    std::uint64_t from = 0;
    if (earlier && before && earlier->first == *before && before->device == now.device &&
        before->inode == now.inode && before->size <= now.size) {
        count = earlier->second;
        from = before->size;
    }
    bool ends_with_newline = true;
    const bool read = count_lines_from(fd, from, now.size, count, ends_with_newline);
    ::close(fd);
    if (!read) return count_messages(log_path);
    std::lock_guard lock(logs.mutex);
    if (ends_with_newline) {
        if (logs.counts.size() >= kMaxCountedLogs && !logs.counts.contains(key)) logs.counts.clear();
        logs.counts[key] = {now, count};
    } else {
        logs.counts.erase(key);
    }
    return count;
}

}  // namespace session
