// Deleting, archiving (with forks on request), default sessions and forks, through the commands.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/settings.hpp"
#include "fixture.hpp"

using app::Json;
using session_test::SessionTest;
using testing_rig::call;
namespace fs = std::filesystem;

namespace {

// Seeds sessions that have a state.json and no log, enough for deleting and archiving, which work
// on whole folders.
class RemovalTest : public SessionTest {
  protected:
    // A null children value leaves the key out altogether. The fixed updated_at lets a test see
    // whether an operation moved it.
    void make(const std::string& id, const Json& children = nullptr) {
        Json s = {{"updated_at", "2025-01-01T00:00:00+00:00"}};
        if (!children.is_null()) s["child_session_ids"] = children;
        write(id, "state.json", s.dump());
    }
};

TEST_F(RemovalTest, RefusalsAndMissingSessions) {
    // No folder exists for this id, so the refusal comes from the id's form, ahead of any look at
    // the disk.
    EXPECT_EQ(call("delete_session_cmd", {{"sessionId", "default_abc"}}).error(),
              "删除会话失败: 默认会话不可删除");
    EXPECT_EQ(call("archive_session_cmd", {{"sessionId", "nope"}}).error(), "归档会话失败: 会话不存在: nope");
    EXPECT_EQ(call("delete_session_cmd", {{"sessionId", "nope"}}).error(), "删除会话失败: 会话不存在: nope");
    EXPECT_EQ(call("delete_session_cmd", {{"sessionId", "../x"}}).error(), "删除会话失败: 会话 ID 不合法");
    make("default");  // no underscore: an ordinary session
    EXPECT_TRUE(call("delete_session_cmd", {{"sessionId", "default"}}).ok());
    // A plain file stands where the session folder would be. Archiving calls the session missing,
    // while deleting goes on to the removal and reports that step as failed, so just the start of
    // its text is compared.
    testing_rig::write_file(sessions() / "plain", "x");
    EXPECT_EQ(call("archive_session_cmd", {{"sessionId", "plain"}}).error(),
              "归档会话失败: 会话不存在: plain");
    EXPECT_EQ(call("delete_session_cmd", {{"sessionId", "plain"}})
                  .error()
                  .rfind("删除会话失败: 删除会话目录失败 ", 0),
              0u);
}

TEST_F(RemovalTest, ArchiveNamesTakenFolderWithTime) {
    // The same id is archived three times: the first takes the plain name, and the later two must
    // each find a free one, even within the same second.
    make("s2");
    ASSERT_TRUE(call("archive_session_cmd", {{"sessionId", "s2"}}).ok());
    make("s2");
    ASSERT_TRUE(call("archive_session_cmd", {{"sessionId", "s2"}}).ok());
    make("s2");
    ASSERT_TRUE(call("archive_session_cmd", {{"sessionId", "s2"}}).ok());
    EXPECT_FALSE(fs::exists(dir("s2")));
    EXPECT_TRUE(fs::exists(sessions() / "archive" / "s2" / "state.json"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sessions() / "archive")) names.push_back(e.path().filename());
    // After sorting, "s2" comes first because it is the beginning of the longer names.
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[1].rfind("s2-archived-", 0), 0u);
    // The suffix is the time in seconds since the epoch, which has 10 digits.
    EXPECT_EQ(names[1].size(), std::string("s2-archived-").size() + 10);
    // Archived sessions leave the list at once and are not found by a rescan either.
    EXPECT_TRUE(session::ensure_session_list_cache()->empty());
}

TEST_F(RemovalTest, CascadeRemovesTheSubtreeAndSurvivesCycles) {
    make("s3", {"a", "b"});
    make("a");
    // "bad/id" breaks the id rule, so the walk passes over it and still goes on to c.
    make("b", {"c", "bad/id"});
    make("c", {"s3"});  // a hand-made cycle
    make("other");
    // Parents come before their children. The session itself is not in its own list although c
    // names it as a child, and the walk ends because an id already met is not followed again.
    EXPECT_EQ(session::collect_descendant_session_ids("s3"), (std::vector<std::string>{"a", "b", "c"}));
    auto r = call("delete_session_cmd", {{"sessionId", "s3"}, {"cascade", true}});
    ASSERT_TRUE(r.ok()) << r.body;
    for (const char* id : {"s3", "a", "b", "c"}) EXPECT_FALSE(fs::exists(dir(id))) << id;
    EXPECT_TRUE(fs::exists(dir("other")));
}

TEST_F(RemovalTest, CascadeOnDefaultSessionRefusesBeforeRemovingAnything) {
    make("default_x", {"f1", "f2"});
    make("f1");
    make("f2");
    EXPECT_EQ(call("delete_session_cmd", {{"sessionId", "default_x"}, {"cascade", true}}).error(),
              "删除会话失败: 默认会话不可删除");
    EXPECT_EQ(call("archive_session_cmd", {{"sessionId", "default_x"}, {"cascade", true}}).error(),
              "归档会话失败: 默认会话不可归档");
    // The default session must be refused before the walk starts removing; forks deleted first
    // could not be brought back.
    EXPECT_TRUE(fs::exists(dir("f1")));
    EXPECT_TRUE(fs::exists(dir("f2")));
    // Without cascade a fork goes alone and the parent keeps listing it.
    ASSERT_TRUE(call("delete_session_cmd", {{"sessionId", "f1"}}).ok());
    // The parent's list may thus hold ids whose folders are gone, and code that follows it has to
    // cope with that.
    EXPECT_EQ(state("default_x")["child_session_ids"], Json::array({"f1", "f2"}));
}

TEST_F(RemovalTest, DefaultSessionIsMadeOnceAndPinned) {
    auto r = call("get_default_session_cmd", {{"characterId", "vexalo"}});
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(r.data()["id"], "default_vexalo");
    EXPECT_EQ(r.data()["pinned"], true);
    EXPECT_EQ(r.data()["created_at"], r.data()["updated_at"]);
    EXPECT_EQ(r.data()["title"], "🐱 维萨洛");
    // A character that is not known still gets a session, with its id in the fallback title.
    EXPECT_EQ(call("get_default_session_cmd", {{"characterId", "ghost"}}).data()["title"], "默认会话 (ghost)");
    auto before = fs::last_write_time(dir("default_vexalo") / "state.json");
    // With the caches empty the second call has to find the session on disk; the unchanged file
    // time shows that it did not write the record again.
    session::clear_all_caches();
    ASSERT_EQ(call("get_default_session_cmd", {{"characterId", "vexalo"}}).data()["id"], "default_vexalo");
    EXPECT_EQ(fs::last_write_time(dir("default_vexalo") / "state.json"), before);
    EXPECT_EQ(call("get_default_session_cmd", {{"characterId", "a.b"}}).error(),
              "获取默认会话失败: 无效的默认会话 ID: default_a.b");
    // "default_" adds 8 characters to the 121, giving 129, one over the longest id allowed.
    EXPECT_FALSE(call("get_default_session_cmd", {{"characterId", std::string(121, 'c')}}).ok());
}

// Gives each test a parent "p" whose log and compression record are laid out so that forks can
// fall before, at and after the compressed part.
class ForkTest : public RemovalTest {
  protected:
    void SetUp() override {
        RemovalTest::SetUp();
        // Longer than the 40 characters a fork's title keeps, so the cut shows.
        std::string title(50, 'T');
        write("p", "state.json",
              Json({{"title", title},
                    {"character_id", "c1"},
                    {"project_path", "/tmp/p"},
                    {"source", "feishu"},
                    {"context_compression",
                     {{"summary", "s"}, {"compressed_up_to_message_index", 10}, {"compressed_at", "t"}}}})
                  .dump());
        std::string log;
        // Twelve messages with the contents "0" to "11", each followed by a blank line that a
        // fork's copy must not carry over.
        for (int i = 0; i < 12; ++i)
            log += Json({{"role", "user"}, {"content", std::to_string(i)}}).dump() + "\n\n";
        write("p", "messages.jsonl", log);
    }
};

TEST_F(ForkTest, ForkCopiesLinksAndAnswersTheRow) {
    // The index is the number of messages kept: a fork at 1 holds message "0" and nothing after
    // it.
    auto r = call("fork_session", {{"sessionId", "p"}, {"forkAtMessageIndex", 1}});
    ASSERT_TRUE(r.ok()) << r.body;
    const Json& row = r.data();
    std::string id = row["id"];
    EXPECT_EQ(row["title"], "分叉: " + std::string(40, 'T') + "...");
    EXPECT_EQ(row["parent_session_id"], "p");
    EXPECT_EQ(row["fork_at_message_index"], 1);
    EXPECT_EQ(row["message_count"], 1);
    EXPECT_EQ(row["character_id"], "c1");
    // The parent's source "feishu" is not passed on, while its character is.
    EXPECT_TRUE(row["source"].is_null());
    EXPECT_FALSE(row.contains("child_session_ids"));
    // Messages are parsed and written anew, not copied as bytes: the missing timestamp becomes
    // null and the blank line is gone.
    EXPECT_EQ(read(id, "messages.jsonl"), "{\"role\":\"user\",\"content\":\"0\",\"timestamp\":null}\n");
    EXPECT_TRUE(state(id)["context_compression"].is_null());  // compressed up to 10, fork at 1
    EXPECT_EQ(state("p")["child_session_ids"].back(), id);
    EXPECT_EQ(state("p")["updated_at"], state(id)["created_at"]);

    // Eleven messages reach past the ten that the summary covers, so the summary is kept. At
    // exactly 10, tried below, it is dropped: the fork must lie beyond the compressed index.
    auto second = call("fork_session", {{"sessionId", "p"}, {"forkAtMessageIndex", 11}});
    ASSERT_TRUE(second.ok());
    std::string id2 = second.data()["id"];
    EXPECT_EQ(state(id2)["context_compression"]["compressed_up_to_message_index"], 10);
    // Later forks are added at the end, so the list is in the order of forking.
    EXPECT_EQ(state("p")["child_session_ids"], Json::array({id, id2}));
    EXPECT_TRUE(state(call("fork_session", {{"sessionId", "p"}, {"forkAtMessageIndex", 10}})
                          .data()["id"])["context_compression"]
                    .is_null());
}

TEST_F(ForkTest, ErrorsInOrder) {
    make("nolog");
    write("junk", "messages.jsonl", "not json\n[1]\n");
    auto err = [](const std::string& id, std::uint32_t n) {
        return call("fork_session", {{"sessionId", id}, {"forkAtMessageIndex", n}}).error();
    };
    // Index 0 is wrong here as well, but the missing log is reported first.
    EXPECT_EQ(err("nolog", 0), "父会话没有消息记录");
    EXPECT_EQ(err("p", 0), "分叉位置不能为 0");
    // Neither line of this log is a message object, so there are 0 messages and even index 1 is
    // out of range.
    EXPECT_EQ(err("junk", 1), "分叉位置超出消息范围");
    EXPECT_EQ(err("a.b", 1), "父会话 ID 不合法");
    EXPECT_EQ(err("x", 1), "父会话不存在: x");
}

// A fork that fails after its folder was made takes the folder away again.
TEST_F(ForkTest, FailedForkLeavesNoHalfMadeSession) {
    session::ensure_session_list_cache();
    // The bad title goes into the shared list alone, and the file on disk stays sound. The fork
    // fails on it, so it takes its parent from the list.
    auto parent = session::get_session("p");
    parent->title = std::string("bad \xFF title");  // cannot be written as JSON
    session::upsert_session_list_cache(*parent);
    auto r = session::fork_session("p", 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("序列化会话状态失败 ", 0), 0u) << r.error();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sessions())) names.push_back(e.path().filename());
    // The parent's folder is all that is left; a half-made one under any name would show up here.
    EXPECT_EQ(names, std::vector<std::string>{"p"});
    EXPECT_EQ(session::ensure_session_list_cache()->size(), 1u);
}

// A fork killed at any step of writing its record leaves no session in the list and no folder under
// a session's name; the parent is as it was, and the next fork works.
TEST_F(ForkTest, KilledForkLeavesNoSessionBehind) {
    using config::settings::DiskStep;
    const std::string parent_before = read("p", "state.json");
    // Both steps come before the new record stands under its final name.
    for (DiskStep kill_at : {DiskStep::SyncFile, DiskStep::Rename}) {
        SCOPED_TRACE(static_cast<int>(kill_at));
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Set in the child process alone, so the hook does not affect the saves of the test
            // itself. SIGKILL cannot be caught, so no clean-up code gets to run, as in a real
            // crash.
            config::settings::set_disk_step_hook_for_tests([kill_at](DiskStep step, const fs::path&) -> util::Status {
                if (step == kill_at) ::raise(SIGKILL);
                return {};
            });
            (void)session::fork_session("p", 3);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child that ended by itself passed the step without stopping, and the checks below
        // would then prove nothing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the fork never reached the step";
        // The list has to be built from what the killed child left on disk, not from memory.
        session::clear_all_caches();
        auto listed = call("list_sessions");
        ASSERT_TRUE(listed.ok()) << listed.body;
        ASSERT_EQ(listed.data().size(), 1u) << listed.data().dump();
        EXPECT_EQ(listed.data()[0]["id"], "p");
        for (const auto& e : fs::directory_iterator(sessions())) {
            const std::string name = e.path().filename().string();
            // A leftover folder is tolerated if its name breaks the id rule, since it then cannot
            // be taken for a session.
            EXPECT_TRUE(name == "p" || !session::is_valid_session_id(name)) << name;
        }
        EXPECT_EQ(read("p", "state.json"), parent_before);
    }
    auto r = call("fork_session", {{"sessionId", "p"}, {"forkAtMessageIndex", 3}});
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(call("list_sessions").data().size(), 2u);
    // Just the new fork is linked; the killed ones never got into the parent's list.
    EXPECT_EQ(state("p")["child_session_ids"], Json::array({r.data()["id"]}));
}

TEST_F(RemovalTest, CompressionRecordReplacesWhole) {
    EXPECT_EQ(session::update_context_compression("nope", {}).error(), "会话未找到: nope");
    make("s");
    session::ContextCompression c{"sum", 3, "2025-01-01T00:00:00+00:00", 5, std::nullopt};
    ASSERT_TRUE(session::update_context_compression("s", c).ok());
    Json s = state("s");
    // Recording a compression does not move updated_at to the present, so the session keeps its
    // place in the list.
    EXPECT_EQ(s["updated_at"], "2025-01-01T00:00:00+00:00");
    // The whole object is compared: a token count without a value is written as null, not left
    // out.
    EXPECT_EQ(s["context_compression"], Json::parse(R"({"summary":"sum","compressed_up_to_message_index":3,)"
                                                    R"("compressed_at":"2025-01-01T00:00:00+00:00",)"
                                                    R"("total_compressed_prompt_tokens":5,)"
                                                    R"("total_compressed_completion_tokens":null})"));
}

}  // namespace
