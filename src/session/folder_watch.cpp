// The inotify watch of sessions/ and its session folders.
#include "session/folder_watch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "logging/logging.hpp"

namespace session {

namespace {

// A folder coming, going, being renamed or having its mode changed.
constexpr std::uint32_t kRootEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// Any file of a folder made, written, removed, renamed or given other times or modes.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                        IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool out_of_room(int err) {
    return err == ENOSPC || err == ENOMEM || err == EMFILE || err == ENFILE;
}

}  // namespace

void FolderWatch::close() {
    fd_.reset();
    root_.clear();
    root_wd_ = -1;
    name_of_.clear();
    wd_of_.clear();
    changed_.clear();
    lost_ = true;
}

void FolderWatch::give_up(int err) {
    close();
    given_up_ = true;
    logging::warn("vexalo_work_lib::session::records",
                  "无法监视会话目录，会话列表过期后将逐个检查会话文件夹: " +
                      std::error_code(err, std::generic_category()).message());
}

bool FolderWatch::start(const std::filesystem::path& root) {
    close();
    if (given_up_) return false;
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_) {
        const int err = errno;
        if (out_of_room(err)) {
            give_up(err);
        } else {
            close();
        }
        return false;
    }
    root_wd_ = ::inotify_add_watch(fd_.get(), root.c_str(), kRootEvents);
    if (root_wd_ < 0) {
        const int err = errno;
        if (out_of_room(err)) {
            give_up(err);
        } else {
            close();
        }
        return false;
    }
    root_ = root;
    lost_ = false;
    return true;
}

bool FolderWatch::watch_folder(const std::string& name) {
    if (!fd_) return false;
    const std::filesystem::path dir = root_ / name;
    const int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), kFolderEvents);
    if (wd < 0) {
        const int err = errno;
        if (out_of_room(err)) {
            give_up(err);
            return false;
        }
        // Gone (the root's own event names it) or not ours to watch (no right to read it): without
        // a watch of its own the folder is looked at every time.
        unwatch(name);
        return true;
    }
    // Another name of the same folder (a link to it in sessions/) shares its watch, whose events name
    // only the last one: the earlier name has no watch of its own then, so it is looked at every time.
    if (auto old = name_of_.find(wd); old != name_of_.end() && old->second != name) wd_of_.erase(old->second);
    if (auto old = wd_of_.find(name); old != wd_of_.end() && old->second != wd) {
        // The folder was replaced under the same name: the old one's watch is no longer ours.
        ::inotify_rm_watch(fd_.get(), old->second);
        name_of_.erase(old->second);
    }
    name_of_[wd] = name;
    wd_of_[name] = wd;
    return true;
}

void FolderWatch::unwatch(const std::string& name) {
    auto it = wd_of_.find(name);
    if (it == wd_of_.end()) return;
    ::inotify_rm_watch(fd_.get(), it->second);
    name_of_.erase(it->second);
    wd_of_.erase(it);
}

bool FolderWatch::drain() {
    if (!fd_ || lost_) return false;
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            lost_ = true;
            break;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                lost_ = true;
                continue;
            }
            const std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
            if (ev->wd == root_wd_) {
                if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
                    lost_ = true;
                    continue;
                }
                if (name.empty()) continue;
                changed_.insert(name);
                // A folder removed loses its watch by itself; one moved away (archived) keeps it
                // under a name that is not ours, so it is let go here.
                if (ev->mask & (IN_MOVED_FROM | IN_DELETE)) {
                    if (auto it = wd_of_.find(name); it != wd_of_.end()) {
                        if (ev->mask & IN_MOVED_FROM) ::inotify_rm_watch(fd_.get(), it->second);
                        name_of_.erase(it->second);
                        wd_of_.erase(it);
                    }
                }
                continue;
            }
            auto it = name_of_.find(ev->wd);
            if (it == name_of_.end()) continue;
            changed_.insert(it->second);
            if (ev->mask & IN_IGNORED) {
                if (auto by_name = wd_of_.find(it->second); by_name != wd_of_.end() && by_name->second == ev->wd)
                    wd_of_.erase(by_name);
                name_of_.erase(it);
            }
        }
    }
    return !lost_;
}

std::unordered_set<std::string> FolderWatch::take_changed() {
    std::unordered_set<std::string> out = std::move(changed_);
    changed_.clear();
    return out;
}

}  // namespace session
