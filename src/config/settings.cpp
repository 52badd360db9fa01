#include "config/settings.hpp"
#include "home/home.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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

fs::path temporary_path(const fs::path& path, unsigned __int128 nanos) {
    std::string name = path.filename().string();
    if (name.empty()) name = "config";
    return path.parent_path() /
           ("." + name + "." + hex(static_cast<std::uint32_t>(::getpid())) + "." + hex(nanos) + ".tmp");
}

util::Status atomic_write(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return util::err("创建目录失败: " + path.parent_path().string());
    }
    unsigned __int128 nanos = 0;
    if (std::int64_t pinned = pinned_clock().load(); pinned >= 0) {
        nanos = static_cast<unsigned __int128>(pinned);
    } else {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
        nanos = ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
    }
    fs::path tmp = temporary_path(path, nanos);

    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return util::err("创建临时文件失败: " + tmp.string());
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return util::err(system_message(e));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        return util::err(system_message(e));
    }
    if (::close(fd) != 0) return util::err(system_message(errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return util::err(system_message(errno));
    return {};
}

FileTime file_time_of(const struct ::stat& st) {
    return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec),
                    static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
}

util::Result<std::optional<FileTime>> file_modified_at(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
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

fs::path store_lock_path(const fs::path& store) {
    std::string name = store.filename().string();
    if (name.empty()) name = "config";
    return store.parent_path() / ("." + name + ".lock");
}

StoreFileLock::StoreFileLock(const fs::path& store) : key_(store_lock_path(store).string()) {
    auto& held = held_store_locks();
    if (auto it = held.find(key_); it != held.end()) {
        ++it->second.depth;
        return;
    }
    fs::path lock_path(key_);
    if (lock_path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(lock_path.parent_path(), ec);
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

StoreFileLock::~StoreFileLock() {
    if (!error_.empty()) return;
    auto& held = held_store_locks();
    auto it = held.find(key_);
    if (it == held.end()) return;
    if (--it->second.depth > 0) return;
    ::close(it->second.fd);  // closing the only descriptor releases the lock
    held.erase(it);
}

util::Status ensure_vexalo_runtime_files() {
    const fs::path work = home::get_vexalo_dir();
    const fs::path memory = work / "memory";
    const fs::path stat_dir = work / "stat";
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) return util::err("创建 vexalo 目录失败: " + work.string());
    fs::create_directories(memory, ec);
    if (ec) return util::err("创建记忆目录失败: " + memory.string());
    fs::create_directories(stat_dir, ec);
    if (ec) return util::err("创建统计目录失败: " + stat_dir.string());

    const fs::path memory_file = memory / "memory.md";
    struct stat st {};
    if (::stat(memory_file.c_str(), &st) != 0) {
        int fd = ::open(memory_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return util::err("创建主记忆文件失败: " + memory_file.string());
        ::close(fd);
    } else if (!S_ISREG(st.st_mode)) {
        return util::err("主记忆路径不是文件: " + memory_file.string());
    }

    const fs::path soul = work / "soul.md";
    if (::stat(soul.c_str(), &st) != 0) {
        if (auto w = atomic_write(soul, default_soul_text()); !w)
            return util::err("创建 soul.md 失败: " + soul.string());
    } else if (!S_ISREG(st.st_mode)) {
        return util::err("个性文件路径不是文件: " + soul.string());
    }
    return {};
}

}  // namespace config::settings
