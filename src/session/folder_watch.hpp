#pragma once
// An inotify watch of sessions/ and of each session folder in it: which folders had an event since
// the events were last read, so that a look at the list can skip the folders that had none. The
// watcher says so when its events stop telling every change (the queue overflowed, sessions/ went
// or was moved, a read failed); then only a look at every folder tells.
#include <cstddef>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "util/unique_fd.hpp"

namespace session {

class FolderWatch {
public:
    // Watches `root` anew, with no folder watched yet (what was watched before is let go). False
    // when that is not possible: inotify is unavailable, `root` is no folder of its own (a symbolic
    // link may be swapped for another target), or the user's inotify limits left no room; the last
    // makes `given_up` true for the rest of the process, so the limits are not hit at every scan.
    bool start(const std::filesystem::path& root);
    // Lets every watch and the descriptor go.
    void close();
    // Whether the events tell every change in `root` since the watches were put in place.
    bool follows(const std::filesystem::path& root) const { return fd_ && !lost_ && root_ == root; }
    bool given_up() const { return given_up_; }

    // Watches the folder `name` of the root. To be called before the folder's files are looked at,
    // so that any change after that look leaves an event. False when the watcher had to stop (it is
    // closed then); true also when the folder could not be watched (gone, or not readable): it has
    // no watch of its own then.
    bool watch_folder(const std::string& name);
    // Lets the watch of the folder `name` go: it is looked at every time from then on.
    void unwatch(const std::string& name);
    // Whether `name` has a watch of its own, whose events name it.
    bool watches(const std::string& name) const { return wd_of_.count(name) != 0; }

    // Reads every queued event. False when the events no longer tell every change: the caller looks
    // at every folder and starts again.
    bool drain();
    // The folders an event named since the last call.
    std::unordered_set<std::string> take_changed();

    // The watches in place, sessions/ itself included.
    std::size_t watch_count() const { return fd_ ? name_of_.size() + 1 : 0; }

private:
    void give_up(int err);

    util::UniqueFd fd_;
    std::filesystem::path root_;
    int root_wd_ = -1;
    std::unordered_map<int, std::string> name_of_;
    std::unordered_map<std::string, int> wd_of_;
    std::unordered_set<std::string> changed_;
    bool lost_ = true;
    bool given_up_ = false;
};

}  // namespace session
