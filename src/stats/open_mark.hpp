#pragma once
// Marks of open statistics connections, so that an opening can tell whether some earlier process
// ended with the file open (killed, crashed, power lost) and only then pays for a full read of the
// file. Each opening puts one file in a folder beside the database and holds an advisory lock on it
// (an open-file-description lock) for as long as its connection is open; the kernel drops the lock
// however the owner ends, so a mark that nobody holds was left by an unclean end. The window and
// vexalo-ipc share one HOME: a mark held by a live process is not an unclean end.
#include <filesystem>
#include <optional>
#include <vector>

namespace stats::internal {

// This process's mark; removing the file and dropping the lock is the clean close.
class OpenMark {
public:
    // Creates and locks a new mark in `dir`; none when that cannot be done here.
    static std::optional<OpenMark> create(const std::filesystem::path& dir);
    OpenMark(OpenMark&& other) noexcept;
    OpenMark& operator=(OpenMark&&) = delete;
    OpenMark(const OpenMark&) = delete;
    ~OpenMark();

private:
    OpenMark(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

// The marks in `dir` whose owner is gone. A mark that cannot be read counts as left behind.
std::vector<std::filesystem::path> left_marks(const std::filesystem::path& dir);

// Removes those of `marks` that nobody has taken since they were found.
void clear_left_marks(const std::vector<std::filesystem::path>& marks);

}  // namespace stats::internal
