/*
 * Buffers timestamped events of one chat turn in a collector and appends them at flush as JSON
 * lines, one folder per session and one file per request below the traces folder. The listing and
 * reading functions walk those same folders afresh on each call, so the disk layout is the only
 * state they share with the collector. Ids pass the plain-name check before they become part of a
 * path. Reading is lenient: folders that cannot be opened and lines that do not parse are skipped.
 * Cleanup deletes by modification time or removes the whole tree.
 */
#include "debug_trace/debug_trace.hpp"
#include "home/home.hpp"
#include "util/open_below.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <system_error>

#include "config/settings.hpp"
#include "logging/logging.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"
#include "util/private_files.hpp"

namespace fs = std::filesystem;

namespace debug_trace {

namespace {

constexpr std::string_view kLogTarget = "vexalo_work_lib::debug_trace";

// Splits one clock reading into whole seconds for the calendar fields and a remainder for the
// fraction: 1500 ms gives second 1 and ".500Z". Both parts must come from the same reading, or the
// fraction could belong to a neighbouring second.
std::string now_millis_z() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

// Metadata of the entry itself (links are not followed).
bool lstat_of(const fs::path& p, struct stat& st) {
    return ::lstat(p.c_str(), &st) == 0;
}

std::optional<std::string> local_mtime(const struct stat& st) {
    return util::time_format::rfc3339_local(static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                            static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
}

// The extension after the last dot is exactly "jsonl" (a name "jsonl" without a dot has none).
bool is_trace_file_name(const std::string& name) {
    auto dot = name.rfind('.');
    // A dot in first place is refused too, so ".jsonl" is no trace file and every accepted name
    // has a non-empty stem before its six-character ending.
    if (dot == std::string::npos || dot == 0) return false;
    return name.compare(dot + 1, std::string::npos, "jsonl") == 0;
}

// Lines split at line feeds (a carriage return before one belongs to the separator), trimmed,
// blank ones dropped.
std::vector<std::string_view> content_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // `start` may equal the size: after a final line feed one last empty piece is taken, dropped
    // as blank, and the loop ends.
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
        line = util::trim(line);
        if (!line.empty()) out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// One line as an event by the record's table: an object with text "ts", text "kind" and any
// "data", or an array of exactly those three values. A key repeated at the top spoils the line.
std::optional<TraceEvent> parse_event_line(std::string_view line) {
    bool repeated = false;
    std::set<std::string> top_keys;
    // The parser by itself would accept a repeated key and keep a single value, so the callback
    // notes the keys as they are read. Depth 1 is the outermost object; a key repeated inside
    // "data" is not looked at.
    auto watch = [&](int depth, app::Json::parse_event_t event, app::Json& parsed) {
        if (depth == 1 && event == app::Json::parse_event_t::key) {
            if (!top_keys.insert(parsed.get<std::string>()).second) repeated = true;
        }
        return true;
    };
    // The final false turns off exceptions: malformed text comes back as a discarded value, tested
    // on the next line.
    app::Json v = app::Json::parse(line.begin(), line.end(), watch, false);
    if (v.is_discarded() || repeated) return std::nullopt;
    // The table lets an absent or null "data" be null; a line must still hold all three values.
    const bool whole = v.is_object() ? v.contains("data") : v.is_array() && v.size() == 3;
    if (!whole) return std::nullopt;
    auto event = app::read_record<TraceEvent>(v);
    if (!event) return std::nullopt;
    return std::move(*event);
}

// Compares the times as text, larger first. An item without a time counts as "" and so goes last,
// and the stable sort leaves equal items in the order the folder listed them.
void sort_by_time_desc(auto& items, auto time_of) {
    std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) {
        return time_of(a).value_or("") > time_of(b).value_or("");
    });
}

}  // namespace

bool is_plain_name(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    // The length 3 is given explicitly because the set itself contains a NUL; without it the view
    // would end before that character and ids holding NUL would pass.
    return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

fs::path traces_dir() {
    return home::get_vexalo_dir() / "traces";
}

// Compact dumping escapes line breaks inside strings, so an event always takes exactly one line,
// which is what the line-wise reader relies on.
std::optional<std::string> trace_line(const TraceEvent& event) {
    try {
        return app::to_answer_json(event).dump() + "\n";
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

TraceCollector::TraceCollector(bool enabled, std::string session_id, std::string request_id)
    : enabled_(enabled), session_id_(std::move(session_id)), request_id_(std::move(request_id)) {}

void TraceCollector::record(std::string_view kind, app::Json data) {
    if (!enabled_) return;
    // The time is taken here and not in flush, so each event carries the moment it was recorded.
    events_.push_back(TraceEvent{now_millis_z(), std::string(kind), std::move(data)});
}

void TraceCollector::flush() {
    if (!enabled_ || events_.empty()) return;
    // Must come before any path is built: a session id of ".." would otherwise lead out of the
    // traces folder.
    if (!is_plain_name(session_id_) || !is_plain_name(request_id_)) {
        logging::warn(kLogTarget, "trace 标识不是单一名称，已跳过写入",
                      {{"session_id", session_id_}, {"request_id", request_id_}});
        return;
    }
    fs::path dir = traces_dir() / session_id_;
    std::error_code ec;
    util::create_private_directories(dir, ec);
    if (ec) {
        logging::warn(kLogTarget, "创建 trace 目录失败 " + dir.string() + ": " + ec.message());
        return;
    }
    fs::path file = dir / (request_id_ + ".jsonl");
    // Appended never through a link (the data folder's open rule).
    auto opened = util::open_data_file(file, O_WRONLY | O_APPEND | O_CREAT, 0666);
    std::FILE* out = opened ? ::fdopen(opened->get(), "ab") : nullptr;
    if (out == nullptr) {
        // With a descriptor in hand the failure was fdopen's and errno explains it; otherwise the
        // open itself failed and brings its own text.
        std::string reason = opened ? std::error_code(errno, std::generic_category()).message() : opened.error();
        logging::warn(kLogTarget, "打开 trace 文件失败 " + file.string() + ": " + reason);
        return;
    }
    // From here the stream owns the descriptor and fclose closes it. Without the release it would
    // be closed twice. If fdopen fails, ownership stays with `opened`.
    opened->release();
    char buffer[8192];
    // The buffer lives on this stack frame, so the stream has to be closed before the function
    // returns.
    std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
    for (const TraceEvent& e : events_) {
        // An event not representable as JSON is left out.
        if (auto line = trace_line(e)) (void)std::fwrite(line->data(), 1, line->size(), out);
    }
    std::fflush(out);
    std::fclose(out);
}

std::string mask_api_key(std::string_view key) {
    std::string_view k = util::trim(key);
    // Counts bytes: a 10-byte key is hidden entirely, while "abcdefghijk" with 11 becomes
    // "abcd****hijk".
    if (k.size() <= 10) return "****";
    // Characters, not bytes, at both ends.
    std::vector<std::size_t> starts;
    // Collects the byte offset at which each character begins; decode_utf8 moves `pos` on to the
    // next one. The cuts below use these offsets, so no multi-byte character is split.
    for (std::size_t pos = 0; pos < k.size();) {
        starts.push_back(pos);
        util::decode_utf8(k, pos);
    }
    // A long key of few characters (multi-byte text) may show the same characters at both ends.
    std::string head(k.substr(0, starts.size() > 4 ? starts[4] : k.size()));
    std::string tail(k.substr(starts.size() >= 4 ? starts[starts.size() - 4] : 0));
    return head + "****" + tail;
}

std::vector<TraceSessionItem> list_trace_sessions() {
    std::vector<TraceSessionItem> out;
    std::error_code ec;
    fs::directory_iterator it(traces_dir(), ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& dir = it->path();
        struct stat st {};
        // Judged by the entry itself, so a link to a folder is not listed as a session.
        if (!lstat_of(dir, st) || !S_ISDIR(st.st_mode)) continue;
        std::string name = dir.filename().string();
        if (!util::is_valid_utf8(name)) continue;
        std::error_code ec2;
        fs::directory_iterator files(dir, ec2);
        if (ec2) continue;
        TraceSessionItem item{name, 0, std::nullopt};
        std::optional<std::pair<std::int64_t, long>> latest;
        for (; files != fs::directory_iterator(); files.increment(ec2)) {
            if (ec2) break;
            if (!is_trace_file_name(files->path().filename().string())) continue;
            ++item.trace_count;
            struct stat fst {};
            if (!lstat_of(files->path(), fst)) continue;
            std::pair<std::int64_t, long> t{fst.st_mtim.tv_sec, fst.st_mtim.tv_nsec};
            // Pairs compare seconds first and nanoseconds second, so (10, 5) is later than (9,
            // 999999999). A file whose metadata cannot be read still counts as a trace but has no
            // say in the latest time.
            if (!latest || t > *latest) {
                latest = t;
                item.latest_modified_at = local_mtime(fst);
            }
        }
        if (item.trace_count == 0) continue;
        out.push_back(std::move(item));
    }
    sort_by_time_desc(out, [](const TraceSessionItem& i) { return i.latest_modified_at; });
    return out;
}

std::vector<TraceFileItem> list_traces(const std::string& session_id) {
    std::vector<TraceFileItem> out;
    if (!is_plain_name(session_id)) return out;
    std::error_code ec;
    fs::directory_iterator it(traces_dir() / session_id, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!is_trace_file_name(name)) continue;
        TraceFileItem item;
        // Cuts the six characters of ".jsonl": "req.1.jsonl" gives "req.1".
        std::string stem = name.substr(0, name.size() - 6);
        item.request_id = util::is_valid_utf8(stem) ? stem : std::string();
        struct stat st {};
        if (lstat_of(it->path(), st)) {
            item.size_bytes = static_cast<std::uint64_t>(st.st_size);
            item.modified_at = local_mtime(st);
        }
        // Counts non-blank lines without parsing them, so the number can exceed what read_trace
        // returns. An unreadable file stays listed with a count of 0.
        if (auto text = util::read_utf8_file(it->path())) item.event_count = content_lines(*text).size();
        out.push_back(std::move(item));
    }
    sort_by_time_desc(out, [](const TraceFileItem& i) { return i.modified_at; });
    return out;
}

std::vector<TraceEvent> read_trace(const std::string& session_id, const std::string& request_id) {
    std::vector<TraceEvent> out;
    if (!is_plain_name(session_id) || !is_plain_name(request_id)) return out;
    auto text = util::read_utf8_file(traces_dir() / session_id / (request_id + ".jsonl"));
    if (!text) return out;
    // Events keep the order of the file, and a damaged line costs only itself.
    for (std::string_view line : content_lines(*text)) {
        if (auto e = parse_event_line(line)) out.push_back(std::move(*e));
    }
    return out;
}

std::uint64_t dir_size_recursive(const fs::path& dir) {
    std::uint64_t total = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        struct stat st {};
        // Since links are measured and not followed, a link back to a parent folder cannot make
        // the recursion endless.
        if (!lstat_of(it->path(), st)) continue;
        if (S_ISDIR(st.st_mode)) {
            total += dir_size_recursive(it->path());
        } else {
            total += static_cast<std::uint64_t>(st.st_size);
        }
    }
    return total;
}

std::uint64_t traces_total_size_bytes() {
    return dir_size_recursive(traces_dir());
}

// The cutoff is the present less `days` times 86400 seconds, and only files strictly older go.
// With 0 days, every regular file modified before this moment qualifies.
void cleanup_old_traces(std::uint64_t days) {
    using namespace std::chrono;
    auto now_ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // Seconds and nanoseconds apart, so that no day count overflows the arithmetic.
    __int128 cutoff_ns = static_cast<__int128>(now_ns) - static_cast<__int128>(days) * 86400 * 1000000000;
    std::error_code ec;
    fs::directory_iterator it(traces_dir(), ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path dir = it->path();
        struct stat st {};
        if (!lstat_of(dir, st) || !S_ISDIR(st.st_mode)) continue;
        std::error_code ec2;
        fs::directory_iterator files(dir, ec2);
        if (ec2) continue;
        // The names are gathered before anything is deleted, so removals do not disturb a listing
        // in progress.
        std::vector<fs::path> entries;
        for (; files != fs::directory_iterator(); files.increment(ec2)) {
            if (ec2) break;
            entries.push_back(files->path());
        }
        // A listing that broke off leaves the whole folder untouched, since entries not seen could
        // still be in it.
        if (ec2) continue;
        bool remaining = false;
        for (const fs::path& f : entries) {
            struct stat fst {};
            bool old = false;
            // Only regular files can count as old; links, subfolders and entries without readable
            // metadata stay and keep their folder.
            if (lstat_of(f, fst) && S_ISREG(fst.st_mode)) {
                __int128 mtime = static_cast<__int128>(fst.st_mtim.tv_sec) * 1000000000 + fst.st_mtim.tv_nsec;
                old = mtime < cutoff_ns;
            }
            if (old) {
                std::error_code rm;
                if (fs::remove(f, rm) && !rm) continue;
            }
            remaining = true;
        }
        if (!remaining) {
            std::error_code rm;
            // Removes a folder only if it is empty, so a trace written in the meantime makes this
            // fail and survives. A folder that was empty from the start goes too, whatever its
            // age.
            fs::remove(dir, rm);
        }
    }
}

util::Status cleanup_all_traces() {
    fs::path dir = traces_dir();
    std::error_code ec;
    // Looks at the entry itself, so a link standing here counts as present even when its target is
    // gone; remove_all then deletes the link and not what it points to.
    if (!fs::exists(fs::symlink_status(dir, ec))) return {};
    fs::remove_all(dir, ec);
    if (ec) return util::err("清理 trace 目录失败: " + ec.message());
    return {};
}

}  // namespace debug_trace
