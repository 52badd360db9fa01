#include "character/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/open_below.hpp"

namespace character::file_ops {

namespace {
std::string system_message(int err) {
    return std::error_code(err, std::generic_category()).message();
}
}  // namespace

bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_regular(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

util::Status write_plain(const std::filesystem::path& path, std::string_view bytes) {
    // Below the data folder never through a link (a planted index.md must not carry the text away).
    auto opened = util::open_data_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!opened) return opened.take_error();
    int fd = opened->release();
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
    if (::close(fd) != 0) return util::err(system_message(errno));
    return {};
}

util::Status create_empty_if_missing(const std::filesystem::path& path) {
    if (path_exists(path)) return {};
    auto opened = util::open_data_file(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!opened) {
        // Another writer made it meanwhile; a link found in its place is left for the readers,
        // which refuse it.
        if (opened.error() == system_message(EEXIST) || opened.kind() == util::ErrorKind::Refused) return {};
        return opened.take_error();
    }
    return {};
}

}  // namespace character::file_ops
