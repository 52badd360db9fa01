// The data folder's open rule: below the folder no link is followed and only a regular file is
// opened; the folder itself may be reached through a link, and paths elsewhere open as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_env.hpp"
#include "util/open_below.hpp"
#include "util/read_file.hpp"

namespace {

namespace fs = std::filesystem;

TEST(OpenBelow, TheGuardedFolderIsTheDataFolder) {
    EXPECT_EQ(util::guarded_data_root(), testing_rig::vexalo_root());
}

TEST(OpenBelow, ReadsBelowTheDataFolderNeverFollowALink) {
    const fs::path data = testing_rig::vexalo_root();
    const fs::path target = testing_rig::home() / "target.txt";
    testing_rig::write_file(target, "TARGET");
    testing_rig::write_file(data / "real" / "plain.txt", "PLAIN");
    fs::create_symlink(target, data / "file-link.txt");
    fs::create_symlink(data / "real", data / "dir-link");
    fs::create_symlink(testing_rig::home(), data / "up-link");
    ASSERT_EQ(::mkfifo((data / "fifo").c_str(), 0600), 0);
    fs::create_directories(data / "folder");

    struct Case {
        fs::path path;
        std::string expected;  // the content, or the error's start
    };
    const std::vector<Case> cases = {
        {data / "real" / "plain.txt", "PLAIN"},
        {data / "file-link.txt", "已拒绝打开符号链接: "},
        {data / "dir-link" / "plain.txt", "已拒绝打开符号链接: "},
        {data / "up-link" / "target.txt", "已拒绝打开符号链接: "},
        {data / "real" / ".." / ".." / "target.txt", "已拒绝打开数据目录以外的路径: "},
        {data / "fifo", "不是普通文件，已拒绝打开: "},
        {data / "folder", "不是普通文件，已拒绝打开: "},
        {data / "missing.txt", "No such file or directory"},
        // Outside the data folder nothing changes: links are followed there.
        {testing_rig::home() / "outside-link.txt", "TARGET"},
    };
    fs::create_symlink(target, testing_rig::home() / "outside-link.txt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto r = util::read_file(c.path);
        if (r) {
            EXPECT_EQ(*r, c.expected);
        } else {
            EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
            if (c.expected.starts_with("已拒绝") || c.expected.starts_with("不是")) {
                EXPECT_EQ(r.kind(), util::ErrorKind::Refused);
            }
        }
    }
}

TEST(OpenBelow, TheDataFolderItselfMayBeALink) {
    const fs::path elsewhere = testing_rig::home() / "elsewhere";
    testing_rig::write_file(elsewhere / "store.toml", "x = 1");
    fs::create_symlink(elsewhere, testing_rig::vexalo_root());
    auto r = util::read_file(testing_rig::vexalo_root() / "store.toml");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "x = 1");
}

// An append or a write below the data folder through a dangling link neither creates nor changes
// the link's target.
TEST(OpenBelow, WritesThroughALinkCreateAndChangeNothing) {
    const fs::path data = testing_rig::vexalo_root();
    fs::create_directories(data);
    const fs::path existing = testing_rig::home() / "existing.txt";
    testing_rig::write_file(existing, "KEEP");
    const fs::path dangling = testing_rig::home() / "not-there.txt";
    fs::create_symlink(existing, data / "to-existing");
    fs::create_symlink(dangling, data / "to-nothing");
    for (const char* name : {"to-existing", "to-nothing"}) {
        SCOPED_TRACE(name);
        auto a = util::open_data_file(data / name, O_WRONLY | O_APPEND | O_CREAT, 0666);
        EXPECT_FALSE(a.ok());
        auto w = util::write_data_file(data / name, "CHANGED");
        EXPECT_FALSE(w.ok());
        EXPECT_TRUE(w.error().starts_with("已拒绝打开符号链接: ")) << w.error();
    }
    EXPECT_EQ(testing_rig::read_file(existing), "KEEP");
    EXPECT_FALSE(fs::exists(dangling));
    ASSERT_TRUE(util::write_data_file(data / "new.txt", "NEW").ok());
    EXPECT_EQ(testing_rig::read_file(data / "new.txt"), "NEW");
}

}  // namespace

// The one descriptor owner: it closes what it holds when it goes, when it is given another and when
// it is reset, and never what it released or what was moved out of it.
TEST(UniqueFd, ClosesExactlyWhatItHolds) {
    auto open_fd = [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); };
    auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    int a = open_fd(), b = open_fd();
    {
        util::UniqueFd held(a);
        held.reset(b);
        EXPECT_FALSE(is_open(a)) << "reset closes the one it held";
        EXPECT_TRUE(is_open(b));
        util::UniqueFd moved(std::move(held));
        EXPECT_FALSE(held);
        EXPECT_EQ(moved.get(), b);
        held = std::move(moved);
        EXPECT_EQ(held.get(), b);
        EXPECT_TRUE(is_open(b));
    }
    EXPECT_FALSE(is_open(b)) << "the owner closes it when it goes";
    int c = open_fd();
    {
        util::UniqueFd held(c);
        held.reset(c);
        EXPECT_TRUE(is_open(c)) << "given what it already holds, it keeps it";
        EXPECT_EQ(held.release(), c);
    }
    EXPECT_TRUE(is_open(c)) << "a released descriptor is the caller's";
    ::close(c);
}
