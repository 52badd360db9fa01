// Appending to the message log: whole lines only, a broken last line closed first, a failed
// write taken back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "session/message_counts.hpp"
#include "session/message_line.hpp"
#include "session/session.hpp"
#include "util/json_string.hpp"
#include "util/open_below.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace session {

namespace {

// Writes pieces of a line to the log being appended to; false once a write failed.
using PieceWriter = std::function<bool(std::string_view)>;
// Writes one whole line through the writer it is given; `after_broken_line`: it must start with a
// line break. False when a write failed.
using LineWriter = std::function<bool(bool after_broken_line, const PieceWriter& write)>;

// Appends `lines` whole lines, written by `write_line`. A log that ends without a newline (a
// cut-off write, a hand edit) gets one first, so this line never continues a broken one. A failed
// write takes back what was written, so the log stays a list of whole lines.
util::Status append_line_pieces(const fs::path& log_path, std::uint32_t lines, const LineWriter& write_line) {
    auto fail = [&](int e) {
        return util::err("写入消息失败 " + util::utf8_lossy(log_path.string()) + ": " + std::strerror(e));
    };
    // Never through a link: a planted messages.jsonl link must not carry the log into another file.
    auto opened = VX_TRY_PREFIXED("写入消息失败 " + util::utf8_lossy(log_path.string()) + ": ",
                                  util::open_data_file(log_path, O_RDWR | O_APPEND | O_CREAT, 0666));
    int fd = opened.release();
    struct stat st;
    const bool stated = ::fstat(fd, &st) == 0;
    off_t size = stated ? st.st_size : 0;
    bool after_broken_line = false;
    if (size > 0) {
        char last = '\n';
        after_broken_line = ::pread(fd, &last, 1, size - 1) == 1 && last != '\n';
    }
    int error = 0;
    std::uint64_t written = 0;
    const PieceWriter write = [&](std::string_view piece) {
        const char* p = piece.data();
        std::size_t left = piece.size();
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                error = errno;
                return false;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
            written += static_cast<std::uint64_t>(n);
        }
        return true;
    };
    bool whole = write_line(after_broken_line, write);
    // On the disk before the state that counts the new lines is saved.
    if (whole && ::fdatasync(fd) != 0) {
        error = errno;
        whole = false;
    }
    if (!whole) {
        if (::ftruncate(fd, size) != 0) {
        }
        ::close(fd);
        return fail(error);
    }
    // Only when the log grew by exactly what was written here: nobody else wrote to it meanwhile.
    struct stat after;
    if (stated && !after_broken_line && ::fstat(fd, &after) == 0 && after.st_dev == st.st_dev &&
        after.st_ino == st.st_ino &&
        static_cast<std::uint64_t>(after.st_size) == static_cast<std::uint64_t>(size) + written)
        count_on_append(log_path, st, after, lines);
    ::close(fd);
    return {};
}

// Appends the whole line that `line` makes, in one write; `line` is told whether it must start
// with a line break and gives the text with it.
util::Status append_line(const fs::path& log_path, std::uint32_t lines,
                         const std::function<std::string&(bool)>& line) {
    return append_line_pieces(log_path, lines, [&](bool after_broken_line, const PieceWriter& write) {
        return write(line(after_broken_line));
    });
}

// The line of `head`, `content`'s JSON string (valid UTF-8) and `tail`, written 128 KiB or so at
// a time: a long content is escaped a block at a time into one buffer with room for a block at its
// longest (pages of it not written to take no memory), never copied whole nor measured first, and
// a short line goes in one write.
bool write_line_around(const PieceWriter& write, bool after_broken_line, std::string_view head,
                       std::string_view content, std::string_view tail) {
    constexpr std::size_t kBlock = 128 * 1024;
    // At the start of a block the buffer holds at most the line break, the head and the quote:
    // every block but the last fills it past kBlock and is written out.
    const std::size_t room =
        head.size() + tail.size() + 3 + util::json_string_inside_bound(std::min(content.size(), kBlock));
    std::unique_ptr<char[]> buffer(new char[room]);
    char* const out = buffer.get();
    std::size_t n = 0;
    auto put = [&](std::string_view piece) {
        std::memcpy(out + n, piece.data(), piece.size());
        n += piece.size();
    };
    if (after_broken_line) put("\n");
    put(head);
    put("\"");
    for (std::size_t at = 0; at < content.size(); at += kBlock) {
        n += util::write_json_string_inside(out + n, content.substr(at, kBlock));
        if (n >= kBlock) {
            if (!write(std::string_view(out, n))) return false;
            n = 0;
        }
    }
    put("\"");
    put(tail);
    return write(std::string_view(out, n));
}

}  // namespace

util::Status append_message(const fs::path& log_path, std::string_view role, std::string_view content,
                            std::string_view timestamp, const app::Json* extra) {
    std::string text = VX_TRY(message_line(role, content, timestamp, extra));
    return append_line(log_path, 1, [&](bool after_broken_line) -> std::string& {
        if (after_broken_line) text.insert(text.begin(), '\n');
        return text;
    });
}

util::Status append_message_lent(const fs::path& log_path, std::string_view role, std::string& content,
                                 std::string_view timestamp, const app::Json* extra) {
    return append_message_pair(log_path, nullptr, {role, content, timestamp, extra}, &content);
}

util::Status append_message_pair(const fs::path& log_path, const LogLine* first, const LogLine& second,
                                 std::string* lent_second) {
    std::string before;
    if (first) before = VX_TRY(message_line(first->role, first->content, first->timestamp, first->extra));
    const std::uint32_t lines = first ? 2 : 1;
    if (!lent_second || !(second.content_utf8 || util::is_valid_utf8(*lent_second))) {
        std::string text = VX_TRY(message_line(second.role, second.content, second.timestamp, second.extra));
        text.insert(0, before);
        return append_line(log_path, lines, [&](bool after_broken_line) -> std::string& {
            if (after_broken_line) text.insert(text.begin(), '\n');
            return text;
        });
    }
    auto parts = VX_TRY(line_around_content(second.role, second.timestamp, second.extra));
    parts.head.insert(0, before);
    return append_line_pieces(log_path, lines, [&](bool after_broken_line, const PieceWriter& write) {
        return write_line_around(write, after_broken_line, parts.head, *lent_second, parts.tail);
    });
}

}  // namespace session
