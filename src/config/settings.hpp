#pragma once
// Settings folders, atomic file replacement and file modification times. The stores kept as one
// whole file (the settings TOML and JSON files, config.toml, characters.toml, the session, task and
// scheduled-task records, the relays' settings and state) replace it through `atomic_write` or
// `replace_file`, so a crash leaves each old or new and whole. The others do not: logs and session
// message logs are appended to, the statistics write through SQLite, the master key file is linked
// into place once and never replaced, and the plugin store's backup of an unreadable file and the
// memory-maintenance markers are written in place.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <sys/stat.h>

#include "util/guarded.hpp"
#include "util/read_file.hpp"
#include "util/result.hpp"

namespace config::settings {

// `name` inside the settings folder (or inside .vexalo itself when `in_settings` is false), kept
// per thread while $HOME is unchanged: the cached reads run on every model call and should not
// rebuild their path each time.
const std::filesystem::path& cached_store_path(std::string_view name, bool in_settings = true);

// Replaces the whole file: a temporary ".<name>.<pid hex>.<ns hex>.tmp" beside it, flushed to
// stable storage, then renamed over the target, and the folder flushed, so what it answered holds
// after a power cut. Missing parent folders are created (0700). After a failure the target is
// unchanged (unless only the flush of the folder failed).
util::Status atomic_write(const std::filesystem::path& path, std::string_view bytes);

// One file of `atomic_write_together`: its path and its whole new text.
struct FileReplacement {
    std::filesystem::path path;
    std::string_view bytes;
};

// Whether `atomic_write_together` flushes the folders it renamed in. `Later`: the new names are
// seen at once but reach the disk with the next flush of their folder, which the caller owes
// before it counts on them (a later replacement in the same folder with `Flush` does it).
enum class FolderFlush { Flush, Later };

// Replaces several files, each as `atomic_write` does and with its failure texts, waiting on the
// disk for the lot rather than for one file after the other: every temporary is written first, all
// of them are flushed to stable storage at the same time, then each is renamed over its target, and
// each folder that got a new name is flushed once. So a crash at any moment leaves each target old
// or new and whole, and when this returns the new texts and their names are on the disk. Gives one
// status per file, in the order given; a failed file leaves its target unchanged (unless only the
// flush of its folder failed) and does not stop the others.
std::vector<util::Status> atomic_write_together(std::span<const FileReplacement> files,
                                                FolderFlush folders = FolderFlush::Flush);

// The step at which a replacement failed. `Rename` includes closing the flushed temporary;
// `SyncFolder` is the flush of the target's folder after the rename.
enum class ReplaceStep { Folder, CreateTemporary, Write, Sync, Rename, SyncFolder };

// A failed replacement, for stores that word each step themselves: the step, the target, the
// temporary (empty when the failure came before it was named) and the system's own text.
struct ReplaceFailure {
    ReplaceStep step;
    std::filesystem::path target;
    std::filesystem::path temporary;
    std::string cause;
};

// `atomic_write` and `atomic_write_together` with the failure as it happened instead of a text.
std::optional<ReplaceFailure> replace_file(const std::filesystem::path& path, std::string_view bytes);
std::vector<std::optional<ReplaceFailure>> replace_files_together(std::span<const FileReplacement> files,
                                                                  FolderFlush folders = FolderFlush::Flush);

// Flushes a folder's entries to stable storage (after a rename or a new file in it), so a name the
// user was answered about survives a power cut. The error is the system's text.
util::Status sync_folder(const std::filesystem::path& folder);

// The text `atomic_write` gives for a failure: the folder or the temporary named with the system's
// text after it for the first two steps, the system's text alone for the others.
util::Error atomic_write_error(const ReplaceFailure& failure);

// The steps of a replacement that the disk must have done before it counts as written.
enum class DiskStep {
    SyncFile,    // a temporary flushed to stable storage
    Rename,      // a temporary renamed over its target
    SyncFolder,  // a folder flushed after a rename in it
};
// Tests only: `hook` runs just before each such step of `atomic_write` and `atomic_write_together`
// with the file or folder it concerns; an error it gives fails that step as the system call's
// failure would. Empty: no hook.
void set_disk_step_hook_for_tests(std::function<util::Status(DiskStep, const std::filesystem::path&)> hook);

// The temporary name `atomic_write` uses for `path` at `unix_nanos`.
std::filesystem::path temporary_path(const std::filesystem::path& path, unsigned __int128 unix_nanos);
// Tests only: pins the clock that names temporary files (absent: the real clock), so a test can
// occupy the name a write is about to use.
void pin_temporary_clock_for_tests(std::optional<std::uint64_t> unix_nanos);

// What tells one version of a file from another: the modification time to the nanosecond, the size
// and the inode. A store is replaced by renaming a new file over it, so another process's save
// always shows as a new inode even when it lands within the clock's resolution.
struct FileTime {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileTime&) const = default;
};

// The stamp of a `stat` result.
FileTime file_time_of(const struct ::stat& st);

// The file's stamp (following links); absent when the file does not exist.
util::Result<std::optional<FileTime>> file_modified_at(const std::filesystem::path& path);

// An exclusive advisory lock (flock) on ".<store name>.lock" beside a store, held for one
// load-change-save so that the window, a second window and vexalo-ipc sharing one HOME never lose
// each other's changes. Taken after the in-process lock of the store; a second take of the same
// store on the same thread (a nested edit) counts up instead of blocking on itself.
class StoreFileLock {
  public:
    explicit StoreFileLock(const std::filesystem::path& store);
    ~StoreFileLock();
    StoreFileLock(const StoreFileLock&) = delete;
    StoreFileLock& operator=(const StoreFileLock&) = delete;
    // Empty when the lock is held; otherwise why it could not be taken.
    const std::string& error() const { return error_; }
    bool ok() const { return error_.empty(); }
    // The same as a status, to pass on with VX_TRY: `VX_TRY(lock.held());`.
    util::Status held() const {
        if (ok()) return {};
        return util::err(error_);
    }

  private:
    std::string key_;
    std::string error_;
};

// The lock file `StoreFileLock` uses for `store`.
std::filesystem::path store_lock_path(const std::filesystem::path& store);

// One load-change-save of a store changed in place: the store's own mutex (`in_process`), then
// the StoreFileLock beside `path`, then the value `load` gives. `change` edits it and answers a
// Status (saved when it succeeds) or a Result<bool> (saved only when true); its error is passed on
// unchanged and nothing is saved.
template <class Load, class Save, class Change>
util::Status update_under_lock(std::mutex& in_process, const std::filesystem::path& path, Load&& load, Save&& save,
                               Change&& change) {
    std::lock_guard lock(in_process);
    StoreFileLock across(path);
    VX_TRY(across.held());
    auto value = VX_TRY(load());
    if constexpr (std::is_same_v<std::invoke_result_t<Change&, decltype(value)&>, util::Status>) {
        VX_TRY(change(value));
    } else {
        if (!VX_TRY(change(value))) return {};
    }
    return save(value);
}

// One cached copy of a parsed settings file: the value last read from or written to the file and
// the file's modification time at that moment (absent: the file did not exist).
template <class T>
struct CachedConfigValue {
    T value;
    std::optional<FileTime> modified;
};

// The process-wide cache of one store, plus the lock that serialises the store's load-change-save
// sequences (held from the load to the cache refresh, so concurrent changes never drop each other).
// A thread that unwinds with an exception while holding the cache lock marks it unusable.
template <class T>
struct ConfigCache {
    struct State {
        std::optional<CachedConfigValue<T>> entry;
        bool poisoned = false;
    };
    util::Guarded<State> state;
    // Held from the load to the cache refresh of a change of the store; it guards a sequence of
    // steps, not a value.
    std::mutex update_mutex;
};

inline constexpr std::string_view kCacheLockError = "配置缓存锁状态异常";

namespace detail {
// The cache's state under its lock; an exception that unwinds through the holder poisons it.
template <class T>
class CacheLock {
  public:
    using State = typename ConfigCache<T>::State;
    explicit CacheLock(ConfigCache<T>& c) : state_(c.state.lock()), exceptions_(std::uncaught_exceptions()) {}
    ~CacheLock() {
        if (std::uncaught_exceptions() > exceptions_) state_->poisoned = true;
    }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;
    State* operator->() const { return &*state_; }

  private:
    typename util::Guarded<State>::template Locked<State> state_;
    int exceptions_;
};
}  // namespace detail

// Cached read: the cached value when the file's modification time equals the cached one (the file
// is not opened), otherwise the file parsed anew (or `default_value` when it does not exist) and
// cached with its time. The cache lock is never held while reading or parsing. A parse failure
// leaves the cache as it was. `read_error` turns the system error of reading the file into the
// store's own text.
template <class T>
util::Result<T> read_cached_config(
    ConfigCache<T>& cache, const std::filesystem::path& path, const T& default_value,
    const std::function<util::Result<T>(const std::string&)>& parse,
    const std::function<std::string(const std::string&)>& read_error = [](const std::string& e) {
        return e;
    }) {
    auto now = VX_TRY(file_modified_at(path));
    {
        detail::CacheLock<T> state(cache);
        if (state->poisoned) return util::err(std::string(kCacheLockError));
        if (state->entry && state->entry->modified == now) return state->entry->value;
    }
    T value = default_value;
    if (now.has_value()) {
        auto text = util::read_file(path);
        if (!text) return util::err(read_error(text.error()));
        value = VX_TRY(parse(*text));
    }
    detail::CacheLock<T> state(cache);
    if (state->poisoned) return util::err(std::string(kCacheLockError));
    state->entry = CachedConfigValue<T>{value, now};
    return value;
}

// Write-through save: serialise, replace the file atomically, then refresh the cache with the
// saved value and the file's new time, so the next read needs no parse.
template <class T>
util::Status save_cached_config(ConfigCache<T>& cache, const std::filesystem::path& path, const T& value,
                                const std::function<util::Result<std::string>(const T&)>& serialize,
                                const std::function<util::Status(const std::filesystem::path&, std::string_view)>&
                                    write = {}) {
    auto text = VX_TRY(serialize(value));
    VX_TRY(write ? write(path, text) : atomic_write(path, text));
    auto modified = VX_TRY(file_modified_at(path));
    detail::CacheLock<T> state(cache);
    if (state->poisoned) return util::err(std::string(kCacheLockError));
    state->entry = CachedConfigValue<T>{value, modified};
    return {};
}

// The default soul.md (1,928 bytes of Markdown); the character store migrates the same text.
std::string_view default_soul_text();

// Creates work/, work/memory/, work/stat/, an empty work/memory/memory.md and work/soul.md with the
// default text, each only when missing; existing files are never rewritten. Stops at the first
// failure.
util::Status ensure_vexalo_runtime_files();

}  // namespace config::settings
