// The shared session list through the list command: a rescan that finds every folder as it was keeps
// the list, a change made by another process on the same HOME shows once the list's lifetime is over,
// and past half its lifetime the list is answered at once while one rescan runs behind it.
#include <algorithm>
#include <atomic>
#include <chrono>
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

}  // namespace
