// The whole-file reads: one open, a buffer sized from the file's length when it has one (a store
// file or a notes file is read in a single read call), then reads until the end. EINTR is retried.
// A file of the data folder is opened with no link followed below the folder (open_data_file).
#include "util/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/open_below.hpp"
#include "util/text.hpp"

namespace util {

namespace {

Error os_error(int e) {
    return err(std::error_code(e, std::generic_category()).message());
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    auto opened = VX_TRY(open_data_file(path, O_RDONLY));
    int fd = opened.release();
    std::string out;
    struct stat st{};
    // A regular file's size is a good first guess; a file that grows meanwhile is still read whole.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.resize(static_cast<std::size_t>(st.st_size) + 1);
    else
        out.resize(16384);
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) out.resize(out.size() * 2);
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return os_error(e);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(used);
    return out;
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto text = VX_TRY(read_file(path));
    if (!is_valid_utf8(text)) return err("stream did not contain valid UTF-8");
    return text;
}

}  // namespace util
