// The message log: appending, counting, the line rule and the three readers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "util/json_string.hpp"
#include "util/open_below.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "session/log_scan.hpp"
#include "session/session.hpp"

namespace fs = std::filesystem;

namespace session {

namespace {

constexpr std::size_t kBlock = 8192;

bool is_blank_byte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_blank_line(std::string_view line) {
    return std::all_of(line.begin(), line.end(), is_blank_byte);
}

// Reads a file forwards line by line through an 8 KiB buffer; `on_line` gets each line without its
// "\n" and returns false to stop. A read error ends the reading and is given back as its reason.
template <class F>
std::optional<std::string> for_each_line(std::FILE* f, F on_line) {
    char buf[kBlock];
    std::string line;
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        std::size_t start = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') continue;
            line.append(buf + start, i - start);
            if (!on_line(line)) return std::nullopt;
            line.clear();
            start = i + 1;
        }
        line.append(buf + start, n - start);
    }
    if (std::ferror(f)) return std::string(std::strerror(errno));
    if (!line.empty()) on_line(line);
    return std::nullopt;
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Notes in `lost` why a log that could not be opened is missing from a reading, unless it is not
// there at all (a session without messages yet).
void note_open_failure(const fs::path& path, const std::string& reason, LogLoss& lost) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) lost.read_error = reason;
}

// The log opened as a stdio stream, as util::fopen_data_file opens it, keeping the reason of a failure.
File open_log(const fs::path& path, LogLoss& lost) {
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
    return File(f);
}

// Checks the line rule without building the message, for lines a window reader only skips: the same
// answer as `parse_session_message_line`, several times faster on a deep offset.
class LineRuleCheck : public nlohmann::json_sax<app::Json> {
  public:
    bool valid() const { return ok_ && has_role_; }

    bool null() override { return scalar(Kind::Null); }
    bool boolean(bool) override { return scalar(Kind::Other); }
    bool number_integer(number_integer_t) override { return scalar(Kind::Other); }
    bool number_unsigned(number_unsigned_t) override { return scalar(Kind::Other); }
    bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other); }
    bool string(string_t&) override { return scalar(Kind::String); }
    bool binary(binary_t&) override { return scalar(Kind::Other); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return --depth_, true; }
    bool end_array() override { return --depth_, true; }
    bool key(string_t& k) override {
        if (depth_ != 1) return true;
        current_ = k == "role"        ? Key::Role
                   : k == "content"   ? Key::Content
                   : k == "timestamp" ? Key::Timestamp
                                      : Key::Other;
        int* seen = current_ == Key::Role        ? &roles_
                    : current_ == Key::Content   ? &contents_
                    : current_ == Key::Timestamp ? &timestamps_
                                                 : nullptr;
        if (seen != nullptr && ++*seen > 1) return fail();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return fail();
    }

  private:
    enum class Kind { Null, String, Other };
    enum class Key { Role, Content, Timestamp, Other };
    bool fail() {
        ok_ = false;
        return false;
    }
    bool check_top_value(Kind kind) {
        if (depth_ != 1) return true;
        if (current_ == Key::Role) {
            if (kind != Kind::String) return fail();
            has_role_ = true;
        }
        if (current_ == Key::Timestamp && kind == Kind::Other) return fail();
        return true;
    }
    bool scalar(Kind kind) {
        if (depth_ == 0) return fail();  // the line is not an object
        return check_top_value(kind);
    }
    bool open(bool object) {
        if (depth_ == 0 && !object) return fail();
        if (!check_top_value(Kind::Other)) return false;
        ++depth_;
        return true;
    }
    int depth_ = 0;
    Key current_ = Key::Other;
    int roles_ = 0, contents_ = 0, timestamps_ = 0;
    bool has_role_ = false;
    bool ok_ = true;
};

bool passes_line_rule(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (!util::is_valid_utf8(raw)) return false;
    std::string_view line = util::trim(raw);
    if (line.empty() || line.front() != '{') return false;
    LineRuleCheck check;
    bool parsed = app::Json::sax_parse(line.begin(), line.end(), &check);
    return parsed && check.valid();
}

// Readers skip a line that is not UTF-8 and go on: one damaged line must not hide the rest of the log.
std::optional<SessionMessage> read_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!util::is_valid_utf8(line)) return std::nullopt;
    return parse_session_message_line(line);
}

}  // namespace

namespace {

// One message line in two parts around its content's JSON string: the keys before "content"
// (with its key) and the rest of the object with the line break. Keys in byte order, as the
// library writes the object.
struct LineAroundContent {
    std::string head;
    std::string tail;
};

util::Result<LineAroundContent> line_around_content(std::string_view role, std::string_view timestamp,
                                                    const app::Json* extra) {
    try {
        app::Json line = app::Json::object();
        line["role"] = std::string(role);
        line["content"] = nullptr;
        line["timestamp"] = std::string(timestamp);
        if (extra != nullptr && extra->is_object()) {
            for (auto it = extra->begin(); it != extra->end(); ++it) {
                if (!line.contains(it.key())) line[it.key()] = it.value();
            }
        }
        LineAroundContent out;
        std::string* at = &out.head;
        *at += '{';
        bool first = true;
        for (auto it = line.begin(); it != line.end(); ++it) {
            if (!first) *at += ',';
            first = false;
            *at += app::Json(it.key()).dump();
            *at += ':';
            if (it.key() == "content") {
                at = &out.tail;
            } else {
                *at += it.value().dump();
            }
        }
        *at += "}\n";
        return out;
    } catch (const std::exception& e) {
        return util::err(std::string("序列化消息失败: ") + e.what());
    }
}

// Writes pieces of a line to the log being appended to; false once a write failed.
using PieceWriter = std::function<bool(std::string_view)>;
// Writes one whole line through the writer it is given; `after_broken_line`: it must start with a
// line break. False when a write failed.
using LineWriter = std::function<bool(bool after_broken_line, const PieceWriter& write)>;

// After this process appended `lines` whole message lines to a log that ended with a line break:
// the log's count, when it was counted in the state it had just before the append (`before`), is
// carried on to the state after it (`after`), so counting it again reads none of the new bytes.
void count_on_append(const fs::path& log_path, const struct stat& before, const struct stat& after,
                     std::uint32_t lines);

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

namespace {

// The whole line of one message with its "\n", keys in byte order.
util::Result<std::string> message_line(std::string_view role, std::string_view content,
                                       std::string_view timestamp, const app::Json* extra) {
    std::string text;
    if (util::is_valid_utf8(content)) {
        // The line is written into one buffer of its size, the content escaped in its place.
        auto parts = VX_TRY(line_around_content(role, timestamp, extra));
        text.reserve(parts.head.size() + util::json_string_size(content) + parts.tail.size() + 1);
        text += parts.head;
        util::append_json_string(text, content);
        text += parts.tail;
        return text;
    }
    // Content that is not UTF-8 takes the writer's own path, which refuses it with its own text.
    try {
        app::Json line = app::Json::object();
        line["role"] = std::string(role);
        line["content"] = std::string(content);
        line["timestamp"] = std::string(timestamp);
        if (extra != nullptr && extra->is_object()) {
            for (auto it = extra->begin(); it != extra->end(); ++it) {
                if (!line.contains(it.key())) line[it.key()] = it.value();
            }
        }
        return line.dump() + "\n";
    } catch (const std::exception& e) {
        return util::err(std::string("序列化消息失败: ") + e.what());
    }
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

void put_extra_str(app::Json& extra, const std::string& key, const std::optional<std::string>& value) {
    if (!value) return;
    std::string_view t = util::trim(*value);
    if (t.empty()) return;
    if (!extra.is_object()) extra = app::Json::object();
    extra[key] = std::string(t);
}

std::uint32_t count_messages(const fs::path& log_path) {
    File f(util::fopen_data_file(log_path));
    if (!f) return 0;
    std::uint32_t count = 0;
    bool content = false;
    char buf[kBlock];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
        for (std::size_t i = 0; i < n;) {
            if (content) {
                // The rest of a line that counts: only its end matters, found by memchr.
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
    char buf[kBlock];
    bool content = false;
    char last = '\n';
    while (offset < end) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, end - offset));
        ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        offset += static_cast<std::uint64_t>(n);
        last = buf[n - 1];
        for (std::size_t i = 0; i < static_cast<std::size_t>(n);) {
            if (content) {
                const void* nl = std::memchr(buf + i, '\n', static_cast<std::size_t>(n) - i);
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

std::optional<SessionMessage> parse_session_message_line(std::string_view raw) {
    std::string_view line = util::trim(raw);
    if (line.empty()) return std::nullopt;
    if (line.front() != '{') return std::nullopt;
    int depth = 0;
    bool duplicate = false;
    int seen_role = 0, seen_content = 0, seen_timestamp = 0;
    auto cb = [&](int, app::Json::parse_event_t ev, app::Json& parsed) {
        using E = app::Json::parse_event_t;
        switch (ev) {
            case E::object_start:
            case E::array_start:
                ++depth;
                break;
            case E::object_end:
            case E::array_end:
                --depth;
                break;
            case E::key:
                if (depth == 1) {
                    const std::string& k = parsed.get_ref<const std::string&>();
                    int* seen = k == "role"        ? &seen_role
                                : k == "content"   ? &seen_content
                                : k == "timestamp" ? &seen_timestamp
                                                   : nullptr;
                    if (seen != nullptr && ++*seen > 1) duplicate = true;
                }
                break;
            default:
                break;
        }
        return true;
    };
    app::Json doc = app::Json::parse(line.begin(), line.end(), cb, false);
    if (duplicate || doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto role = doc.find("role");
    if (role == doc.end() || !role->is_string()) return std::nullopt;
    SessionMessage m;
    m.role = role->get<std::string>();
    if (auto ts = doc.find("timestamp"); ts != doc.end()) {
        if (ts->is_string()) {
            m.timestamp = ts->get<std::string>();
        } else if (!ts->is_null()) {
            return std::nullopt;
        }
    }
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string& k = it.key();
        if (k == "role" || k == "timestamp") continue;
        if (k == "content") {
            m.content = std::move(it.value());
        } else {
            m.extra[k] = std::move(it.value());
        }
    }
    return m;
}

SessionLog read_session_log(std::string_view id) {
    SessionLog log;
    if (!is_valid_session_id(id)) return log;
    File f = open_log(session_dir(id) / "messages.jsonl", log.lost);
    if (!f) return log;
    log.lost.read_error = for_each_line(f.get(), [&](const std::string& line) {
        if (auto m = read_line(line)) {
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
    File f = open_log(session_dir(id) / "messages.jsonl", lost);
    if (!f) return;
    (void)for_each_line(f.get(), [&](const std::string& line) {
        if (auto m = read_line(line)) return on(std::move(*m));
        return true;
    });
}

SessionLog read_session_log_range(const fs::path& path, std::size_t offset, std::size_t limit) {
    SessionLog log;
    std::vector<SessionMessage>& out = log.messages;
    if (limit == 0) return log;
    File f = open_log(path, log.lost);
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
        auto m = read_line(line);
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
        std::size_t size = static_cast<std::size_t>(std::min<off_t>(pos, static_cast<off_t>(kBlock)));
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
        if (auto m = read_line(*it)) {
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

util::Result<std::string> write_session_message(const SessionMessage& m) {
    try {
        std::string out = "{\"role\":";
        out += app::Json(m.role).dump();
        out += ",\"content\":";
        out += m.content.dump();
        out += ",\"timestamp\":";
        out += m.timestamp ? app::Json(*m.timestamp).dump() : std::string("null");
        if (m.extra.is_object()) {
            for (auto it = m.extra.begin(); it != m.extra.end(); ++it) {
                out += ',';
                out += app::Json(it.key()).dump();
                out += ':';
                out += it.value().dump();
            }
        }
        out += '}';
        return out;
    } catch (const std::exception& e) {
        return util::err(e.what());
    }
}

namespace {
app::OrderedJson to_ordered(const app::Json& v) {
    if (v.is_object()) {
        app::OrderedJson o = app::OrderedJson::object();
        for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = to_ordered(it.value());
        return o;
    }
    if (v.is_array()) {
        app::OrderedJson a = app::OrderedJson::array();
        for (const auto& x : v) a.push_back(to_ordered(x));
        return a;
    }
    switch (v.type()) {
        case app::Json::value_t::string:
            return v.get<std::string>();
        case app::Json::value_t::boolean:
            return v.get<bool>();
        case app::Json::value_t::number_unsigned:
            return v.get<std::uint64_t>();
        case app::Json::value_t::number_integer:
            return v.get<std::int64_t>();
        case app::Json::value_t::number_float:
            return v.get<double>();
        default:
            return nullptr;
    }
}
}  // namespace

app::OrderedJson session_message_json(const SessionMessage& m) {
    app::OrderedJson o = app::OrderedJson::object();
    o["role"] = m.role;
    o["content"] = to_ordered(m.content);
    o["timestamp"] = m.timestamp ? app::OrderedJson(*m.timestamp) : app::OrderedJson(nullptr);
    if (m.extra.is_object()) {
        for (auto it = m.extra.begin(); it != m.extra.end(); ++it) o[it.key()] = to_ordered(it.value());
    }
    return o;
}

std::vector<HistoryMessage> to_history_messages(const std::vector<SessionMessage>& messages) {
    std::vector<HistoryMessage> out;
    out.reserve(messages.size());
    for (const auto& m : messages) {
        if (is_failed_reply(m)) continue;
        out.push_back({m.role, m.content.is_string() ? m.content.get<std::string>() : std::string()});
    }
    return out;
}

bool is_failed_reply(const SessionMessage& message) {
    auto it = message.extra.find("failed");
    return message.role == "assistant" && it != message.extra.end() && it->is_boolean() && it->get<bool>();
}

app::Json with_failed_mark(std::optional<app::Json> extra) {
    app::Json out = extra && extra->is_object() ? std::move(*extra) : app::Json::object();
    out["failed"] = true;
    return out;
}

}  // namespace session
