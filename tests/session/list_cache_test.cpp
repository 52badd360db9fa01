// The shared session list through the list command: a rescan that finds every folder as it was keeps
// the list, a change made by another process on the same HOME shows once the list's lifetime is over,
// and past half its lifetime the list is answered at once while one rescan runs behind it. With the
// folders watched, as in the window, every kind of change made behind the list still shows.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "fixture.hpp"

using app::Json;
using session_test::SessionTest;
using testing_rig::call;

namespace {

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// One command in a vexalo-ipc process of its own, on the test's HOME.
testing_rig::ProcessResult other_process(const std::string& name, const Json& args) {
    return testing_rig::run_process("HOME=" + quoted(testing_rig::home().string()) + " " +
                                    quoted((testing_rig::bin_dir() / "vexalo-ipc").string()) + " " + name + " " +
                                    quoted(args.dump()));
}

std::vector<std::string> listed_titles() {
    auto r = call("list_sessions");
    EXPECT_TRUE(r.ok()) << r.body;
    std::vector<std::string> out;
    for (const auto& row : r.data()) out.push_back(row["id"].get<std::string>() + " " + row["title"].dump());
    return out;
}

class ListCacheTest : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        for (const char* id : {"s1", "s2", "s3"})
            write(id, "state.json",
                  std::string(R"({"title":"t-)") + id + R"(","updated_at":"2025-01-0)" + (id + 1) +
                      R"(T00:00:00+00:00"})");
        // Files changed within the last second are read again at every scan; let these settle.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    void TearDown() override {
        session::set_session_list_listener(nullptr);
        SessionTest::TearDown();
    }
};

TEST_F(ListCacheTest, UnchangedRescanKeepsTheListAndAnotherProcessesChangeShows) {
    ASSERT_EQ(listed_titles(), (std::vector<std::string>{"s3 \"t-s3\"", "s2 \"t-s2\"", "s1 \"t-s1\""}));
    const session::SessionList first = session::ensure_session_list_cache();

    session::expire_session_list_cache();
    EXPECT_EQ(listed_titles().size(), 3u);
    // Nothing changed on the disk: the rescan kept the very list it had.
    EXPECT_EQ(session::ensure_session_list_cache().get(), first.get());

    // Another process renames one session and makes one; this one's list shows both once its
    // lifetime is over, and the unchanged folders come from the kept list.
    auto renamed = other_process("rename_session_cmd", {{"sessionId", "s1"}, {"title", "改名"}});
    ASSERT_EQ(renamed.status, 0) << renamed.err;
    auto made = other_process("get_default_session_cmd", {{"characterId", "c4"}});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    EXPECT_EQ(listed_titles().size(), 3u);  // still within the lifetime
    session::expire_session_list_cache();
    auto rows = listed_titles();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_NE(std::find(rows.begin(), rows.end(), "s1 \"改名\""), rows.end());
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const std::string& r) { return r.starts_with("default_c4 "); }), 1);
    EXPECT_NE(session::ensure_session_list_cache().get(), first.get());
}

TEST_F(ListCacheTest, PastHalfItsLifetimeTheOldListAnswersWhileOneRescanRuns) {
    ASSERT_EQ(listed_titles().size(), 3u);
    std::atomic<int> told{0};
    session::set_session_list_listener([&] { ++told; });

    write("s9", "state.json", R"({"title":"behind","updated_at":"2026-01-01T00:00:00+00:00"})");
    session::age_session_list_cache();
    // The answer comes at once from the old list, and starts the one rescan; the calls made while it
    // runs start none of their own.
    EXPECT_EQ(session::ensure_session_list_cache()->size(), 3u);
    for (int i = 0; i < 20; ++i) (void)session::ensure_session_list_cache();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (told.load() == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(told.load(), 1) << "the rescan that found the new folder tells the window once";
    EXPECT_EQ(listed_titles()[0], "s9 \"behind\"");
    // A later answer within the lifetime starts no further rescan.
    for (int i = 0; i < 5; ++i) (void)session::ensure_session_list_cache();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(told.load(), 1);

    // Saves and removals in this process tell the window too.
    ASSERT_TRUE(call("rename_session_cmd", {{"sessionId", "s2"}, {"title", "新名"}}).ok());
    EXPECT_EQ(told.load(), 2);
    ASSERT_TRUE(call("delete_session_cmd", {{"sessionId", "s3"}, {"cascade", false}}).ok());
    EXPECT_GE(told.load(), 3);
    EXPECT_EQ(listed_titles().size(), 3u);
}

// This process's inotify descriptors, each with the number of watches it holds.
std::vector<int> inotify_watches() {
    namespace fs = std::filesystem;
    std::vector<int> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(e.path(), link_ec).string() != "anon_inode:inotify") continue;
        std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
        int watches = 0;
        for (std::string line; std::getline(info, line);) watches += line.starts_with("inotify wd:");
        out.push_back(watches);
    }
    return out;
}

// The folders of sessions/ a watch is expected on, sessions/ itself counted.
int folders_plus_root() {
    int n = 1;
    for (const auto& e : std::filesystem::directory_iterator(testing_rig::vexalo_root() / "work" / "sessions"))
        n += e.is_directory() && session::is_valid_session_id(e.path().filename().string());
    return n;
}

// The window watches the folders, so that a list past its lifetime looks again only at those an event
// named. Each change below is made behind the list (by hand or by another process) and must show
// at the next look past the lifetime; one that changes nothing keeps the very list. The watches
// follow the folders: one descriptor, one watch per folder, none left for a folder gone or moved
// away, and none at all without a listener (a one-shot command, vexalo-ipc --stdio).
TEST_F(ListCacheTest, WatchedFoldersShowEveryChangeMadeBehindTheList) {
    namespace fs = std::filesystem;
    auto shown = [] {
        session::expire_session_list_cache();
        return listed_titles();
    };
    auto has = [](const std::vector<std::string>& rows, const std::string& row) {
        return std::find(rows.begin(), rows.end(), row) != rows.end();
    };
    // Waits for the scan behind an answer that sets the watches up.
    auto watched = [] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (inotify_watches() != std::vector<int>{folders_plus_root()} && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return inotify_watches();
    };

    for (int i = 0; i < 3; ++i) EXPECT_EQ(shown().size(), 3u);
    EXPECT_TRUE(inotify_watches().empty()) << "no listener, no watch";

    session::set_session_list_listener([] {});
    EXPECT_EQ(shown().size(), 3u);
    ASSERT_EQ(watched(), std::vector<int>{4});
    const session::SessionList kept = session::ensure_session_list_cache();
    EXPECT_EQ(shown().size(), 3u);
    EXPECT_EQ(session::ensure_session_list_cache().get(), kept.get()) << "nothing changed: the list is kept";

    const fs::path outside = testing_rig::vexalo_root() / "outside.json";
    struct Case {
        const char* what;
        std::function<void()> change;
        std::function<bool(const std::vector<std::string>&)> seen;
    };
    const std::vector<Case> cases = {
        {"another process renames a session",
         [] { ASSERT_EQ(other_process("rename_session_cmd", {{"sessionId", "s1"}, {"title", "改名"}}).status, 0); },
         [&](const auto& rows) { return has(rows, "s1 \"改名\""); }},
        {"a folder made by hand",
         [] { write("later", "state.json", R"({"title":"手工","updated_at":"2030-01-01T00:00:00+00:00"})"); },
         [&](const auto& rows) { return !rows.empty() && rows[0] == "later \"手工\""; }},
        {"a record rewritten in place",
         [] {
             std::ofstream(dir("s2") / "state.json", std::ios::trunc)
                 << R"({"title":"就地","updated_at":"2025-01-03T00:00:00+00:00"})";
         },
         [&](const auto& rows) { return has(rows, "s2 \"就地\""); }},
        {"a folder moved to another name, then changed there",
         [] {
             fs::rename(dir("s3"), dir("s7"));
             session::expire_session_list_cache();
             (void)listed_titles();
             write("s7", "state.json", R"({"title":"moved","updated_at":"2025-01-05T00:00:00+00:00"})");
         },
         [&](const auto& rows) { return has(rows, "s7 \"moved\"") && !has(rows, "s3 \"t-s3\""); }},
        {"a folder removed by hand",
         [] { fs::remove_all(dir("later")); },
         [&](const auto& rows) { return rows.size() == 3u && !has(rows, "later \"手工\""); }},
        {"another process archives a session",
         [] { ASSERT_EQ(other_process("archive_session_cmd", {{"sessionId", "s7"}}).status, 0); },
         [&](const auto& rows) { return rows.size() == 2u && !has(rows, "s7 \"moved\""); }},
        {"a record saved with a second name elsewhere",
         [&] {
             fs::remove(outside);
             testing_rig::write_file(outside, R"({"title":"两名","updated_at":"2025-01-02T00:00:00+00:00"})");
             fs::create_hard_link(outside, dir("s1") / "state.json.tmp");
             fs::rename(dir("s1") / "state.json.tmp", dir("s1") / "state.json");
         },
         [&](const auto& rows) { return has(rows, "s1 \"两名\""); }},
        {"the record rewritten through its other name",
         [&] {
             std::ofstream(outside, std::ios::trunc) << R"({"title":"别名","updated_at":"2025-01-02T00:00:00+00:00"})";
         },
         [&](const auto& rows) { return has(rows, "s1 \"别名\""); }},
        {"more events than the queue holds, then a change",
         [] {
             // Writes to two files in turn are not merged into one event each: the queue overflows.
             const int fd_a = ::open((dir("s2") / "a.txt").c_str(), O_WRONLY | O_CREAT, 0600);
             const int fd_b = ::open((dir("s2") / "b.txt").c_str(), O_WRONLY | O_CREAT, 0600);
             for (int i = 0; i < 20000; ++i) ASSERT_EQ(::write(i % 2 ? fd_a : fd_b, "x", 1), 1);
             ::close(fd_a);
             ::close(fd_b);
             write("s1", "state.json", R"({"title":"溢出后","updated_at":"2025-01-02T00:00:00+00:00"})");
         },
         [&](const auto& rows) { return has(rows, "s1 \"溢出后\""); }},
        {"sessions/ removed and made again",
         [] {
             fs::remove_all(sessions());
             write("fresh", "state.json", R"({"title":"重建","updated_at":"2025-01-01T00:00:00+00:00"})");
         },
         [&](const auto& rows) { return rows == std::vector<std::string>{"fresh \"重建\""}; }},
        {"a change in the made-again folder",
         [] { write("fresh", "state.json", R"({"title":"再改","updated_at":"2025-01-01T00:00:00+00:00"})"); },
         [&](const auto& rows) { return rows == std::vector<std::string>{"fresh \"再改\""}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_TRUE(c.seen(shown())) << testing::PrintToString(listed_titles());
        // Settled again, so that what the next case shows comes from its change, not from a folder
        // read too soon after this one.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        EXPECT_LE(inotify_watches().size(), 1u);
    }
    // One descriptor, watching sessions/ and the one folder left.
    EXPECT_EQ(watched(), std::vector<int>{2});
    session::set_session_list_listener(nullptr);
    EXPECT_TRUE(inotify_watches().empty());
}

}  // namespace
