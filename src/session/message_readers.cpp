// The message log's readers: the whole log, a pass one message at a time, a window after an
// offset, and the tail read backwards from the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "session/log_scan.hpp"
#include "session/message_line.hpp"
#include "session/session.hpp"
#include "util/open_below.hpp"

namespace fs = std::filesystem;

namespace session {

namespace {

constexpr std::size_t kReadBlock = 8192;

// Notes in `lost` why a log that could not be opened is missing from a reading, unless it is not
// there at all (a session without messages yet).
void note_open_failure(const fs::path& path, const std::string& reason, LogLoss& lost) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) lost.read_error = reason;
}

// The log opened as a stdio stream, as util::fopen_data_file opens it, keeping the reason of a failure.
LogFile open_log(const fs::path& path, LogLoss& lost) {
    auto fd = util::open_data_file(path, O_RDONLY);
    if (!fd) {
        note_open_failure(path, fd.error(), lost);
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd->get(), "rb");
    if (f == nullptr) {
        lost.read_error = std::strerror(errno);
        return nullptr;
    }
    fd->release();
    return LogFile(f);
}

}  // namespace

SessionLog read_session_log(std::string_view id) {
    SessionLog log;
    if (!is_valid_session_id(id)) return log;
    LogFile f = open_log(session_dir(id) / "messages.jsonl", log.lost);
    if (!f) return log;
    log.lost.read_error = for_each_line(f.get(), [&](const std::string& line) {
        if (auto m = read_log_line(line)) {
            log.messages.push_back(std::move(*m));
        } else if (!is_blank_line(line)) {
            ++log.lost.damaged_lines;
        }
        return true;
    });
    return log;
}

std::vector<SessionMessage> read_session_messages(std::string_view id) {
    return read_session_log(id).messages;
}

void for_each_session_message(std::string_view id, const std::function<bool(SessionMessage&&)>& on) {
    if (!is_valid_session_id(id)) return;
    LogLoss lost;
    LogFile f = open_log(session_dir(id) / "messages.jsonl", lost);
    if (!f) return;
    (void)for_each_line(f.get(), [&](const std::string& line) {
        if (auto m = read_log_line(line)) return on(std::move(*m));
        return true;
    });
}

SessionLog read_session_log_range(const fs::path& path, std::size_t offset, std::size_t limit) {
    SessionLog log;
    std::vector<SessionMessage>& out = log.messages;
    if (limit == 0) return log;
    LogFile f = open_log(path, log.lost);
    if (!f) return log;
    std::size_t skipped = 0;
    log.lost.read_error = for_each_line(f.get(), [&](const std::string& line) {
        // Cheap blank check first: skipping deep into a long log parses only what it must.
        if (is_blank_line(line)) return true;
        if (skipped < offset) {
            if (passes_line_rule(line)) {
                ++skipped;
            } else {
                ++log.lost.damaged_lines;
            }
            return true;
        }
        auto m = read_log_line(line);
        if (!m) {
            ++log.lost.damaged_lines;
            return true;
        }
        out.push_back(std::move(*m));
        return out.size() < limit;
    });
    return log;
}

std::vector<SessionMessage> read_session_messages_range_from_path(const fs::path& path, std::size_t offset,
                                                                  std::size_t limit) {
    return read_session_log_range(path, offset, limit).messages;
}

SessionLog read_session_log_tail(std::string_view id, std::size_t limit) {
    SessionLog log;
    std::vector<SessionMessage>& out = log.messages;
    if (!is_valid_session_id(id) || limit == 0) return log;
    fs::path path = session_dir(id) / "messages.jsonl";
    auto opened = util::open_data_file(path, O_RDONLY);
    if (!opened) {
        note_open_failure(path, opened.error(), log.lost);
        return log;
    }
    int fd = opened->release();
    struct stat st;
    if (::fstat(fd, &st) != 0) log.lost.read_error = std::strerror(errno);
    if (!log.lost.whole() || st.st_size <= 0) {
        ::close(fd);
        return log;
    }
    std::vector<std::string> lines;  // newest first
    lines.reserve(std::min<std::size_t>(limit, 4096));
    // The line not finished yet, in the pieces read so far (the first piece is its end): joined once
    // when its start is found, so a long line costs its length, not its length squared.
    std::vector<std::string> pending;
    auto finish_line = [&pending](std::string_view head) {
        std::string line(head);
        for (auto it = pending.rbegin(); it != pending.rend(); ++it) line += *it;
        pending.clear();
        return line;
    };
    off_t pos = st.st_size;
    bool reached_start = false;
    std::string block;
    while (lines.size() < limit) {
        std::size_t size = static_cast<std::size_t>(std::min<off_t>(pos, static_cast<off_t>(kReadBlock)));
        off_t start = pos - static_cast<off_t>(size);
        block.resize(size);
        std::size_t got = 0;
        bool failed = false;
        while (got < size) {
            ssize_t n = ::pread(fd, block.data() + got, size - got, start + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A log that shrank under the reader reads as ending early, like a failed read.
                log.lost.read_error = n < 0 ? std::strerror(errno) : "读取时文件变短";
                failed = true;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        if (failed) break;
        std::size_t end = size;
        bool full = false;
        for (std::size_t i = size; i-- > 0;) {
            if (block[i] != '\n') continue;
            std::string line = finish_line(std::string_view(block.data() + i + 1, end - i - 1));
            if (!is_blank_line(line)) {
                lines.push_back(std::move(line));
                if (lines.size() >= limit) {
                    full = true;
                    break;
                }
            }
            end = i;
        }
        if (full) break;
        pending.emplace_back(block.data(), end);
        if (start == 0) {
            reached_start = true;
            break;
        }
        pos = start;
    }
    ::close(fd);
    if (reached_start && lines.size() < limit) {
        std::string first = finish_line({});
        if (!is_blank_line(first)) lines.push_back(std::move(first));
    }
    out.reserve(lines.size());
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (auto m = read_log_line(*it)) {
            out.push_back(std::move(*m));
        } else {
            ++log.lost.damaged_lines;
        }
    }
    return log;
}

std::vector<SessionMessage> read_session_messages_tail(std::string_view id, std::size_t limit) {
    return read_session_log_tail(id, limit).messages;
}
}  // namespace session
