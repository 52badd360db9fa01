#pragma once
// A process-wide mutex plus an advisory lock on a file beside a relay file, held together for one
// load–change–save (the window and vexalo-ipc share one HOME). The lock file is created on demand.
#include <filesystem>
#include <mutex>

namespace remote_chat {

class FileLock {
  public:
    FileLock(std::mutex& in_process, const std::filesystem::path& lock_file);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    std::unique_lock<std::mutex> lock_;
    int fd_ = -1;
};

}  // namespace remote_chat
