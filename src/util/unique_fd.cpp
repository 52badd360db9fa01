/*
 * Closes the held descriptor on destruction, move assignment or reset, except when reset is given
 * the same number.
 */
#include "util/unique_fd.hpp"

#include <unistd.h>

namespace util {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

UniqueFd::~UniqueFd() {
    reset();
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

}  // namespace util
