// The shared session list: the scan of the sessions folder, its cache kept fresh by the files'
// marks (and, where the window shows the list, by a watch of the folders), the upserts of saved
// records and the list order.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/runtime.hpp"
#include "session/folder_watch.hpp"
#include "session/record_batch.hpp"
#include "session/session.hpp"
#include "session/state_record.hpp"
#include "session/task.hpp"
#include "util/time_format.hpp"
#include "util/unique_fd.hpp"

namespace fs = std::filesystem;

namespace session {

namespace {

constexpr auto kListLifetime = std::chrono::seconds(20);
constexpr auto kRevalidateAge = std::chrono::seconds(10);

// What a folder's two files were when its record was last read from them: a file replaced, written
// or removed since then differs in one of these.
struct FileMark {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileMark&) const = default;
};

std::int64_t ns_of(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The marks of `name` below the folder open as `dir`, looked at as the readers open it (links
// followed). `unwatchable` is set when the file may change without an event in its folder: it is a
// symbolic link (its target lies elsewhere) or has other names (written through one elsewhere).
FileMark mark_of(int dir, const std::string& name, bool* unwatchable = nullptr) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (S_ISLNK(st.st_mode)) {
        if (unwatchable) *unwatchable = true;
        if (::fstatat(dir, name.c_str(), &st, 0) != 0) return {};
    }
    if (unwatchable && st.st_nlink > 1) *unwatchable = true;
    return FileMark{true, st.st_dev, st.st_ino, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

std::int64_t realtime_ns() {
    struct timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return ns_of(t);
}

// A folder's marks, taken just before its record was read.
struct FolderMarks {
    FileMark state;
    FileMark log;
    std::int64_t taken_ns = 0;
};
using FolderMarkMap = std::unordered_map<std::string, FolderMarks>;

// A file's time stamps are only as fine as the kernel's clock tick, and a replaced file may get the
// inode number its predecessor freed: a file changed less than a second before its marks were taken
// could change again with the same marks, so such a folder is read again at the next scan.
constexpr std::int64_t kSettledNs = 1'000'000'000;

bool still_as_read(const FolderMarks& before, const FileMark& state, const FileMark& log) {
    if (before.state != state || before.log != log) return false;
    const std::int64_t changed = std::max(state.ctime_ns, log.ctime_ns);
    return changed + kSettledNs < before.taken_ns;
}

// The shared session list. Internally mutable so that an upsert can change it in place when no one
// else holds it; handed out as a read-only snapshot. Once it is out of date, the next scan reuses
// the records of the folders whose files are still as they were when read (`marks`), and reads the
// rest, so a rescan of many unchanged sessions costs two file looks each rather than a parse; a
// rescan that finds every folder as it was keeps the list as it is.
struct ListRegistry {
    // Guards every field below.
    std::mutex mutex;
    std::shared_ptr<std::vector<SessionInfo>> items;
    std::chrono::steady_clock::time_point expires_at;
    // From here on an answer still comes from the list at once, and a rescan starts in the
    // background, so a list asked for now and then is kept fresh without anyone waiting for a scan.
    std::chrono::steady_clock::time_point revalidate_at;
    std::shared_ptr<const FolderMarkMap> marks;
    // The scanned list the marks belong to, as read (an upsert or removal changes only `items`).
    std::shared_ptr<const std::vector<SessionInfo>> marked_items;
    // The folders of that scan that gave no marks (held by a batch, or unreadable): looked at again.
    std::shared_ptr<const std::vector<std::string>> unmarked;
    // A background rescan was started and has not ended.
    bool revalidating = false;
    // A scan is between its reading and its commit: the saves and removals made meanwhile are kept
    // here in order and applied to what it read, which may predate them.
    bool scanning = false;
    std::vector<std::pair<std::string, std::optional<SessionInfo>>> changed_while_scanning;
    // Counts clear_all_caches: a scan that began before a clearing never fills the list after it.
    std::uint64_t epoch = 0;
    std::function<void()> listener;
};

ListRegistry& list_registry() {
    static ListRegistry r;
    return r;
}

// One scan at a time; a caller that needs a fresh list waits for the running scan and takes its list.
std::mutex& scan_mutex() {
    static std::mutex m;
    return m;
}

// Where the window shows the list, sessions/ and each session folder in it are watched, so that a
// list past its lifetime is checked by reading the events since the last scan and looking again
// only at the folders they name, not at every folder's two files. A folder's watch is always in
// place before its files' marks are taken, so any change after them leaves an event. Without
// inotify, past its limits, after the queue overflowed or when sessions/ itself went, the next scan
// looks at every folder (and sets the watches up again, unless the limits were what stopped them).
// Guarded by scan_mutex.
FolderWatch& folder_watch() {
    static FolderWatch w;
    return w;
}

// The events miss what inotify cannot see (a file given a second name elsewhere after its folder was
// looked at and written through it, a write through a shared mapping): a scan behind an answer looks
// at every folder now and then, which bounds how long such a change stays unseen.
constexpr auto kFullLookEvery = std::chrono::minutes(5);

std::chrono::steady_clock::time_point& last_full_look() {
    static std::chrono::steady_clock::time_point t;
    return t;
}

// Set while the list has a listener (the window); a one-shot command scans once and needs no watch.
std::atomic<bool> watch_wanted{false};

void make_private(std::shared_ptr<std::vector<SessionInfo>>& items) {
    if (items.use_count() > 1) items = std::make_shared<std::vector<SessionInfo>>(*items);
}

}  // namespace

std::int64_t session_sort_key(const SessionInfo& info) {
    if (info.updated_at) {
        auto s = util::time_format::parse_rfc3339_seconds(*info.updated_at);
        if (s && *s > 0) return *s;
    }
    if (info.created_at) {
        if (auto s = util::time_format::parse_rfc3339_seconds(*info.created_at)) return *s;
    }
    return 0;
}

namespace {
bool before_by_key(std::int64_t ka, const std::string& ida, std::int64_t kb, const std::string& idb) {
    if (ka != kb) return ka > kb;
    return ida > idb;
}
}  // namespace

bool session_list_before(const SessionInfo& a, const SessionInfo& b) {
    return before_by_key(session_sort_key(a), a.id, session_sort_key(b), b.id);
}

SessionList read_session_list_cache() {
    ListRegistry& r = list_registry();
    std::lock_guard lock(r.mutex);
    if (r.items && std::chrono::steady_clock::now() < r.expires_at) return r.items;
    return nullptr;
}

namespace {

void notify_list_changed() {
    std::function<void()> listener;
    {
        ListRegistry& r = list_registry();
        std::lock_guard lock(r.mutex);
        listener = r.listener;
    }
    if (listener) listener();
}

// `info` put into `v` at its place in the list order, in place of an older record of the same id.
void upsert_into(std::vector<SessionInfo>& v, const SessionInfo& info) {
    auto same = std::find_if(v.begin(), v.end(), [&](const SessionInfo& s) { return s.id == info.id; });
    if (same != v.end()) v.erase(same);
    std::int64_t key = session_sort_key(info);
    auto pos = std::partition_point(v.begin(), v.end(), [&](const SessionInfo& s) {
        return before_by_key(session_sort_key(s), s.id, key, info.id);
    });
    v.insert(pos, info);
}

struct ScannedEntry {
    std::string name;
    FolderMarks marks;
    bool held = false;  // held by this thread's open batch: read from the batch, never reused
};

// The folder `name` of the root open as `root_fd` as an entry of `out`, its files' marks taken now,
// after its watch (when `watch` is given and still open) is in place. A folder whose files may change
// without an event in it keeps no watch, so that it is looked at every time.
void look_at_folder(int root_fd, std::string name, FolderWatch*& watch, std::vector<ScannedEntry>& out) {
    if (watch && !watch->watch_folder(name)) watch = nullptr;
    if (RecordBatchAccess::held_state_text(name)) {
        out.push_back({std::move(name), {}, true});
        return;
    }
    bool unwatchable = false;
    FolderMarks now{mark_of(root_fd, name + "/state.json", &unwatchable),
                    mark_of(root_fd, name + "/messages.jsonl", &unwatchable), realtime_ns()};
    if (unwatchable && watch) watch->unwatch(name);
    if (!now.state.exists && !now.log.exists) return;
    out.push_back({std::move(name), now, false});
}

// The folders of sessions/ that may hold a session, each with its files' marks taken now; none when
// sessions/ cannot be read (a missing folder is an empty list).
void look_at_folders(const fs::path& root, FolderWatch* watch, std::vector<ScannedEntry>& out) {
    std::error_code ec;
    const util::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fs::directory_iterator it(root, ec);
    if (ec || !root_fd) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        std::string name = p.filename().string();
        if (!is_valid_session_id(name)) continue;
        std::error_code dir_ec;
        if (!it->is_directory(dir_ec) || dir_ec) continue;
        look_at_folder(root_fd.get(), std::move(name), watch, out);
    }
}

bool settled(const FolderMarks& m) {
    return std::max(m.state.ctime_ns, m.log.ctime_ns) + kSettledNs < m.taken_ns;
}

// The folders as the watch knows them, when it has followed them since `marks` were taken: the
// folders an event named, those without a watch of their own, those held by this thread's batch and
// those read too soon after a change are looked at again, and every other one keeps its marks.
// False when the watch cannot tell (the caller looks at every folder).
bool folders_as_watched(FolderWatch& w, const fs::path& root, const FolderMarkMap& marks,
                        const std::vector<std::string>& unmarked, std::vector<ScannedEntry>& out) {
    if (!w.follows(root) || !w.drain()) return false;
    std::unordered_set<std::string> look = w.take_changed();
    look.insert(unmarked.begin(), unmarked.end());
    for (const auto& [name, m] : marks) {
        if (look.count(name)) continue;
        if (!settled(m) || !w.watches(name)) {
            look.insert(name);
        } else if (RecordBatchAccess::held_state_text(name)) {
            out.push_back({name, {}, true});
        } else {
            out.push_back({name, m, false});
        }
    }
    if (look.empty()) return true;
    const util::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) return false;
    FolderWatch* watch = &w;
    for (const std::string& name : look) {
        if (!is_valid_session_id(name)) continue;
        struct stat st;
        if (::fstatat(root_fd.get(), name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
        look_at_folder(root_fd.get(), name, watch, out);
    }
    // A watcher that had to stop meanwhile may have missed a change in a folder kept above.
    return watch != nullptr;
}

// Whether every folder is as it was when the marked list was read, and no folder came or went.
bool all_as_read(const std::vector<ScannedEntry>& entries, const FolderMarkMap* marks) {
    if (!marks || marks->size() != entries.size()) return false;
    for (const ScannedEntry& e : entries) {
        if (e.held) return false;
        auto before = marks->find(e.name);
        if (before == marks->end() || !still_as_read(before->second, e.marks.state, e.marks.log)) return false;
    }
    return true;
}

// Scans the folders and commits the list; the caller holds scan_mutex. `rebuilt`, when given, is set
// when some folder had changed, so the list was made anew. A scan that looks at every folder sets
// the watches up again only when `may_watch`: a watch per folder costs about what its look does, so
// a caller waiting for its list leaves them to a scan behind it.
SessionList scan_and_commit(bool* rebuilt = nullptr, bool may_watch = false) {
    ListRegistry& reg = list_registry();
    std::shared_ptr<const FolderMarkMap> old_marks;
    std::shared_ptr<const std::vector<SessionInfo>> old_items;
    std::shared_ptr<const std::vector<std::string>> old_unmarked;
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(reg.mutex);
        old_marks = reg.marks;
        old_items = reg.marked_items;
        old_unmarked = reg.unmarked;
        epoch = reg.epoch;
        reg.scanning = true;
        reg.changed_while_scanning.clear();
    }
    const fs::path root = sessions_root();
    std::vector<ScannedEntry> entries;
    if (old_marks) entries.reserve(old_marks->size() + 16);
    FolderWatch& watch = folder_watch();
    const auto started = std::chrono::steady_clock::now();
    const bool full_look_due = may_watch && started - last_full_look() >= kFullLookEvery;
    if (full_look_due || !old_items || !old_marks || !old_unmarked ||
        !folders_as_watched(watch, root, *old_marks, *old_unmarked, entries)) {
        entries.clear();
        // The root's watch goes in before its folders are listed, and each folder's before its marks;
        // a watch that still follows them is kept, its events made needless by this look.
        FolderWatch* fresh = nullptr;
        if (may_watch && watch_wanted.load()) {
            if (watch.follows(root) && watch.drain()) {
                (void)watch.take_changed();
                fresh = &watch;
            } else if (watch.start(root)) {
                fresh = &watch;
            }
        } else if (!watch_wanted.load() || !watch.follows(root)) {
            watch.close();
        }
        // A watch kept without new folder watches stays sound: a folder without one is looked at
        // at every scan, which gives it one.
        look_at_folders(root, fresh, entries);
        last_full_look() = started;
    }

    if (old_items && all_as_read(entries, old_marks.get())) {
        std::lock_guard lock(reg.mutex);
        reg.scanning = false;
        reg.changed_while_scanning.clear();
        if (reg.epoch == epoch && reg.items) {
            const auto now = std::chrono::steady_clock::now();
            reg.expires_at = now + kListLifetime;
            reg.revalidate_at = now + kRevalidateAge;
            return reg.items;
        }
        return old_items;
    }

    if (rebuilt) *rebuilt = true;
    std::unordered_map<std::string_view, const SessionInfo*> old_by_id;
    if (old_marks && old_items) {
        old_by_id.reserve(old_items->size());
        for (const SessionInfo& s : *old_items) old_by_id.emplace(s.id, &s);
    }
    auto marks = std::make_shared<FolderMarkMap>();
    marks->reserve(entries.size());
    auto unmarked = std::make_shared<std::vector<std::string>>();
    std::vector<SessionInfo> found;
    found.reserve(entries.size());
    for (ScannedEntry& e : entries) {
        const fs::path dir = root / e.name;
        if (e.held) {
            if (auto info = read_folder(dir, e.name)) found.push_back(std::move(*info));
            unmarked->push_back(std::move(e.name));
            continue;
        }
        if (old_marks) {
            auto before = old_marks->find(e.name);
            auto old = old_by_id.find(e.name);
            if (before != old_marks->end() && old != old_by_id.end() &&
                still_as_read(before->second, e.marks.state, e.marks.log)) {
                found.push_back(*old->second);
                marks->emplace(std::move(e.name), before->second);
                continue;
            }
        }
        if (auto info = read_folder(dir, e.name, e.marks.state.exists, e.marks.log.exists)) {
            found.push_back(std::move(*info));
            marks->emplace(std::move(e.name), e.marks);
        } else {
            unmarked->push_back(std::move(e.name));
        }
    }
    std::vector<std::pair<std::int64_t, std::size_t>> order;
    order.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) order.emplace_back(session_sort_key(found[i]), i);
    std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
        return before_by_key(a.first, found[a.second].id, b.first, found[b.second].id);
    });
    auto sorted = std::make_shared<std::vector<SessionInfo>>();
    sorted->reserve(found.size());
    for (const auto& [key, index] : order) sorted->push_back(std::move(found[index]));

    std::lock_guard lock(reg.mutex);
    reg.scanning = false;
    auto changed = std::move(reg.changed_while_scanning);
    reg.changed_while_scanning.clear();
    if (reg.epoch != epoch) return sorted;
    // Shared with the list until an upsert or removal makes the list a copy of its own.
    reg.marked_items = sorted;
    reg.marks = std::move(marks);
    reg.unmarked = std::move(unmarked);
    if (!changed.empty()) {
        // What this process saved or removed while the folders were read is newer than (or the same
        // as) what the scan found; the marks stay those of the files as read, so the next scan reads
        // those folders again.
        auto items = std::make_shared<std::vector<SessionInfo>>(*sorted);
        for (auto& [id, info] : changed) {
            if (info) {
                upsert_into(*items, *info);
            } else {
                auto it = std::find_if(items->begin(), items->end(), [&](const SessionInfo& s) { return s.id == id; });
                if (it != items->end()) items->erase(it);
            }
        }
        reg.items = std::move(items);
    } else {
        reg.items = sorted;
    }
    const auto now = std::chrono::steady_clock::now();
    reg.expires_at = now + kListLifetime;
    reg.revalidate_at = now + kRevalidateAge;
    return reg.items;
}

void revalidate_in_background() {
    app::runtime::spawn_blocking([] {
        ListRegistry& reg = list_registry();
        bool rebuilt = false;
        {
            std::lock_guard scan(scan_mutex());
            bool due = false;
            {
                std::lock_guard lock(reg.mutex);
                due = reg.items && std::chrono::steady_clock::now() >= reg.revalidate_at;
            }
            // A scan that ran since this was asked for (one that was waited for) made it needless.
            if (due) (void)scan_and_commit(&rebuilt, true);
        }
        {
            std::lock_guard lock(reg.mutex);
            reg.revalidating = false;
        }
        // A folder changed behind the list, by another process or by hand: whoever shows the list
        // asks again and gets the new one.
        if (rebuilt) notify_list_changed();
    });
}

// A watch wanted but not in place: set up by a scan of every folder behind the list's answer, one at
// a time.
std::atomic<bool> watch_setup_running{false};

void watch_in_background() {
    if (watch_setup_running.exchange(true)) return;
    app::runtime::spawn_blocking([] {
        bool rebuilt = false;
        {
            std::lock_guard scan(scan_mutex());
            const FolderWatch& w = folder_watch();
            if (watch_wanted.load() && !w.given_up() && !w.follows(sessions_root()))
                (void)scan_and_commit(&rebuilt, true);
        }
        watch_setup_running.store(false);
        if (rebuilt) notify_list_changed();
    });
}

}  // namespace

SessionList ensure_session_list_cache() {
    ListRegistry& reg = list_registry();
    SessionList current;
    bool revalidate = false;
    {
        std::lock_guard lock(reg.mutex);
        const auto now = std::chrono::steady_clock::now();
        if (reg.items && now < reg.expires_at) {
            current = reg.items;
            if (now >= reg.revalidate_at && !reg.revalidating) revalidate = reg.revalidating = true;
        }
    }
    if (current) {
        if (revalidate) revalidate_in_background();
        return current;
    }
    std::lock_guard scan(scan_mutex());
    // The scan this call waited for may have left a fresh list.
    if (SessionList fresh = read_session_list_cache()) return fresh;
    SessionList list = scan_and_commit();
    const FolderWatch& w = folder_watch();
    if (watch_wanted.load() && !w.given_up() && !w.follows(sessions_root())) watch_in_background();
    return list;
}

void expire_session_list_cache() {
    ListRegistry& r = list_registry();
    std::lock_guard lock(r.mutex);
    r.expires_at = std::chrono::steady_clock::time_point{};
    r.revalidate_at = std::chrono::steady_clock::time_point{};
}

void age_session_list_cache() {
    ListRegistry& r = list_registry();
    std::lock_guard lock(r.mutex);
    r.revalidate_at = std::chrono::steady_clock::time_point{};
}

void upsert_session_list_cache(const SessionInfo& info) {
    {
        ListRegistry& r = list_registry();
        std::lock_guard lock(r.mutex);
        if (r.scanning) r.changed_while_scanning.emplace_back(info.id, info);
        if (r.items) {
            make_private(r.items);
            upsert_into(*r.items, info);
            // The list is as fresh as this record; the folders' marks are not, so the next rescan
            // still looks at every folder when the lifetime runs out.
            const auto now = std::chrono::steady_clock::now();
            r.expires_at = now + kListLifetime;
        }
    }
    notify_list_changed();
}

void remove_session_list_cache_item(std::string_view id) {
    {
        ListRegistry& r = list_registry();
        std::lock_guard lock(r.mutex);
        if (r.scanning) r.changed_while_scanning.emplace_back(std::string(id), std::nullopt);
        if (r.items) {
            auto& cur = *r.items;
            auto it = std::find_if(cur.begin(), cur.end(), [&](const SessionInfo& s) { return s.id == id; });
            if (it != cur.end()) {
                std::size_t index = static_cast<std::size_t>(it - cur.begin());
                make_private(r.items);
                r.items->erase(r.items->begin() + static_cast<std::ptrdiff_t>(index));
            }
        }
    }
    notify_list_changed();
}

// A listener is set where the list is shown as it changes (the window): while there is one, the
// folders are watched, so that a list past its lifetime is checked by the changes since its scan
// instead of a look at every folder. A one-shot command sets none and scans once without a watch.
void set_session_list_listener(std::function<void()> listener) {
    const bool wanted = static_cast<bool>(listener);
    {
        ListRegistry& r = list_registry();
        std::lock_guard lock(r.mutex);
        r.listener = std::move(listener);
    }
    if (watch_wanted.exchange(wanted) && !wanted) {
        std::lock_guard scan(scan_mutex());
        folder_watch().close();
    }
}

void clear_all_caches() {
    {
        ListRegistry& r = list_registry();
        std::lock_guard lock(r.mutex);
        r.items.reset();
        r.marks.reset();
        r.marked_items.reset();
        r.unmarked.reset();
        r.changed_while_scanning.clear();
        ++r.epoch;
    }
    clear_task_caches();
}


}  // namespace session
