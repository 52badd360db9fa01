/*
 * Takes the in-process mutex first and the file lock second, so threads queue on the mutex and
 * other processes on flock; the mutex is released last, after the destructor body.
 */
#include "remote_chat/file_lock.hpp"
#include "util/private_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace remote_chat {

FileLock::FileLock(std::mutex& in_process, const std::filesystem::path& lock_file) : lock_(in_process) {
    std::error_code ec;
    util::create_private_directories(lock_file.parent_path(), ec);
    fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

FileLock::~FileLock() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

}  // namespace remote_chat
