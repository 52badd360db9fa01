// The scheduled-task store: `scheduled_tasks.toml` read through a cache keyed by path, modification
// time, inode and size (another process's save within one timestamp tick still changes the inode),
// written by atomic replacement with this store's own error texts. Every load-change-save holds
// the process-wide store lock and then an exclusive `flock` on `scheduled_tasks.toml.lock`.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "config/settings.hpp"
#include "home/home.hpp"
#include "config/toml_read.hpp"
#include "scheduler/scheduler.hpp"
#include "util/guarded.hpp"
#include "util/read_file.hpp"
#include "util/time_format.hpp"
#include "util/toml_writer.hpp"
#include "util/private_files.hpp"

namespace scheduler {

namespace {

namespace tr = config::toml_read;

// The cache compares all four parts at once. Nanoseconds separate two saves within the same
// second, and the inode separates replacements that share even the timestamp and size.
struct FileKey {
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    bool operator==(const FileKey&) const = default;
};

// There is one entry, not one per path: a different store path simply misses and then overwrites
// it.
struct StoreCacheEntry {
    std::filesystem::path path;
    std::optional<FileKey> key;  // absent: the file did not exist
    // The tasks as load_store() hands them out, so with known mode spellings already normalised.
    std::vector<ScheduledTask> tasks;
};

using StoreCache = util::Guarded<std::optional<StoreCacheEntry>>;

// The process-wide half of lock_store(): held from the load to the save of a change.
std::mutex& store_mutex() {
    // The mutex is not recursive, so a thread that already holds a StoreLock must not call
    // lock_store() again, nor an operation such as list_scheduled_tasks() that takes it itself.
    static std::mutex m;
    return m;
}

StoreCache& store_cache() {
    static StoreCache c;
    return c;
}

// Relaxed order is enough for both counters, because no other data is published through them.
std::atomic<std::uint64_t> g_parse_count{0};
std::atomic<std::uint64_t> g_write_count{0};

util::Guarded<std::function<std::chrono::system_clock::time_point()>>& clock_override() {
    static util::Guarded<std::function<std::chrono::system_clock::time_point()>> f;
    return f;
}

// The text is copied at once, since a later strerror call may overwrite the buffer it points to.
std::string errno_text(int e) {
    return std::strerror(e);
}

// Metadata of the store file: nothing when it does not exist.
util::Result<std::optional<FileKey>> file_key(const std::filesystem::path& path, std::string_view what) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist
        // either. Any other failure, such as a denied permission, must stay an error: taken as
        // absence, it would present an empty store that the next save writes over the real one.
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileKey>{};
        return util::err(std::string(what) + path.string() + ": " + errno_text(errno));
    }
    return std::optional<FileKey>{
        FileKey{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size)}};
}

// Replaces the whole entry. An absent key goes with an empty task list and records that there was
// no file, so the next load can answer from the cache too.
void remember(const std::filesystem::path& path, std::optional<FileKey> key,
              const std::vector<ScheduledTask>& tasks) {
    *store_cache().lock() = StoreCacheEntry{path, key, tasks};
}

// Reads into a local string first, so a value of the wrong type leaves the field absent instead of
// set to a half-read text.
util::Status read_optional(const toml::node& n, std::optional<std::string>& out) {
    std::string v;
    VX_TRY(tr::read_string(n, v));
    out = std::move(v);
    return {};
}

util::Status read_task(const toml::node& node, ScheduledTask& t) {
    // Both helpers build readers that refer to the task's own fields, so the task must outlive the
    // table passed to read_record() below.
    auto text = [](std::string& field) {
        return [&field](const toml::node& n) { return tr::read_string(n, field); };
    };
    auto opt = [](std::optional<std::string>& field) {
        return [&field](const toml::node& n) { return read_optional(n, field); };
    };
    // This list must name every key of the table below. A key missing here would be kept as
    // unknown as well as read into its field, and serialize_store() would then write it twice,
    // which TOML rejects as a duplicate key.
    t.unknown_keys = tr::unknown_entries(
        node, {"id", "title", "cron", "prompt", "mode", "enabled", "created_at", "updated_at", "last_triggered_at",
               "last_run_status", "last_error", "last_session_id", "running_since", "running_by"});
    // The flag is true exactly for the fields whose members are not optional; serialize_store()
    // writes those for every task and the others only when present.
    return tr::read_record(
        node, "ScheduledTask",
        {
            {"id", true, text(t.id)},
            {"title", true, text(t.title)},
            {"cron", true, text(t.cron)},
            {"prompt", true, text(t.prompt)},
            {"mode", true, text(t.mode)},
            {"enabled", true, [&t](const toml::node& n) { return tr::read_bool(n, t.enabled); }},
            {"created_at", true, text(t.created_at)},
            {"updated_at", true, text(t.updated_at)},
            {"last_triggered_at", false, opt(t.last_triggered_at)},
            {"last_run_status", false, opt(t.last_run_status)},
            {"last_error", false, opt(t.last_error)},
            {"last_session_id", false, opt(t.last_session_id)},
            {"running_since", false, opt(t.running_since)},
            {"running_by", false, opt(t.running_by)},
        });
}

// Whole-file replacement through the settings stores' one atomic write (temporary flushed, renamed
// over the target, folder flushed), worded for this store. A failed step leaves the old file.
util::Status replace_file(const std::filesystem::path& path, std::string_view bytes) {
    using config::settings::ReplaceStep;
    auto failure = config::settings::replace_file(path, bytes);
    if (!failure) return {};
    const std::string tmp = failure->temporary.string();
    switch (failure->step) {
        case ReplaceStep::Folder:
            return util::err("创建目录失败 " + path.parent_path().string() + ": " + failure->cause);
        case ReplaceStep::CreateTemporary:
            return util::err("创建临时文件失败 " + tmp + ": " + failure->cause);
        case ReplaceStep::Write:
            return util::err("写入临时文件失败 " + tmp + ": " + failure->cause);
        case ReplaceStep::Sync:
            return util::err("同步临时文件失败 " + tmp + ": " + failure->cause);
        // These two steps share the general message after the switch, which names both the
        // temporary and the target.
        case ReplaceStep::Rename:
        case ReplaceStep::SyncFolder:
            break;
    }
    return util::err("写入定时任务存储失败 " + tmp + " -> " + path.string() + ": " + failure->cause);
}

// An unreadable time counts as 0, the start of 1970, so such a task sorts behind those with
// ordinary dates instead of failing the whole list.
std::int64_t updated_key(const ScheduledTask& t) {
    return util::time_format::parse_rfc3339_seconds(t.updated_at).value_or(0);
}

}  // namespace

// ---- clock ----

std::chrono::system_clock::time_point now() {
    return clock_override().with([](const auto& clock) { return clock ? clock() : std::chrono::system_clock::now(); });
}

void set_clock_for_tests(std::function<std::chrono::system_clock::time_point()> clock) {
    *clock_override().lock() = std::move(clock);
}

std::string now_text() {
    return util::time_format::rfc3339_utc(now());
}

// ---- the record ----

app::OrderedJson to_json(const ScheduledTask& t) {
    // The keys come from the record_fields() table, which leaves out `running_by` and
    // `unknown_keys`: those two stay in the store file and never reach an answer.
    return app::to_answer_json(t);
}

std::string serialize_store(const ScheduledTaskStore& store) {
    util::TomlWriter w;
    // Without tasks the loop writes nothing, so the key is written as an explicit empty array.
    if (store.tasks.empty()) w.empty_array("tasks");
    for (const ScheduledTask& t : store.tasks) {
        // The table header has to come first: in TOML the keys that follow belong to the latest
        // header.
        w.array_table({"tasks"});
        w.string("id", t.id);
        w.string("title", t.title);
        w.string("cron", t.cron);
        w.string("prompt", t.prompt);
        w.string("mode", t.mode);
        w.boolean("enabled", t.enabled);
        w.string("created_at", t.created_at);
        w.string("updated_at", t.updated_at);
        if (t.last_triggered_at) w.string("last_triggered_at", *t.last_triggered_at);
        if (t.last_run_status) w.string("last_run_status", *t.last_run_status);
        if (t.last_error) w.string("last_error", *t.last_error);
        if (t.last_session_id) w.string("last_session_id", *t.last_session_id);
        if (t.running_since) w.string("running_since", *t.running_since);
        // A process stamp means something only together with a claim, so one without
        // `running_since` is dropped at the next save.
        if (t.running_since && t.running_by) w.string("running_by", *t.running_by);
        for (const auto& [key, value] : t.unknown_keys) w.raw_value(key, value);
    }
    return w.text();
}

util::Result<ScheduledTaskStore> parse_store(std::string_view text) {
    auto doc = VX_TRY(tr::parse_document(text));
    ScheduledTaskStore store;
    // A document without `tasks` is an empty store, not an error.
    if (const toml::node* node = doc.get("tasks")) {
        VX_TRY_PREFIXED("tasks", tr::read_list(*node, store.tasks, [](const toml::node& n, ScheduledTask& t) {
                            return read_task(n, t);
                        }));
    }
    return store;
}

// ---- the store ----

std::filesystem::path store_path() {
    return home::get_settings_dir() / "scheduled_tasks.toml";
}

// The source gives up its descriptor as well as the mutex. Were it left with the old number, its
// destructor would close the descriptor and drop the file lock while the new owner still relies on
// it.
StoreLock::StoreLock(StoreLock&& other) noexcept : lock_(std::move(other.lock_)), fd_(other.fd_) {
    other.fd_ = -1;
}

StoreLock::~StoreLock() {
    // Closing the descriptor drops the advisory lock; then the process-wide lock goes.
    if (fd_ >= 0) ::close(fd_);
}

// Takes the mutex first, so threads of this process queue there and only one at a time waits for
// the file lock. `held` exists from the first step on, so each early error return releases
// whatever was taken so far.
util::Result<StoreLock> lock_store() {
    StoreLock held{std::unique_lock<std::mutex>(store_mutex())};
    std::filesystem::path dir = home::get_settings_dir();
    std::error_code ec;
    // O_CREAT below makes only the file, so the folder has to exist before it.
    util::create_private_directories(dir, ec);
    if (ec) return util::err("创建目录失败 " + dir.string() + ": " + ec.message());
    std::filesystem::path lock_path = dir / "scheduled_tasks.toml.lock";
    // The lock sits on a separate file because a save renames a new file over the store: a lock on
    // the store itself would stay with the replaced inode. O_CLOEXEC matters since a flock lasts
    // while any copy of the descriptor is open, so a started program that inherited it would
    // prolong the lock.
    held.fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (held.fd_ < 0)
        return util::err("打开定时任务存储锁文件失败 " + lock_path.string() + ": " + errno_text(errno));
    // Waits without a time limit while another process holds the lock; a signal that interrupts
    // the wait only starts it again.
    while (::flock(held.fd_, LOCK_EX) != 0) {
        if (errno != EINTR)
            return util::err("锁定定时任务存储失败 " + lock_path.string() + ": " + errno_text(errno));
    }
    return held;
}

util::Result<ScheduledTaskStore> load_store() {
    const std::filesystem::path path = store_path();
    // The key is taken before the text is read. If the file is replaced in between by something
    // that ignores the lock, the new text is cached under the old key and the next load reads it
    // again; the reverse order could keep old text under the new key.
    auto key = VX_TRY(file_key(path, "读取定时任务存储元数据失败 "));

    {
        auto entry = store_cache().lock();
        // A hit returns a copy, so callers may change their tasks freely and the cache changes
        // only through remember(). Two absent keys compare equal, which makes a missing file a hit
        // as well.
        if (*entry && (*entry)->path == path && (*entry)->key == key) return ScheduledTaskStore{(*entry)->tasks};
    }

    if (!key.has_value()) {
        remember(path, std::nullopt, {});
        return ScheduledTaskStore{};
    }

    auto text = VX_TRY_PREFIXED("读取定时任务存储失败 " + path.string() + ": ",
                                util::read_file(path));
    // Counted before parsing, so a file that fails to parse counts too, and again on each load,
    // since a failure is not cached.
    g_parse_count.fetch_add(1, std::memory_order_relaxed);
    auto store = VX_TRY_PREFIXED("解析定时任务存储失败 " + path.string() + ": ", parse_store(text));

    bool changed = false;
    for (ScheduledTask& t : store.tasks) {
        // Only the spellings of the modes this version knows are normalised: a mode of a newer
        // version is kept as written, so saving the store never turns it into another one.
        auto known = normalize_mode(t.mode);
        if (!known) continue;
        std::string mode = std::move(*known);
        // For example, a stored "Agent" or an empty mode becomes "chat" and marks the store for
        // writing back, while "chat" itself changes nothing.
        if (mode != t.mode) {
            t.mode = std::move(mode);
            changed = true;
        }
    }
    if (changed) {
        // Writing back needs the store lock, which the caller holds. A failure is only logged,
        // since the tasks are usable in memory; they are remembered under the key of the file just
        // read, so later loads do not repeat the attempt while that file stays the same. On
        // success save_store() has already filled the cache.
        if (auto saved = save_store(store); !saved) {
            std::cerr << "归一化定时任务模式后写回存储失败（" << path.string() << "）: " << saved.error()
                      << "\n";
            remember(path, key, store.tasks);
        }
        return store;
    }
    remember(path, key, store.tasks);
    return store;
}

util::Status save_store(const ScheduledTaskStore& store) {
    const std::filesystem::path path = store_path();
    std::string text = serialize_store(store);
    std::filesystem::path dir = path.parent_path();
    std::error_code ec;
    util::create_private_directories(dir, ec);
    if (ec) return util::err("创建目录失败 " + dir.string() + ": " + ec.message());
    VX_TRY(replace_file(path, text));
    g_write_count.fetch_add(1, std::memory_order_relaxed);
    // The replacement has a new inode, so its key must be read afresh. Until remember() runs, the
    // cache holds the previous key, and after an error here the next load therefore reads the file
    // again.
    auto key = VX_TRY(file_key(path, "保存后读取定时任务存储元数据失败 "));
    if (!key.has_value())
        return util::err("保存后读取定时任务存储元数据失败 " + path.string() + ": 文件不存在");
    remember(path, key, store.tasks);
    return {};
}

std::uint64_t store_parse_count() {
    return g_parse_count.load(std::memory_order_relaxed);
}
std::uint64_t store_write_count() {
    return g_write_count.load(std::memory_order_relaxed);
}

// list_scheduled_tasks() repeats this order over keys parsed beforehand, so a change to one must
// be made in the other. Equal ids compare false both ways, as a sort requires.
bool compare_task_time_desc(const ScheduledTask& a, const ScheduledTask& b) {
    std::int64_t ka = updated_key(a);
    std::int64_t kb = updated_key(b);
    if (ka != kb) return ka > kb;
    return b.id < a.id;
}

util::Result<std::vector<ScheduledTask>> list_scheduled_tasks() {
    auto lock = VX_TRY(lock_store());
    auto store = VX_TRY(load_store());
    std::vector<ScheduledTask> tasks = std::move(store.tasks);
    // Keys are parsed once per task, not once per comparison.
    std::vector<std::pair<std::int64_t, std::size_t>> order;
    order.reserve(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) order.emplace_back(updated_key(tasks[i]), i);
    // The comparison reads the ids through the indices, so the tasks may be moved out only after
    // the sort is done.
    std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return tasks[b.second].id < tasks[a.second].id;
    });
    std::vector<ScheduledTask> sorted;
    sorted.reserve(tasks.size());
    for (const auto& [key, i] : order) sorted.push_back(std::move(tasks[i]));
    return sorted;
}

}  // namespace scheduler
