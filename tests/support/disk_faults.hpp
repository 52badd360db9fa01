#pragma once
// Disk faults on real files: a file size limit that makes writes fail as a full disk does, for as
// long as the object lives (RLIMIT_FSIZE for the whole process, SIGXFSZ ignored so that a write past
// the limit fails with EFBIG instead of ending the process).
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace testing_rig {

class FileSizeLimit {
  public:
    explicit FileSizeLimit(std::uint64_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = saved_;
        limited.rlim_cur = static_cast<rlim_t>(bytes);
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    struct rlimit saved_ {};
    sighandler_t old_handler_ = SIG_DFL;
};

}  // namespace testing_rig
