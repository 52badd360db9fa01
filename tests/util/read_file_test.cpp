// The whole-file reads: exact bytes whatever the size or the kind of file, the system's reason on
// failure, and the UTF-8 check of the text form.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "support/test_env.hpp"
#include "util/read_file.hpp"

namespace fs = std::filesystem;
using testing_rig::home;
using testing_rig::write_file;

namespace {

// The pattern starts 0, 131, 11 and repeats only after 251 bytes, so a block of a power-of-two
// size that is lost or put in the wrong place changes the content. It includes NUL and bytes above
// 0x7F.
std::string bytes_of_size(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 131 % 251);
    return out;
}

TEST(ReadFile, GivesEveryByteOfFilesOfAnySize) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16384}, std::size_t{200001}}) {
        const fs::path path = home() / ("f" + std::to_string(size));
        const std::string content = bytes_of_size(size);
        write_file(path, content);
        auto read = util::read_file(path);
        ASSERT_TRUE(read.ok()) << size << ": " << read.error();
        EXPECT_EQ(*read, content) << size;
    }
}

TEST(ReadFile, ReadsAStreamWhoseSizeIsNotKnownAhead) {
    // A pipe has no size: the buffer has to grow past its first guess.
    const fs::path fifo = home() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string content = bytes_of_size(70000);
    // Opening a FIFO for writing waits until a reader opens it, so the writer needs its own
    // thread.
    std::thread writer([&] {
        int fd = ::open(fifo.c_str(), O_WRONLY);
        for (std::size_t done = 0; fd >= 0 && done < content.size();) {
            // A write to a pipe may take fewer bytes than offered, so the loop goes on from what
            // was accepted.
            ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // Closing the only write end is what gives the reader its end of file.
        if (fd >= 0) ::close(fd);
    });
    auto read = util::read_file(fifo);
    // Joined before the ASSERT, which may return: destroying a thread that is still joinable ends
    // the process.
    writer.join();
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, content);
}

TEST(ReadFile, FailuresGiveTheSystemsReason) {
    auto missing = util::read_file(home() / "absent.txt");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");
    auto folder = util::read_file(home());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "Is a directory");
}

TEST(ReadFile, TextFormRefusesContentThatIsNotUtf8) {
    write_file(home() / "ok.txt", "维萨洛\n");
    // The byte 0xFF occurs in no valid UTF-8 text.
    write_file(home() / "bad.txt", "ab\xff");
    EXPECT_EQ(util::read_utf8_file(home() / "ok.txt").value_or("?"), "维萨洛\n");
    auto bad = util::read_utf8_file(home() / "bad.txt");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");
    // A file that can't be opened keeps the system's reason in the text form too, not the UTF-8
    // message.
    EXPECT_EQ(util::read_utf8_file(home() / "absent.txt").error(), "No such file or directory");
}

}  // namespace
