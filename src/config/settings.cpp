/*
 * Replaces files so that a reader finds either the old bytes or the new ones, and serialises work
 * on a store between processes. replace_file and replace_files_together share one path: write a
 * temporary beside the target, flush it, close it, rename it over the target, flush the folder. A
 * failure comes back as a ReplaceFailure naming the step, which atomic_write and
 * atomic_write_together turn into an error text. StoreFileLock holds an flock on a separate lock
 * file and counts nested use per thread. Other functions resolve store paths, read file stamps and
 * prepare the data folders.
 */
#include "config/settings.hpp"
#include "app/runtime.hpp"
#include "home/home.hpp"
#include "util/guarded.hpp"
#include "util/open_below.hpp"
#include "util/private_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace fs = std::filesystem;

namespace config::settings {

namespace {

// Digits come out lowest first, so each goes in at the front: 26 gives "a" (26 & 15 = 10), then
// "1" before it, "1a". Zero needs its own case because the loop would yield an empty string.
std::string hex(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string out;
    while (v > 0) {
        out.insert(out.begin(), "0123456789abcdef"[static_cast<unsigned>(v & 0xF)]);
        v >>= 4;
    }
    return out;
}

std::string system_message(int err) {
    return std::error_code(err, std::generic_category()).message();
}

}  // namespace

// Returns a reference into a list owned by the calling thread, so it needs no lock but must not be
// used after that thread ends. An entry is found by name and folder kind; when HOME has changed,
// its path is rebuilt in place, and references handed out earlier then show the new path. An unset
// HOME compares like an empty one.
const fs::path& cached_store_path(std::string_view name, bool in_settings) {
    struct Entry {
        std::string home;
        std::string name;
        bool in_settings;
        fs::path path;
    };
    thread_local std::deque<Entry> entries;  // deque: references stay valid as it grows
    const char* env = std::getenv("HOME");
    std::string_view home = env != nullptr ? std::string_view(env) : std::string_view();
    for (auto& e : entries) {
        if (e.name == name && e.in_settings == in_settings) {
            if (e.home != home) {
                e.home = std::string(home);
                e.path = (in_settings ? home::get_settings_dir() : home::get_vexalo_root()) / std::string(name);
            }
            return e.path;
        }
    }
    entries.push_back(Entry{std::string(home), std::string(name), in_settings,
                            (in_settings ? home::get_settings_dir() : home::get_vexalo_root()) / std::string(name)});
    return entries.back().path;
}

namespace {
std::atomic<std::int64_t>& pinned_clock() {
    static std::atomic<std::int64_t> nanos{-1};
    return nanos;
}
}  // namespace

void pin_temporary_clock_for_tests(std::optional<std::uint64_t> unix_nanos) {
    pinned_clock().store(unix_nanos ? static_cast<std::int64_t>(*unix_nanos) : -1);
}

// The temporary sits in the target's own folder because rename cannot cross file systems. For
// settings.json, process 26 and nanos 255 the name is .settings.json.1a.ff.tmp.
fs::path temporary_path(const fs::path& path, unsigned __int128 nanos) {
    std::string name = path.filename().string();
    if (name.empty()) name = "config";
    return path.parent_path() /
           ("." + name + "." + hex(static_cast<std::uint32_t>(::getpid())) + "." + hex(nanos) + ".tmp");
}

namespace {

struct DiskStepHook {
    util::Guarded<std::function<util::Status(DiskStep, const fs::path&)>> hook;
    // Read without the hook's lock, to skip that lock while no hook is installed.
    std::atomic<bool> set{false};
};

DiskStepHook& disk_step_hook() {
    static DiskStepHook h;
    return h;
}

// sync_fd and rename_over call this before they act, and an error from the hook is returned in
// place of doing the step. The hook is copied and the lock released before the call, so a hook may
// itself install or remove one. The second test covers removal between the flag read and the copy.
util::Status before_disk_step(DiskStep step, const fs::path& path) {
    DiskStepHook& h = disk_step_hook();
    if (!h.set.load(std::memory_order_acquire)) return {};
    std::function<util::Status(DiskStep, const fs::path&)> hook = *h.hook.lock();
    return hook ? hook(step, path) : util::Status{};
}

util::Status sync_fd(int fd, DiskStep step, const fs::path& path) {
    VX_TRY(before_disk_step(step, path));
    if (::fsync(fd) != 0) return util::err(system_message(errno));
    return {};
}

util::Status rename_over(const fs::path& tmp, const fs::path& path) {
    VX_TRY(before_disk_step(DiskStep::Rename, path));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return util::err(system_message(errno));
    return {};
}

// Two calls for one target at the same nanosecond give the same name; O_EXCL in write_temporary
// then fails the second while the first file exists, rather than letting both write to it.
fs::path next_temporary_path(const fs::path& path) {
    unsigned __int128 nanos = 0;
    if (std::int64_t pinned = pinned_clock().load(); pinned >= 0) {
        nanos = static_cast<unsigned __int128>(pinned);
    } else {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
        nanos = ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
    }
    return temporary_path(path, nanos);
}

// A replacement's temporary, written whole and still open.
struct Temporary {
    fs::path path;
    int fd = -1;
};

ReplaceFailure failed(ReplaceStep step, const fs::path& path, fs::path temporary, std::string cause) {
    return ReplaceFailure{step, path, std::move(temporary), std::move(cause)};
}

// The first half of a replacement: the parent folders, the temporary created and written. On
// failure nothing is left open; a temporary that was created stays behind.
std::optional<ReplaceFailure> write_temporary(const fs::path& path, std::string_view bytes, Temporary& t) {
    if (path.has_parent_path()) {
        std::error_code ec;
        util::create_private_directories(path.parent_path(), ec);
        if (ec) return failed(ReplaceStep::Folder, path, {}, ec.message());
    }
    t.path = next_temporary_path(path);
    // Below the data folder no folder on the way may be a link: the new file must land where named.
    auto opened = util::open_data_file(t.path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!opened) return failed(ReplaceStep::CreateTemporary, path, t.path, opened.error());
    t.fd = opened->release();
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(t.fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(t.fd);
            t.fd = -1;
            return failed(ReplaceStep::Write, path, t.path, system_message(e));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

// Flushes every file at the same time, the first on this thread and the others on the pool for
// blocking work: the disk then serves the flushes together, where one after the other each would
// wait for the one before.
std::vector<util::Status> sync_all(const std::vector<std::pair<int, const fs::path*>>& files) {
    std::vector<util::Status> out(files.size());
    if (files.empty()) return out;
    struct Pending {
        // Guards left; cv waits on it.
        std::mutex mutex;
        std::condition_variable cv;
        std::size_t left = 0;
    } pending;
    pending.left = files.size() - 1;
    for (std::size_t i = 1; i < files.size(); ++i) {
        app::runtime::spawn_blocking([&, i] {
            util::Status s = sync_fd(files[i].first, DiskStep::SyncFile, *files[i].second);
            // pending lives on the waiting thread's stack. Notifying under the lock keeps it alive
            // through the call, because the waiter cannot return before the lock is free.
            std::lock_guard lock(pending.mutex);
            out[i] = std::move(s);
            if (--pending.left == 0) pending.cv.notify_one();
        });
    }
    util::Status first = sync_fd(files[0].first, DiskStep::SyncFile, *files[0].second);
    std::unique_lock lock(pending.mutex);
    // The wait cannot be skipped even if the first flush failed: the tasks refer to this stack
    // frame, and one still running would write to dead memory.
    pending.cv.wait(lock, [&] { return pending.left == 0; });
    out[0] = std::move(first);
    return out;
}

}  // namespace

void set_disk_step_hook_for_tests(std::function<util::Status(DiskStep, const fs::path&)> hook) {
    DiskStepHook& h = disk_step_hook();
    auto held = h.hook.lock();
    // The flag changes while the lock is held, so a reader that sees it set waits and then finds
    // the matching hook. It is computed before the move empties the argument.
    h.set.store(static_cast<bool>(hook), std::memory_order_release);
    *held = std::move(hook);
}

util::Status sync_folder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return util::err(system_message(errno));
    util::Status s = sync_fd(fd, DiskStep::SyncFolder, folder);
    ::close(fd);
    return s;
}

// Flushing before the rename keeps a crash from leaving the target's name on missing bytes. Up to
// a failed rename the old target is untouched; a SyncFolder failure comes after the swap, so the
// new contents are already in place and the temporary's name is gone.
std::optional<ReplaceFailure> replace_file(const fs::path& path, std::string_view bytes) {
    Temporary t;
    if (auto f = write_temporary(path, bytes, t)) return f;
    if (auto synced = sync_fd(t.fd, DiskStep::SyncFile, t.path); !synced.ok()) {
        ::close(t.fd);
        return failed(ReplaceStep::Sync, path, t.path, synced.error());
    }
    // close can report a write error late, so it is checked before the rename; the failure is
    // filed under the Rename step.
    if (::close(t.fd) != 0) return failed(ReplaceStep::Rename, path, t.path, system_message(errno));
    if (auto renamed = rename_over(t.path, path); !renamed.ok())
        return failed(ReplaceStep::Rename, path, t.path, renamed.error());
    // The caller answers the user after this: the new name must survive a power cut too.
    if (auto synced = sync_folder(path.has_parent_path() ? path.parent_path() : fs::path(".")); !synced.ok())
        return failed(ReplaceStep::SyncFolder, path, t.path, synced.error());
    return std::nullopt;
}

util::Error atomic_write_error(const ReplaceFailure& f) {
    switch (f.step) {
        case ReplaceStep::Folder:
            return util::err("创建目录失败: " + f.target.parent_path().string() + ": " + f.cause);
        case ReplaceStep::CreateTemporary:
            return util::err("创建临时文件失败: " + f.temporary.string() + ": " + f.cause);
        default:
            return util::err(f.cause);
    }
}

util::Status atomic_write(const fs::path& path, std::string_view bytes) {
    if (auto f = replace_file(path, bytes)) return atomic_write_error(*f);
    return {};
}

std::vector<std::optional<ReplaceFailure>> replace_files_together(std::span<const FileReplacement> files,
                                                                  FolderFlush flush) {
    // Each file fails on its own: the failure goes into that file's slot and the others carry on,
    // so the group is not all-or-nothing. The temporaries are written and their flushes finished
    // before the first rename.
    std::vector<std::optional<ReplaceFailure>> out(files.size());
    // Sized once and not resized afterwards, since to_sync keeps pointers to the paths inside.
    std::vector<Temporary> temporaries(files.size());
    std::vector<std::pair<int, const fs::path*>> to_sync;
    std::vector<std::size_t> synced_file;  // the file of each flushed temporary
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (auto f = write_temporary(files[i].path, files[i].bytes, temporaries[i])) {
            out[i] = std::move(f);
            continue;
        }
        to_sync.emplace_back(temporaries[i].fd, &temporaries[i].path);
        // If the middle one of three files cannot be written, synced_file is {0, 2}, so synced[1]
        // belongs to file 2.
        synced_file.push_back(i);
    }
    std::vector<util::Status> synced = sync_all(to_sync);

    // Renamed in the order given; each folder is flushed once its last rename is done.
    std::vector<std::pair<fs::path, std::vector<std::size_t>>> folders;
    for (std::size_t k = 0; k < synced_file.size(); ++k) {
        const std::size_t i = synced_file[k];
        Temporary& t = temporaries[i];
        if (!synced[k].ok()) {
            ::close(t.fd);
            out[i] = failed(ReplaceStep::Sync, files[i].path, t.path, synced[k].error());
            continue;
        }
        if (::close(t.fd) != 0) {
            out[i] = failed(ReplaceStep::Rename, files[i].path, t.path, system_message(errno));
            continue;
        }
        if (auto renamed = rename_over(t.path, files[i].path); !renamed.ok()) {
            out[i] = failed(ReplaceStep::Rename, files[i].path, t.path, renamed.error());
            continue;
        }
        fs::path folder = files[i].path.has_parent_path() ? files[i].path.parent_path() : fs::path(".");
        auto f =
            std::find_if(folders.begin(), folders.end(), [&](const auto& e) { return e.first == folder; });
        if (f == folders.end()) {
            folders.push_back({folder, {i}});
        } else {
            f->second.push_back(i);
        }
    }
    // With Later the renames are already visible, but surviving a power cut depends on a later
    // flush of the folders.
    if (flush == FolderFlush::Later) return out;
    for (const auto& [folder, renamed] : folders) {
        util::Status s = sync_folder(folder);
        // One failed folder flush marks each file renamed into that folder, although the new
        // contents are already in place.
        if (!s.ok())
            for (std::size_t i : renamed)
                out[i] = failed(ReplaceStep::SyncFolder, files[i].path, temporaries[i].path, s.error());
    }
    return out;
}

std::vector<util::Status> atomic_write_together(std::span<const FileReplacement> files, FolderFlush flush) {
    std::vector<util::Status> out(files.size());
    std::vector<std::optional<ReplaceFailure>> failures = replace_files_together(files, flush);
    for (std::size_t i = 0; i < files.size(); ++i)
        if (failures[i]) out[i] = atomic_write_error(*failures[i]);
    return out;
}

// Size and inode go with the time so that a rewrite within one clock tick can still be noticed: a
// file renamed into place has another inode than the one it replaced.
FileTime file_time_of(const struct ::stat& st) {
    return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec),
                    static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
}

util::Result<std::optional<FileTime>> file_modified_at(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // ENOTDIR means a parent on the path is not a folder, so the file cannot exist either;
        // both cases give an empty value, not an error.
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileTime>();
        return util::err(system_message(errno));
    }
    return std::optional<FileTime>(file_time_of(st));
}

namespace {

struct HeldStoreLock {
    int fd = -1;
    int depth = 0;
};

// Per thread: the in-process lock taken before already keeps other threads of this process out.
std::unordered_map<std::string, HeldStoreLock>& held_store_locks() {
    thread_local std::unordered_map<std::string, HeldStoreLock> held;
    return held;
}

}  // namespace

// The lock gets a file of its own because a store is replaced by rename: a lock on the store would
// stay with the old inode while the next process locked the new one.
fs::path store_lock_path(const fs::path& store) {
    std::string name = store.filename().string();
    if (name.empty()) name = "config";
    return store.parent_path() / ("." + name + ".lock");
}

// Blocks until other processes release the lock; a failure does not throw but leaves its text in
// error_. Nested use on one thread only raises depth, because flock ties a lock to the open file:
// a second open and flock here would wait for the first one forever.
StoreFileLock::StoreFileLock(const fs::path& store) : key_(store_lock_path(store).string()) {
    auto& held = held_store_locks();
    if (auto it = held.find(key_); it != held.end()) {
        ++it->second.depth;
        return;
    }
    fs::path lock_path(key_);
    if (lock_path.has_parent_path()) {
        std::error_code ec;
        util::create_private_directories(lock_path.parent_path(), ec);
    }
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_ = "锁定配置文件失败: " + lock_path.string() + ": " + system_message(errno);
        return;
    }
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        error_ = "锁定配置文件失败: " + lock_path.string() + ": " + system_message(errno);
        ::close(fd);
        return;
    }
    held[key_] = HeldStoreLock{fd, 1};
}

// Has to run on the thread that took the lock, since the table is per thread. With error_ set
// nothing was taken, so nothing is given back; otherwise only the outermost holder, bringing depth
// from 1 to 0, releases. The lock file stays on disk, as removing it could let two processes lock
// different files under one name.
StoreFileLock::~StoreFileLock() {
    if (!error_.empty()) return;
    auto& held = held_store_locks();
    auto it = held.find(key_);
    if (it == held.end()) return;
    if (--it->second.depth > 0) return;
    ::close(it->second.fd);  // closing the only descriptor releases the lock
    held.erase(it);
}

// Regular files that stat finds are left as they are, so the call can be repeated. The first
// failure ends it with a text for that path, and folders made before it remain.
util::Status ensure_vexalo_runtime_files() {
    // The data is the user's alone: an older tree made under a looser umask is closed at its root
    // now and brought to private modes below it in the background.
    const fs::path root = home::get_vexalo_root();
    if (!util::create_private_directories(root)) return util::err("创建 vexalo 目录失败: " + root.string());
    util::make_private_in_background(root, "master_key.bin");
    const fs::path work = home::get_vexalo_dir();
    const fs::path memory = work / "memory";
    const fs::path stat_dir = work / "stat";
    if (!util::create_private_directories(work)) return util::err("创建 vexalo 目录失败: " + work.string());
    if (!util::create_private_directories(memory)) return util::err("创建记忆目录失败: " + memory.string());
    if (!util::create_private_directories(stat_dir)) return util::err("创建统计目录失败: " + stat_dir.string());

    const fs::path memory_file = memory / "memory.md";
    struct stat st {};
    if (::stat(memory_file.c_str(), &st) != 0) {
        // A dangling link in its place is refused, never followed to create its target.
        if (!util::open_data_file(memory_file, O_WRONLY | O_CREAT | O_TRUNC, 0666))
            return util::err("创建主记忆文件失败: " + memory_file.string());
    } else if (!S_ISREG(st.st_mode)) {
        return util::err("主记忆路径不是文件: " + memory_file.string());
    }

    const fs::path soul = work / "soul.md";
    if (::stat(soul.c_str(), &st) != 0) {
        // Written through atomic_write so that an interrupted first run cannot leave a
        // half-written soul.md, which later runs would accept as it stands.
        if (auto w = atomic_write(soul, default_soul_text()); !w)
            return util::err("创建 soul.md 失败: " + soul.string());
    } else if (!S_ISREG(st.st_mode)) {
        return util::err("个性文件路径不是文件: " + soul.string());
    }
    return {};
}

}  // namespace config::settings
