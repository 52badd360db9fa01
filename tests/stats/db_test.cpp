// The statistics file: creation, connection settings, the migration cascade and the held connection.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "config/settings.hpp"
#include "home/home.hpp"
#include "db_probe.hpp"
#include "stats/stat.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace stat_test;

namespace {

std::vector<std::string> columns_of(const std::string& table) {
    auto c = probe();
    auto s = c.prepare("PRAGMA table_info(" + table + ")");
    std::vector<std::string> out;
    while (s && *s->step()) out.push_back(*s->column_text(1));
    return out;
}

bool has_column(const std::string& table, const std::string& name) {
    auto cols = columns_of(table);
    return std::find(cols.begin(), cols.end(), name) != cols.end();
}

// A file as an older program version left it: base tables, memory_entries with only its step-1
// columns, and the given stored version.
void seed_old_database(const std::string& version_sql) {
    fs::create_directories(stats::stat_db_path().parent_path());
    auto c = probe();
    ASSERT_TRUE(
        c.exec(
             "CREATE TABLE schema_version (id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT NULL);"
             "INSERT INTO schema_version VALUES (1, " +
             version_sql +
             ");"
             "CREATE TABLE memory_entries (id TEXT PRIMARY KEY, title TEXT NOT NULL, content TEXT NOT NULL,"
             " tags TEXT NOT NULL DEFAULT '[]', enabled INTEGER NOT NULL DEFAULT 1,"
             " source TEXT NOT NULL DEFAULT 'manual', source_session_id TEXT,"
             " created_at TEXT NOT NULL, updated_at TEXT NOT NULL, Memory_Type TEXT);"
             "INSERT INTO memory_entries (id, title, content, created_at, updated_at, Memory_Type)"
             " VALUES ('m1', 't', 'c', 'x', 'x', '   ');")
            .ok());
}

}  // namespace

TEST(StatDb, FreshStartCreatesVersionSixInWalMode) {
    ASSERT_TRUE(stats::ensure_stat_store().ok());
    EXPECT_TRUE(fs::is_regular_file(testing_rig::vexalo_root() / "work" / "stat" / "usage.sqlite3"));
    EXPECT_EQ(scalar("SELECT version FROM schema_version"), "6");
    EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(
        scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' AND "
               "name NOT LIKE 'sqlite_%' ORDER BY name)"),
        "app_events,favorites,memory_entries,openrouter_model_prices,pricing_rules,remote_chat_logs,"
        "schema_version,usage_daily,usage_events");
    EXPECT_TRUE(has_column("memory_entries", "character_id"));
}

TEST(StatDb, VersionTwoRunsStepsThreeToSixAndKeepsExistingColumns) {
    seed_old_database("2");
    ASSERT_TRUE(stats::ensure_stat_store().ok());
    EXPECT_EQ(scalar("SELECT version FROM schema_version"), "6");
    for (const char* col : {"scope", "workspace_id", "salience", "confidence", "hit_count", "last_used_at",
                            "invalidated_at", "character_id"})
        EXPECT_TRUE(has_column("memory_entries", col)) << col;
    // The column that differs only in letter case counts as present: not added twice.
    auto cols = columns_of("memory_entries");
    EXPECT_EQ(std::count_if(cols.begin(), cols.end(),
                            [](const std::string& c) { return c == "memory_type" || c == "Memory_Type"; }),
              1);
    // Fix-up: a blank memory type becomes 'semantic'.
    EXPECT_EQ(scalar("SELECT Memory_Type FROM memory_entries WHERE id = 'm1'"), "semantic");
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'favorites'"), "1");
}

TEST(StatDb, StoredVersionDecidesWhichStepsRun) {
    struct Case {
        const char* stored;
        const char* version_after;
        bool favorites;
        bool step3_columns;
    } cases[] = {
        {"-1", "-1", false, false},  // compared unsigned: nothing runs, the value stays
        {"7", "7", false, false},
        {"3", "6", true, false},         // only steps 4 to 6: step-3 columns are not added
        {"'garbage'", "6", true, true},  // unreadable version counts as 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        stats::release_runtime_connection();
        fs::remove_all(stats::stat_db_path().parent_path());
        seed_old_database(c.stored);
        ASSERT_TRUE(stats::ensure_stat_store().ok());
        EXPECT_EQ(scalar("SELECT version FROM schema_version"), c.version_after);
        EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'favorites'"),
                  c.favorites ? "1" : "0");
        EXPECT_EQ(has_column("memory_entries", "salience"), c.step3_columns);
    }
}

TEST(StatDb, FixUpsTouchOnlyRowsThatNeedThem) {
    seed_old_database("2");
    {
        auto c = probe();
        ASSERT_TRUE(
            c.exec("ALTER TABLE memory_entries ADD COLUMN salience REAL;"
                   "ALTER TABLE memory_entries ADD COLUMN hit_count INTEGER;"
                   "INSERT INTO memory_entries (id, title, content, created_at, updated_at, salience, "
                   "hit_count)"
                   " VALUES ('m2', 't', 'c', 'x', 'x', 0, -3), ('m3', 't', 'c', 'x', 'x', NULL, NULL);")
                .ok());
    }
    ASSERT_TRUE(stats::ensure_stat_store().ok());
    EXPECT_EQ(scalar("SELECT salience || '/' || hit_count FROM memory_entries WHERE id = 'm2'"), "0.0/0");
    EXPECT_EQ(scalar("SELECT salience || '/' || hit_count FROM memory_entries WHERE id = 'm3'"), "0.6/0");
    EXPECT_EQ(scalar("SELECT scope FROM memory_entries WHERE id = 'm3'"), "global");
}

// The held connection is reused while it belongs to the current location; a TEMP table lives only
// as long as its connection, so it shows whether the connection was reopened.
bool marker_survives() {
    auto r = stats::with_conn([](util::sqlite::Connection& c) -> util::Result<bool> {
        auto s = c.prepare("SELECT count(*) FROM temp.sqlite_master WHERE name = 'marker'");
        if (!s) return s.take_error();
        (void)s->step();
        return s->column_int64(0) == 1;
    });
    return r.ok() && *r;
}

void plant_marker() {
    auto r = stats::with_conn(
        [](util::sqlite::Connection& c) -> util::Status { return c.exec("CREATE TEMP TABLE marker(x)"); });
    ASSERT_TRUE(r.ok());
}

TEST(StatDb, HomeBehindSymlinkKeepsTheConnection) {
    fs::path real = testing_rig::home() / "real-home";
    fs::create_directories(real);
    fs::path link = testing_rig::home() / "link-home";
    fs::create_directory_symlink(real, link);
    setenv("HOME", link.c_str(), 1);
    plant_marker();
    EXPECT_TRUE(marker_survives());
    EXPECT_TRUE(fs::exists(real / ".vexalo" / "work" / "stat" / "usage.sqlite3"));
    setenv("HOME", testing_rig::home().c_str(), 1);
}

TEST(StatDb, NewLocationReopensAndFailedOpenKeepsTheOldConnection) {
    plant_marker();
    EXPECT_TRUE(marker_survives());

    // The location moves: the next use opens the file at the new place.
    fs::path other = testing_rig::home() / "other";
    fs::create_directories(other);
    setenv("HOME", other.c_str(), 1);
    EXPECT_FALSE(marker_survives());
    EXPECT_TRUE(fs::exists(other / ".vexalo" / "work" / "stat" / "usage.sqlite3"));
    plant_marker();

    // A location that cannot be opened: the call fails, the held connection stays.
    fs::path blocked = testing_rig::home() / "blocked";
    testing_rig::write_file(blocked / ".vexalo" / "work" / "stat", "a file, not a folder");
    setenv("HOME", blocked.c_str(), 1);
    auto r = stats::ensure_stat_store();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("创建统计目录失败 ", 0), 0u) << r.error();
    setenv("HOME", other.c_str(), 1);
    EXPECT_TRUE(marker_survives());
    setenv("HOME", testing_rig::home().c_str(), 1);
}

TEST(StatDb, ReleaseClosesAndTheNextUseRecreatesTheFile) {
    ASSERT_TRUE(stats::ensure_stat_store().ok());
    stats::release_runtime_connection();
    fs::remove_all(home::get_vexalo_dir());
    auto stats = stats::get_database_stats();
    ASSERT_TRUE(stats.ok()) << stats.error();
    EXPECT_EQ(scalar("SELECT version FROM schema_version"), "6");
}

TEST(StatDb, VacuumEmptiesTheWriteAheadLog) {
    ASSERT_TRUE(stats::ensure_stat_store().ok());
    for (int i = 0; i < 200; ++i) {
        auto s = stats::record_remote_chat_log("feishu", "incoming", std::nullopt, std::nullopt, std::nullopt,
                                               std::nullopt, std::string(500, 'x'), "ok", std::nullopt,
                                               std::nullopt, std::nullopt);
        ASSERT_TRUE(s.ok());
    }
    fs::path wal = stats::stat_db_path().string() + "-wal";
    ASSERT_GT(fs::file_size(wal), 0u);
    auto size_before = fs::file_size(stats::stat_db_path());
    ASSERT_TRUE(stats::vacuum_database().ok());
    EXPECT_EQ(fs::file_size(wal), 0u);
    EXPECT_GE(fs::file_size(stats::stat_db_path()), size_before);
}

namespace stat_db_faults {

// A second process holding the write lock of the statistics file until it is killed.
struct LockHolder {
    pid_t pid = -1;
    LockHolder() {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            auto c = util::sqlite::Connection::open(stats::stat_db_path().string());
            if (!c || !c->exec("BEGIN IMMEDIATE; INSERT INTO app_events (created_at, level, message) "
                               "VALUES ('t', 'info', 'held');"))
                ::_exit(1);
            char byte = 1;
            (void)!::write(ready[1], &byte, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the lock holder did not get the lock";
        ::close(ready[0]);
    }
    ~LockHolder() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

}  // namespace stat_db_faults

// Another process holds the write lock: the program still opens the file at once (a current file
// needs no write to open) and the views that read it answer.
TEST(StatDb, AFileLockedByAnotherProcessOpensAndReads) {
    exec("INSERT INTO memory_entries (id, title, content, created_at, updated_at) VALUES ('m1', 't', 'c', "
         "'x', 'x')");
    stats::release_runtime_connection();
    stat_db_faults::LockHolder other;
    auto listed = testing_rig::call("list_memory_entries_cmd");
    ASSERT_TRUE(listed.ok()) << listed.body;
    EXPECT_EQ(listed.data().dump().find("\"m1\"") != std::string::npos, true) << listed.body;
    auto stats = testing_rig::call("get_database_stats_cmd");
    EXPECT_TRUE(stats.ok()) << stats.body;
}

// Start-up cleans old diagnostic rows beside a process that holds the write lock: the command the
// driver runs answers at once, without waiting for the lock behind the cleaning.
TEST(StatDb, StartUpCleaningDoesNotHoldACommandBehindAForeignLock) {
    exec("INSERT INTO app_events (created_at, level, message) VALUES ('2000-01-01T00:00:00+00:00', 'info', 'old')");
    exec("INSERT INTO remote_chat_logs (created_at, platform, direction, chat_id, content_preview) "
         "VALUES ('2000-01-01T00:00:00+00:00', 'feishu', 'in', 'c', 'old')");
    stats::release_runtime_connection();
    stat_db_faults::LockHolder other;
    const std::string ipc = (testing_rig::bin_dir() / "vexalo-ipc").string();
    const auto start = std::chrono::steady_clock::now();
    auto run = testing_rig::run_process(ipc + " list_token_pricing_cmd");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"ok\":true"), std::string::npos) << run.out;
    EXPECT_LT(took, std::chrono::seconds(4));
}

namespace stat_db_owner {

// A vexalo-ipc process serving commands on the test's HOME: it holds the statistics file open
// (and its mark) from its start until it ends, cleanly when its input closes, or killed.
struct IpcOwner {
    pid_t pid = -1;
    int in = -1;
    FILE* out = nullptr;

    IpcOwner() {
        int to_child[2], from_child[2];
        EXPECT_EQ(::pipe(to_child), 0);
        EXPECT_EQ(::pipe(from_child), 0);
        const std::string bin = (testing_rig::bin_dir() / "vexalo-ipc").string();
        pid = ::fork();
        if (pid == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::close(to_child[1]);
            ::close(from_child[0]);
            ::execl(bin.c_str(), bin.c_str(), "--stdio", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        in = to_child[1];
        out = ::fdopen(from_child[0], "r");
        // The answer to one command shows that its start-up, and so its opening, is done.
        const std::string line = R"({"id":1,"cmd":"get_database_stats_cmd","args":{}})" "\n";
        EXPECT_EQ(::write(in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        char buf[4096];
        EXPECT_NE(std::fgets(buf, sizeof buf, out), nullptr) << "vexalo-ipc did not answer";
    }
    // Its input closes: it answers what it has and ends as a user's run does.
    int end_cleanly() {
        ::close(in);
        in = -1;
        return reap();
    }
    int kill() {
        ::kill(pid, SIGKILL);
        return reap();
    }
    int reap() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
    ~IpcOwner() {
        if (pid > 0) kill();
        if (in >= 0) ::close(in);
        if (out != nullptr) std::fclose(out);
    }
};

// Writes garbage over the first page of a table of the statistics file, with no connection open.
// Read through a connection of its own, so that the program's opening (and its check) does not run.
void damage_table(const std::string& table) {
    stats::release_runtime_connection();
    std::int64_t root = 0, page = 0;
    {
        auto c = probe();
        root = std::stoll(scalar(c, "SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'"));
        page = std::stoll(scalar(c, "PRAGMA page_size"));
    }
    std::fstream f(stats::stat_db_path(), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good());
    f.seekp((root - 1) * page);
    const std::string garbage(64, '\xEE');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

}  // namespace stat_db_owner

// A page of the file is damaged and the process that had it open was killed: the next opening
// checks the file, every view that uses it answers the damage, no new row goes into the file, and
// later openings go on finding it.
TEST(StatDb, ADamagedPageAfterAKilledOwnerIsFoundAtOpeningAndShownInTheViews) {
    exec("INSERT INTO app_events (created_at, level, message) VALUES ('t', 'info', 'e')");
    const std::string rows_before = scalar("SELECT count(*) FROM memory_entries");
    stats::release_runtime_connection();
    {
        stat_db_owner::IpcOwner owner;
        owner.kill();
    }
    stat_db_owner::damage_table("app_events");
    const std::string prefix = "统计数据库已损坏 " + stats::stat_db_path().string() + ": ";
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        stats::release_runtime_connection();
        for (const char* view : {"list_memory_entries_cmd", "get_database_stats_cmd", "list_token_pricing_cmd"}) {
            SCOPED_TRACE(view);
            auto r = testing_rig::call(view);
            ASSERT_TRUE(r.resolved) << r.body;
            EXPECT_FALSE(r.ok()) << r.body;
            EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
        }
    }
    auto created = testing_rig::call("create_memory_entry_cmd", {{"req", {{"title", "新"}, {"content", "c"}}}});
    EXPECT_FALSE(created.ok()) << created.body;
    stats::release_runtime_connection();
    auto c = probe();
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM memory_entries"), rows_before);
}

// The whole-file check runs only after an unclean end. A damaged page of a table that memory views
// do not read shows whether it ran: found means checked. A process that still has the file open
// (the window while vexalo-ipc runs) is no unclean end; its mark lives until it ends.
TEST(StatDb, TheWholeFileIsCheckedOnlyAfterAnUncleanEnd) {
    struct Case {
        const char* how;
        bool killed;
        bool damaged;
        bool checked;
    } cases[] = {
        {"owner ended cleanly", false, true, false},
        {"owner killed", true, true, true},
        // A sound check clears the killed owner's mark: the next opening checks nothing.
        {"owner killed, file sound", true, false, true},
    };
    const std::string prefix = "统计数据库已损坏 " + stats::stat_db_path().string() + ": ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        stats::release_runtime_connection();
        fs::remove_all(stats::stat_db_path().parent_path());
        exec("INSERT INTO favorites (id, session_id, created_at) VALUES ('f', 's', 't')");
        stats::release_runtime_connection();

        stat_db_owner::IpcOwner owner;
        if (c.damaged) stat_db_owner::damage_table("favorites");
        // Opened here while the owner runs: no check, so the damage goes unseen.
        auto beside = testing_rig::call("list_memory_entries_cmd");
        EXPECT_TRUE(beside.ok()) << beside.body;
        stats::release_runtime_connection();

        if (c.killed) {
            owner.kill();
        } else {
            EXPECT_EQ(owner.end_cleanly(), 0);
        }
        auto after = testing_rig::call("list_memory_entries_cmd");
        ASSERT_TRUE(after.resolved) << after.body;
        const bool found = !after.ok() && after.error().rfind(prefix, 0) == 0;
        EXPECT_EQ(found, c.checked && c.damaged) << after.body;

        if (!c.damaged) {
            stat_db_owner::damage_table("favorites");
            auto next = testing_rig::call("list_memory_entries_cmd");
            EXPECT_TRUE(next.ok()) << "checked again after a sound check: " << next.body;
        }
    }
    stats::release_runtime_connection();
}
