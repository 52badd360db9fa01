// What an agent turn leaves on the disk, and when: the running task while the turn runs, seen by
// another process; every record of a finished turn flushed, renamed and its folder flushed before
// the page hears that the turn is done; a failed step of that told to the caller with each record
// left whole; a process killed at any point of a turn leaving whole records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "config/settings.hpp"
#include "config/stores.hpp"
#include "fakes/provider_fake.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"
#include "tool_turn_rig.hpp"

extern char** environ;

namespace fs = std::filesystem;
using config::settings::DiskStep;
using testing_rig::call;
using testing_rig::CallResult;
using testing_rig::RecordingSink;

// Named: the files of this folder are compiled together, and the others have helpers of these names.
namespace turn_records {

fs::path session_dir(const std::string& id) {
    return testing_rig::vexalo_root() / "work" / "sessions" / id;
}

app::Json read_json(const fs::path& path) {
    return app::Json::parse(testing_rig::read_file(path), nullptr, false);
}

fakes::Response todo_round(const std::string& id) {
    app::Json todos{{"todos", {{{"id", "1"}, {"content", "写代码"}, {"status", "in_progress"}}}}};
    return fakes::sse_split(fakes::openai_sse::tool_fragment(0, id, "write_todos", todos.dump()) +
                            fakes::openai_sse::kDone);
}

fakes::Response text_round(const std::string& text) {
    return fakes::sse_split(fakes::openai_sse::text(text) + fakes::openai_sse::kDone);
}

// One step of a file replacement as the disk-step hook saw it, with the number of events the page
// had received by then.
struct SeenStep {
    DiskStep step;
    fs::path path;
    std::size_t events_before = 0;
};

// Records the disk steps of every replacement while it lives; `fail` picks steps to fail (given the
// step, its file and how many steps on that same file name came before it). A write that comes
// late from a background job of a finished turn (the maintenance) finds the record closed.
class DiskSteps {
  public:
    using Picker = std::function<bool(DiskStep, const fs::path&, int earlier_on_name)>;
    DiskSteps(std::shared_ptr<RecordingSink> sink, Picker fail = {}) : shared_(std::make_shared<Shared>()) {
        shared_->sink = std::move(sink);
        shared_->fail = std::move(fail);
        config::settings::set_disk_step_hook_for_tests(
            [shared = shared_](DiskStep step, const fs::path& path) -> util::Status {
                std::lock_guard lock(shared->mutex);
                if (shared->closed) return {};
                int earlier = 0;
                for (const SeenStep& s : shared->steps)
                    earlier += s.step == step && name_of(s.path) == name_of(path);
                shared->steps.push_back({step, path, shared->sink->events().size()});
                if (shared->fail && shared->fail(step, path, earlier)) return util::err("注入的写入失败");
                return {};
            });
    }
    ~DiskSteps() {
        config::settings::set_disk_step_hook_for_tests({});
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
    }
    DiskSteps(const DiskSteps&) = delete;
    DiskSteps& operator=(const DiskSteps&) = delete;

    std::vector<SeenStep> steps() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->steps;
    }
    // A temporary ".state.json.<pid>.<ns>.tmp" goes by the name of its target.
    static std::string name_of(const fs::path& path) {
        std::string name = path.filename().string();
        if (name.size() > 1 && name.front() == '.' && name.ends_with(".tmp")) {
            std::string rest = name.substr(1);
            for (const char* target : {"state.json", "task.json"})
                if (rest.starts_with(std::string(target) + ".")) return target;
        }
        return name;
    }

  private:
    struct Shared {
        std::mutex mutex;
        bool closed = false;
        std::vector<SeenStep> steps;
        std::shared_ptr<RecordingSink> sink;
        Picker fail;
    };
    std::shared_ptr<Shared> shared_;
};

// The agent-turn fixture of the tool tests: the provider fake bound as the general role.
struct TurnRecords : tool_turn_rig::ToolTurn {
    static app::Json plan_turn(const std::string& session_id) {
        return {{"content", "做"}, {"mode", "agent"}, {"plan_mode", true}, {"session_id", session_id}};
    }
    // The index of the first event of this name, or the number of events when none came.
    std::size_t first_event(const std::string& name) const {
        auto events = sink->events();
        for (std::size_t i = 0; i < events.size(); ++i)
            if (events[i].name == name) return i;
        return events.size();
    }
};

// The turn writes its two records at the start and at the end, in one replacement each. Every
// rename follows the flush of its own temporary and is followed by a flush of the session folder,
// and all of it happened before the page received "chat-stream-done" (and so before the answer,
// which follows it).
TEST_F(TurnRecords, FinishedTurnIsOnTheDiskBeforeThePageHearsItIsDone) {
    config("approval_mode = \"auto_all\"");
    fake.answer(todo_round("t1"));
    fake.answer(text_round("好了"));
    DiskSteps disk(sink);
    CallResult r = call("chat_assistant_stream", {{"req", plan_turn("d1")}});
    ASSERT_TRUE(r.ok()) << r.body;
    const std::size_t done = first_event("chat-stream-done");
    ASSERT_LT(done, sink->events().size());

    const fs::path folder = session_dir("d1");
    std::vector<SeenStep> steps;
    for (const SeenStep& s : disk.steps())
        if (s.path == folder || s.path.parent_path() == folder) steps.push_back(s);
    std::vector<std::string> renamed;
    for (const SeenStep& s : steps)
        if (s.step == DiskStep::Rename) renamed.push_back(DiskSteps::name_of(s.path));
    EXPECT_EQ(renamed, (std::vector<std::string>{"state.json", "task.json", "state.json", "task.json"}));

    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_LE(steps[i].events_before, done)
            << "step " << i << " on " << steps[i].path << " came after done";
        if (steps[i].step != DiskStep::Rename) continue;
        // Its temporary was flushed since the last rename of the same name.
        const std::string name = DiskSteps::name_of(steps[i].path);
        bool flushed = false;
        for (std::size_t j = i; j-- > 0;) {
            if (steps[j].step == DiskStep::Rename && DiskSteps::name_of(steps[j].path) == name) break;
            flushed = flushed || (steps[j].step == DiskStep::SyncFile && steps[j].path.filename() != name &&
                                  DiskSteps::name_of(steps[j].path) == name);
        }
        EXPECT_TRUE(flushed) << "rename " << i << " of " << name << " without its flushed temporary";
        // And a flush of the folder follows, so that the name is on the disk too.
        bool folder_flushed = false;
        for (std::size_t k = i + 1; k < steps.size(); ++k)
            folder_flushed =
                folder_flushed || (steps[k].step == DiskStep::SyncFolder && steps[k].path == folder);
        EXPECT_TRUE(folder_flushed) << "rename " << i << " of " << name
                                    << " is not followed by a folder flush";
    }
    // The start: both temporaries flushed, then renamed, its folder flush left to the end. The end
    // began once the start's records were in place, and its one folder flush is the last step.
    ASSERT_EQ(steps.size(), 9u);
    const std::vector<DiskStep> kinds = {DiskStep::SyncFile, DiskStep::SyncFile, DiskStep::Rename,
                                         DiskStep::Rename,   DiskStep::SyncFile, DiskStep::SyncFile,
                                         DiskStep::Rename,   DiskStep::Rename,   DiskStep::SyncFolder};
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(steps[i].step, kinds[i]) << i;
    EXPECT_EQ(read_json(folder / "state.json")["state"], "completed");
    EXPECT_EQ(read_json(folder / "task.json")["status"], "completed");
    EXPECT_EQ(testing_rig::read_json_lines(folder / "messages.jsonl").size(), 2u);
}

// One failed step of the end's replacement, injected: what the caller and the page are told, and the
// records left behind, each a whole file in its old or new version.
TEST_F(TurnRecords, FailedStepOfTheEndIsToldAndLeavesWholeRecords) {
    config("approval_mode = \"auto_all\"");
    struct Case {
        const char* name;
        DiskStep step;
        const char* file;   // the file name the step is on
        int earlier;        // steps of that kind on that name before it (the start's come first)
        std::string error;  // the answer's error; empty: the turn succeeds
        const char* state;  // state.json's "state" afterwards
        const char* task;   // task.json's "status" afterwards
    };
    const std::vector<Case> cases = {
        {"state flush", DiskStep::SyncFile, "state.json", 1, "保存会话失败: 同步临时文件失败 <tmp>: 注入的写入失败",
         "active", "completed"},
        {"folder flush", DiskStep::SyncFolder, "", 0, "保存会话失败: 注入的写入失败", "completed",
         "completed"},
        {"task rename", DiskStep::Rename, "task.json", 1, "", "completed", "running"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "f" + std::to_string(n++);
        const fs::path folder = session_dir(id);
        sink = RecordingSink::install();
        fake.replace_script({todo_round("t1"), text_round("好了")});
        std::string error = c.error;
        fs::path failed_path;  // the file or folder of the failed step
        DiskSteps disk(sink, [&](DiskStep step, const fs::path& path, int earlier) {
            const std::string name =
                c.step == DiskStep::SyncFolder ? std::string() : DiskSteps::name_of(path);
            const bool here = c.step == DiskStep::SyncFolder ? path == folder : path.parent_path() == folder;
            const bool fail = step == c.step && here && name == c.file && earlier == c.earlier;
            if (fail) failed_path = path;
            return fail;
        });
        CallResult r = call("chat_assistant_stream", {{"req", plan_turn(id)}});
        // A flushed temporary is named in the text; its name holds the time it was made.
        if (auto at = error.find("<tmp>"); at != std::string::npos) error.replace(at, 5, failed_path.string());
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << r.body;
            EXPECT_FALSE(sink->events_named("chat-stream-done").empty());
        } else {
            EXPECT_FALSE(r.ok());
            EXPECT_EQ(r.error(), error);
            EXPECT_TRUE(r.reply["data"].is_null());
            EXPECT_TRUE(sink->events_named("chat-stream-done").empty());
            auto told = sink->events_named("chat-stream-error");
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].payload["error"], error);
        }
        app::Json state = read_json(folder / "state.json");
        app::Json task = read_json(folder / "task.json");
        ASSERT_FALSE(state.is_discarded());
        ASSERT_FALSE(task.is_discarded());
        EXPECT_EQ(state["state"], c.state);
        EXPECT_EQ(task["status"], c.task);
    }
}

// While the turn waits for the user to approve a command, `vexalo-ipc list_tasks` in a process of
// its own, reading the same home, shows the task running; once the turn is done, completed.
TEST_F(TurnRecords, SecondProcessSeesTheRunningTaskWhileTheTurnRuns) {
    config("approval_mode = \"auto_read\"");
    fake.answer(fakes::sse_split(
        fakes::openai_sse::tool_fragment(0, "c1", "run_command", app::Json{{"command", "echo hi"}}.dump()) +
        fakes::openai_sse::kDone));
    fake.answer(text_round("好了"));
    app::Json req = plan_turn("v1");
    req["request_id"] = "rv1";
    auto turn = std::async(std::launch::async, [req] {
        return call("chat_assistant_stream", {{"req", req}}, std::chrono::seconds(60));
    });
    const std::string ipc = "'" + (testing_rig::bin_dir() / "vexalo-ipc").string() + "' list_tasks";
    auto status_elsewhere = [&]() -> std::string {
        auto listed = testing_rig::run_process(ipc);
        auto envelope = app::Json::parse(listed.out, nullptr, false);
        if (!envelope.is_object() || !envelope["data"].is_array())
            return "unreadable: " + listed.out + listed.err;
        for (const auto& t : envelope["data"])
            if (t["id"] == "v1") return t["status"];
        return "absent";
    };
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((seen = status_elsewhere()) != "running" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(seen, "running");
    EXPECT_TRUE(sink->events_named("chat-stream-done").empty()) << "the turn had already ended";
    ASSERT_TRUE(sink->wait_for("chat-stream-tool-pending"));
    EXPECT_TRUE(call("approve_tool_call", {{"requestId", "rv1"}, {"callId", "c1"}, {"scope", "once"}}).ok());
    CallResult r = turn.get();
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(status_elsewhere(), "completed");
}

// `vexalo-ipc chat_assistant_stream` killed at points spread over a turn of several rounds: whatever
// the moment, each record that exists is a whole file of one version.
TEST_F(TurnRecords, ProcessKilledMidTurnLeavesWholeRecords) {
    config("approval_mode = \"auto_all\"");
    fake.answer(todo_round("t1"));  // repeats, until the loop guard ends the turn
    const std::string path = (testing_rig::bin_dir() / "vexalo-ipc").string();
    auto run = [&](const std::string& id, std::optional<std::chrono::microseconds> kill_after) {
        const std::string args = app::Json{{"req", plan_turn(id)}}.dump();
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("chat_assistant_stream"),
                        const_cast<char*>(args.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const auto start = std::chrono::steady_clock::now();
        const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0);
        if (kill_after) {
            std::this_thread::sleep_for(*kill_after);
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                     start);
    };
    // A whole run first, to spread the kills over its length.
    const auto whole = run("k-whole", std::nullopt);
    ASSERT_EQ(read_json(session_dir("k-whole") / "task.json")["status"], "completed");
    for (int i = 0; i < 12; ++i) {
        const std::string id = "k" + std::to_string(i);
        run(id, whole * (i + 1) / 12);
        for (const char* file : {"state.json", "task.json"}) {
            const fs::path p = session_dir(id) / file;
            if (!fs::exists(p)) continue;
            app::Json j = read_json(p);
            EXPECT_TRUE(j.is_object()) << p << " is not whole: " << testing_rig::read_file(p);
        }
    }
}

// Records a newer version wrote keep the fields this one does not know through a whole agent turn,
// whose records go through the turn's own batched saves.
TEST_F(TurnRecords, ATurnKeepsTheFieldsOfANewerVersionsRecords) {
    config("approval_mode = \"auto_all\"");
    const fs::path folder = session_dir("n1");
    testing_rig::write_file(folder / "state.json",
                            R"({"id":"n1","state":"completed","created_at":"2025-01-01T00:00:00+00:00",)"
                            R"("updated_at":"2025-01-01T00:00:00+00:00","message_count":0,"title":"旧",)"
                            R"("workspace":{"z":1,"a":[true,null]}})");
    testing_rig::write_file(folder / "task.json",
                            R"({"status":"completed","progress":100,"title":"旧","description":"d",)"
                            R"("mode":"agent","steps":[],"owner":{"y":"机","b":2}})");
    fake.answer(todo_round("t1"));
    fake.answer(text_round("好了"));
    CallResult r = call("chat_assistant_stream", {{"req", plan_turn("n1")}});
    ASSERT_TRUE(r.ok()) << r.body;
    const std::string state = testing_rig::read_file(folder / "state.json");
    const std::string task = testing_rig::read_file(folder / "task.json");
    EXPECT_EQ(read_json(folder / "state.json")["state"], "completed");
    EXPECT_EQ(read_json(folder / "state.json")["message_count"], 2);
    EXPECT_EQ(read_json(folder / "task.json")["status"], "completed");
    EXPECT_TRUE(state.ends_with(",\n  \"workspace\": {\n    \"z\": 1,\n    \"a\": [\n      true,\n      null\n    ]\n  }\n}"))
        << state;
    EXPECT_TRUE(task.ends_with(",\n  \"owner\": {\n    \"y\": \"机\",\n    \"b\": 2\n  }\n}")) << task;
}

}  // namespace turn_records
