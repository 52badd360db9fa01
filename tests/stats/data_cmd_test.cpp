// The data-management commands: information, clearing one kind of data, and the full reset.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include "app/events.hpp"
#include "commands/data_cmd.hpp"
#include "config/settings.hpp"
#include "config/unified.hpp"
#include "db_probe.hpp"
#include "stats/stat.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace stat_test;
using testing_rig::call;

namespace {

fs::path work() {
    return testing_rig::vexalo_root() / "work";
}
fs::path settings() {
    return testing_rig::vexalo_root() / "settings";
}
// The whole reply of a command that succeeds without data. Comparing the full body also pins the
// key order and the explicit nulls.
constexpr const char* kOkNoData = R"({"ok":true,"data":null,"error":null})";

}  // namespace

TEST(DataCommands, InfoCountsEverySessionsEntry) {
    ASSERT_TRUE(config::settings::ensure_vexalo_runtime_files().ok());
    fs::create_directories(work() / "sessions" / "s1");
    // The archive folder lies among the sessions and is counted like one, which makes the expected
    // count 2.
    fs::create_directories(work() / "sessions" / "archive");
    auto r = call("get_vexalo_info");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.data()["sessions_count"], 2);
    EXPECT_EQ(r.data()["logging"]["retention_days"], 14);
    EXPECT_EQ(r.data()["exists"], true);
    EXPECT_EQ(r.data()["settings_configured"], false);
    EXPECT_EQ(r.data()["database"]["schema_version"], 6);
    // The reported folder is the working-data folder, not the root above it.
    EXPECT_EQ(r.data()["vexalo_dir"], work().string());
}

TEST(DataCommands, InfoAnswersWhenTheDatabaseCannotOpen) {
    // A plain file stands where the database folder belongs, so the database cannot be opened. The
    // command still has to succeed, with an empty object for the database and zero for the counts.
    testing_rig::write_file(work() / "stat", "not a folder");
    auto r = call("get_vexalo_info");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.data()["database"], app::Json::object());
    EXPECT_EQ(r.data()["memory_count"], 0);
    EXPECT_EQ(r.data()["sessions_count"], 0);
}

TEST(DataCommands, ClearModelConfigsKeepsTheMasterKey) {
    // Four files that the command must delete, plus the master key and the characters file, which
    // it must leave.
    for (const char* f : {"providers.toml", "active.toml", "tts_providers.toml", "asr_providers.toml",
                          "master_key.bin", "characters.toml"})
        testing_rig::write_file(settings() / f, "x");
    EXPECT_EQ(call("clear_model_configs_cmd").body, kOkNoData);
    for (const char* f : {"providers.toml", "active.toml", "tts_providers.toml", "asr_providers.toml"})
        EXPECT_FALSE(fs::exists(settings() / f)) << f;
    EXPECT_TRUE(fs::exists(settings() / "master_key.bin"));
    EXPECT_TRUE(fs::exists(settings() / "characters.toml"));
    EXPECT_EQ(call("clear_model_configs_cmd").body, kOkNoData);  // nothing left to delete
}

// Data is planted in each place the command has to clear: the memory folder, the soul text and the
// database table. A character's own notes are added as the thing it must not touch.
TEST(DataCommands, ClearMemoryRestoresDefaultsAndLeavesCharacters) {
    ASSERT_TRUE(config::settings::ensure_vexalo_runtime_files().ok());
    testing_rig::write_file(work() / "memory" / "memory.md", "remembered");
    testing_rig::write_file(work() / "memory" / "note.md", "n");
    testing_rig::write_file(work() / "soul.md", "custom soul");
    fs::path character_note = testing_rig::vexalo_root() / "characters" / "vexalo" / "memory" / "index.md";
    testing_rig::write_file(character_note, "character notes");
    // The row is written straight into the table, so the later count of 0 proves that the command
    // empties the database as well as the folder.
    exec(
        "INSERT INTO memory_entries (id, title, content, created_at, updated_at) VALUES ('m', 't', 'c', 'x', "
        "'x')");

    EXPECT_EQ(call("clear_memory_data_cmd").body, kOkNoData);
    // The main memory file must exist again and be empty, whereas an extra note is gone for good.
    EXPECT_TRUE(fs::exists(work() / "memory" / "memory.md"));
    EXPECT_EQ(testing_rig::read_file(work() / "memory" / "memory.md"), "");
    EXPECT_FALSE(fs::exists(work() / "memory" / "note.md"));
    EXPECT_EQ(testing_rig::read_file(work() / "soul.md"), std::string(config::settings::default_soul_text()));
    EXPECT_EQ(scalar("SELECT count(*) FROM memory_entries"), "0");
    // Character notes live under the characters folder, outside the working data, and survive.
    EXPECT_EQ(testing_rig::read_file(character_note), "character notes");
}

TEST(DataCommands, ClearHistoryDeletesSessionsButNotFavorites) {
    fs::create_directories(work() / "sessions" / "s1");
    // The favourite refers to session s1, whose folder is about to be deleted; it must outlive
    // that session.
    ASSERT_TRUE(stats::add_favorite({"s1", "vexalo", "user", "hi", "t", std::nullopt}).ok());
    EXPECT_EQ(call("clear_history_sessions_cmd").body, kOkNoData);
    EXPECT_FALSE(fs::exists(work() / "sessions"));
    EXPECT_EQ(call("list_favorites_cmd").data().size(), 1u);
    // A second run finds no sessions folder and still answers with success.
    EXPECT_EQ(call("clear_history_sessions_cmd").body, kOkNoData);
}

// A removed session's traced prompts and answers and its working folder go with it; another
// session's, and the workspace's own files, stay.
TEST(DataCommands, RemovedSessionsTakeTheirTracesAndWorkingFolders) {
    // Three sessions with the same layout, one for each fate: s1 is deleted, s3 archived, and s2
    // stays until the history is cleared.
    for (const char* id : {"s1", "s2", "s3"}) {
        testing_rig::write_file(work() / "sessions" / id / "state.json", "{}");
        testing_rig::write_file(work() / "traces" / id / "r1.jsonl", "{\"step\":\"setup\"}\n");
        testing_rig::write_file(work() / "workspace" / id / "notes.md", "made in the turn");
    }
    // Lies directly in the workspace, beside the session folders, so it belongs to no session.
    testing_rig::write_file(work() / "workspace" / "mine.txt", "the user's own");

    EXPECT_EQ(call("delete_session_cmd", {{"sessionId", "s1"}}).body, kOkNoData);
    EXPECT_FALSE(fs::exists(work() / "traces" / "s1"));
    EXPECT_FALSE(fs::exists(work() / "workspace" / "s1"));
    // s2 shows that deleting s1 is limited to that one id.
    EXPECT_TRUE(fs::exists(work() / "traces" / "s2" / "r1.jsonl"));
    EXPECT_TRUE(fs::exists(work() / "workspace" / "s2" / "notes.md"));

    // An archived session keeps both: it can come back.
    EXPECT_EQ(call("archive_session_cmd", {{"sessionId", "s3"}}).body, kOkNoData);
    EXPECT_TRUE(fs::exists(work() / "traces" / "s3" / "r1.jsonl"));

    // Clearing the history reaches the archived s3 too. The traces folder goes as a whole, but in
    // the workspace only the session folders do, because the user's own file must remain.
    EXPECT_EQ(call("clear_history_sessions_cmd").body, kOkNoData);
    EXPECT_FALSE(fs::exists(work() / "traces"));
    EXPECT_FALSE(fs::exists(work() / "workspace" / "s2"));
    EXPECT_FALSE(fs::exists(work() / "workspace" / "s3"));
    EXPECT_TRUE(fs::exists(work() / "workspace" / "mine.txt"));
}

TEST(DataCommands, CleanupLogsAlwaysAnswersTheSame) {
    auto r = call("cleanup_logs_cmd");
    // Compared as a whole, so the status, the message text and the key order are all fixed.
    EXPECT_EQ(r.body, R"({"ok":true,"data":{"status":"ok","message":"日志清理完成"},"error":null})");
}

TEST(DataCommands, ResetAnswersFirstThenRestartsFreshWithDefaultConfigAndOnlyListedCharacters) {
    ASSERT_TRUE(config::settings::ensure_vexalo_runtime_files().ok());
    ASSERT_TRUE(stats::ensure_stat_store().ok());
    testing_rig::write_file(work() / "sessions" / "s1" / "state.json", "{}");
    testing_rig::write_file(settings() / "providers.toml", "x");
    // The values checked again after the reset all differ from the defaults, such as 45 seconds
    // against 60 and tracing on against off. A reset that left the settings alone could not pass.
    const std::string customised =
        "[general]\napproval_timeout_secs = 45\ndebug_trace_enabled = true\n"
        "[general.network_proxy]\nenabled = true\nproxy_url = \"http://127.0.0.1:7890\"\n"
        "[agent]\npersona_preset = \"abstract_mode\"\npersona_prompt = \"说话简短\"\n";
    testing_rig::write_file(testing_rig::vexalo_root() / "config.toml", customised);
    testing_rig::write_file(testing_rig::vexalo_root() / "characters" / "vexalo" / "soul.md", "soul");
    testing_rig::write_file(testing_rig::vexalo_root() / "characters" / "alice" / "soul.md", "alice soul");
    testing_rig::write_file(testing_rig::vexalo_root() / "characters" / "alice" / "memory" / "index.md", "m");
    // The flag must start out false, or finding it true at the end would prove nothing.
    ASSERT_FALSE(app::restart_requested());

    // Taken before the call, so the wait measured below includes the time the reset itself needs.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call("reset_all_config_cmd").body, kOkNoData);
    // The reply arrives while the restart is still pending; a restart requested before the answer
    // would fail here.
    EXPECT_FALSE(app::restart_requested());
    // The memory and stat folders are there again right after the reset, while the sessions and
    // the settings folder are not.
    EXPECT_TRUE(fs::is_directory(work() / "memory"));
    EXPECT_TRUE(fs::is_directory(work() / "stat"));
    EXPECT_FALSE(fs::exists(work() / "sessions"));
    EXPECT_FALSE(fs::exists(settings()));
    // config.toml holds the defaults of a first start; what it held before stays beside it.
    EXPECT_EQ(testing_rig::read_file(testing_rig::vexalo_root() / "config.toml"),
              *config::unified::write_config_document(config::unified::VexaloConfig{}));
    // The backup is byte for byte the customised text, not a parsed and rewritten form of it.
    EXPECT_EQ(testing_rig::read_file(testing_rig::vexalo_root() / "config.toml.bak"), customised);
    // Asking through the command shows that the defaults are in force, not merely written to disk.
    auto cfg = call("get_global_config");
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg.data()["approval_timeout_secs"], 60) << cfg.body;
    EXPECT_EQ(cfg.data()["debug_trace_enabled"], false);
    EXPECT_EQ(cfg.data()["network_proxy"]["enabled"], false);
    EXPECT_EQ(cfg.data()["network_proxy"]["proxy_url"], "");
    EXPECT_EQ(cfg.data()["persona_preset"], "office_partner");
    // The default character keeps its folder; a character the reset removed leaves nothing behind.
    EXPECT_EQ(testing_rig::read_file(testing_rig::vexalo_root() / "characters" / "vexalo" / "soul.md"),
              "soul");
    EXPECT_FALSE(fs::exists(testing_rig::vexalo_root() / "characters" / "alice"));

    // Polls every 5 milliseconds and gives up 3 seconds after the start, so a restart that never
    // comes fails the checks below instead of hanging the test.
    while (!app::restart_requested() && std::chrono::steady_clock::now() - started < std::chrono::seconds(3))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(app::restart_requested());
    EXPECT_TRUE(app::fresh_restart_requested());
    // Guards the delay that lets the answer go out first. It is a lower bound only; a slow machine
    // may take longer.
    EXPECT_GE(waited, std::chrono::milliseconds(240));
    // The database comes back at version 6 on the next use.
    EXPECT_EQ(scalar("SELECT version FROM schema_version"), "6");
}

TEST(DataCommands, ResetBacksUpOnlyAConfigThatExists) {
    const fs::path config = testing_rig::vexalo_root() / "config.toml";
    const fs::path backup = testing_rig::vexalo_root() / "config.toml.bak";
    struct Case {
        const char* name;
        // Empty means that no config file exists before the reset.
        std::optional<std::string> before;
    };
    // Three starting points: no file, text that does not parse, and a file already equal to the
    // defaults. Each has to end with the default document. Even the broken and the unchanged file
    // are backed up, because the backup depends on the file existing and not on what it holds.
    for (const Case& c : {Case{"missing", std::nullopt}, Case{"unparseable", std::string("[general\nbroken")},
                          Case{"default", *config::unified::write_config_document(config::unified::VexaloConfig{})}}) {
        SCOPED_TRACE(c.name);
        // The previous round leaves a config file, and possibly a backup, behind. Without both
        // removals the "missing" case would only hold while it comes first.
        fs::remove(config);
        fs::remove(backup);
        if (c.before) testing_rig::write_file(config, *c.before);
        EXPECT_EQ(call("reset_all_config_cmd").body, kOkNoData);
        EXPECT_EQ(testing_rig::read_file(config),
                  *config::unified::write_config_document(config::unified::VexaloConfig{}));
        // The unparseable text must be kept exactly as it was, since the backup is the only copy
        // left.
        if (c.before) EXPECT_EQ(testing_rig::read_file(backup), *c.before);
        else EXPECT_FALSE(fs::exists(backup));
    }
}

TEST(DataCommands, RemoveRoutinesReportTheSystemError) {
    fs::path locked = testing_rig::home() / "locked";
    testing_rig::write_file(locked / "f", "x");
    // Removing a file needs write permission on its folder, not on the file. Read and execute stay
    // on, so the file can still be found and the failure comes from the deletion itself.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    auto r = commands::data_cmd::remove_file_if_exists(locked / "f");
    // Restored right after the call and before any check, because a failing ASSERT or the skip
    // leaves the test early and the folder would stay locked.
    fs::permissions(locked, fs::perms::owner_all);
    // Root may delete in spite of the permissions, so the expected error would not occur.
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "删除文件失败 " + (locked / "f").string() + ": Permission denied");
}

// `vexalo-ipc reset_all_config_cmd` killed while it deletes: the settings folder, with the master
// key and the providers whose keys it encrypts, is whole or gone, never half of it; the next reset
// takes away what the killed one left aside.
TEST(DataCommands, ResetKilledWhileDeletingLeavesTheSettingsWholeOrGone) {
    ASSERT_TRUE(config::settings::ensure_vexalo_runtime_files().ok());
    // These two belong together: without the key, the encrypted provider entries could not be
    // read.
    testing_rig::write_file(settings() / "master_key.bin", "key");
    testing_rig::write_file(settings() / "providers.toml", "providers");
    constexpr int kFiles = 30000;  // enough that deleting them takes a while
    const fs::path many = settings() / "many";
    fs::create_directories(many);
    // Each stream is a temporary that closes at the end of its statement, so the loop does not use
    // up file descriptors.
    for (int i = 0; i < kFiles; ++i) std::ofstream(many / std::to_string(i)).put('x');

    // Built before the fork, leaving the child nothing to do but start the program. If that fails,
    // the child ends at once through _exit and never runs the rest of the test.
    const std::string ipc = (testing_rig::bin_dir() / "vexalo-ipc").string();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(ipc.c_str(), ipc.c_str(), "reset_all_config_cmd", "{}", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The working-data folder goes first; once it is gone, the settings folder is on its way.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The missing memory folder is the visible sign that the reset has begun deleting. The short
    // pause between looks keeps the kill close to that moment, and the 30-second limit ends the
    // wait if it never happens.
    while (fs::exists(work() / "memory") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Lets the reset get past the working data and into the settings. SIGKILL cannot be caught, so
    // the child has no chance to tidy up.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ::kill(child, SIGKILL);
    // Filled by the wait that follows. Waiting for the child means that nothing is still deleting
    // when the folders are examined.
    int status = 0;
    ::waitpid(child, &status, 0);

    // Both outcomes are allowed, because the exact moment of the kill varies. If the folder is
    // still there, though, it must be complete.
    if (fs::exists(settings())) {
        EXPECT_TRUE(fs::exists(settings() / "master_key.bin"));
        EXPECT_TRUE(fs::exists(settings() / "providers.toml"));
        std::size_t left = 0;
        for (const auto& e : fs::directory_iterator(many)) left += e.is_regular_file();
        // Counting all 30000 files reveals a deletion that had started in place; checking only the
        // two named files could miss it.
        EXPECT_EQ(left, static_cast<std::size_t>(kFiles)) << "the settings folder was half deleted";
    }
    // A killed reset must not block the next one, which has to succeed from whatever state was
    // left.
    EXPECT_EQ(call("reset_all_config_cmd").body, kOkNoData);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(testing_rig::vexalo_root())) names.push_back(e.path().filename());
    // Folders set aside by a reset carry ".reset-" in their name directly under the root, so the
    // search goes through the names there and prints one that remains.
    for (const auto& n : names) EXPECT_EQ(n.find(".reset-"), std::string::npos) << n;
    EXPECT_FALSE(fs::exists(settings()));
}
