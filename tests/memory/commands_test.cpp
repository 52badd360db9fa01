// The six memory commands through the real command table: entry create/merge, normalising,
// refusals that change nothing, paging, update rules, the entry limit, the legacy import and the
// notes files.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "../stats/db_probe.hpp"
#include "program/command_table.hpp"
#include "memory/store.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using app::Json;
using testing_rig::call;

namespace {

// Drives the memory commands by name through call and compares the replies with what the SQLite
// table and the memory folder then hold. Most tests go through create, update and page, while
// refusals use call directly because those helpers expect success. Rows are inserted by SQL where
// a test needs exact times or a full table. The one piece of state kept in the process is the
// import flag, so it has to be cleared before the first command of a test, or a legacy file
// written by that test could be skipped.
class MemoryCommands : public ::testing::Test {
  protected:
    // The import flag is per process; each test has its own home folder.
    void SetUp() override { memory::detail::forget_json_migrated(); }
};

// Wraps the fields in the "req" object the command expects. The check is non-fatal, so after a
// refusal the test carries on with whatever data the reply holds.
Json create(const Json& req) {
    auto r = call("create_memory_entry_cmd", {{"req", req}});
    EXPECT_TRUE(r.ok()) << r.body;
    return r.data();
}

Json update(const Json& req) {
    auto r = call("update_memory_entry_cmd", {{"req", req}});
    EXPECT_TRUE(r.ok()) << r.body;
    return r.data();
}

// With no arguments the listing leaves out disabled entries; a test that has switched one off must
// pass includeDisabled to count it.
Json page(const Json& args = Json::object()) {
    auto r = call("list_memory_entries_cmd", args);
    EXPECT_TRUE(r.ok()) << r.body;
    return r.data();
}

// Every row with every column, for "nothing changed" comparisons.
std::string table_dump() {
    // Joining text with a NULL gives NULL in SQLite and group_concat skips NULLs, so without the
    // inner COALESCE a row that was never invalidated would drop out of the dump. The outer one
    // turns the NULL of an empty table into an empty string. Sorting by id in the subquery keeps
    // two dumps comparable.
    return stat_test::scalar(
        "SELECT COALESCE(group_concat(id || '|' || title || '|' || content || '|' || tags || '|' || enabled "
        "|| '|' "
        "|| updated_at || '|' || COALESCE(invalidated_at, '-'), ';'), '') FROM (SELECT * FROM memory_entries "
        "ORDER "
        "BY id)");
}

// The importer looks for the old store at this path, inside the same folder as the notes files.
fs::path legacy_file() {
    return testing_rig::vexalo_root() / "work" / "memory" / "entries.json";
}

// Builds one JSON object by splicing text. The first character of id becomes the last digit of the
// day, so id "2" gives 2024-01-02 and ids must start with a digit from 1 to 9. Extra goes in just
// before the closing brace and so needs its own leading comma.
std::string legacy_entry(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","title":"t )" + id + R"(","content":"c )" + id +
           R"(","created_at":"2024-01-01 00:00:00","updated_at":"2024-01-0)" + id.substr(0, 1) +
           R"( 00:00:00")" + extra + "}";
}

TEST_F(MemoryCommands, AllSixAreRoutedSync) {
    for (const char* name :
         {"get_memory", "list_memories", "list_memory_entries_cmd", "create_memory_entry_cmd",
          "update_memory_entry_cmd", "delete_memory_entry_cmd"}) {
        // Only the table row is looked up here; no command is run.
        const app::CommandRow* row = program::command_table().find(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->runs, app::Runs::Sync) << name;
    }
}

TEST_F(MemoryCommands, CreateAnswersTheStoredEntryWithAll17KeysInOrder) {
    auto r =
        call("create_memory_entry_cmd", {{"req", {{"content", "  以后请用中文回答  "}, {"salience", 5}}}});
    ASSERT_TRUE(r.ok()) << r.body;
    std::string keys;
    // Chains the keys into one pattern of the form .*"id":.*"title": and so on. Matching it
    // against the raw reply text tests the order of the keys as sent, and the size check below
    // then rules out an eighteenth.
    for (const char* k : {"id", "title", "content", "tags", "enabled", "source", "source_session_id",
                          "memory_type", "scope", "workspace_id", "salience", "confidence", "hit_count",
                          "last_used_at", "invalidated_at", "created_at", "updated_at"})
        keys += std::string(".*\"") + k + "\":";
    EXPECT_TRUE(std::regex_search(r.body, std::regex(keys))) << r.body;
    const Json& d = r.data();
    EXPECT_EQ(d.size(), 17u);
    EXPECT_EQ(d["content"], "以后请用中文回答");
    // No title was sent, so it is taken from the content after trimming.
    EXPECT_EQ(d["title"], "以后请用中文回答");
    EXPECT_EQ(d["tags"], Json::array());
    EXPECT_EQ(d["enabled"], true);
    EXPECT_EQ(d["source"], "manual");
    EXPECT_EQ(d["memory_type"], "semantic");
    EXPECT_EQ(d["scope"], "global");
    // The request asked for 5; salience is capped at 1.
    EXPECT_EQ(d["salience"], 1.0);
    EXPECT_EQ(d["confidence"], 0.7);
    EXPECT_EQ(d["hit_count"], 0);
    EXPECT_TRUE(d["last_used_at"].is_null());
    EXPECT_TRUE(d["invalidated_at"].is_null());
    EXPECT_EQ(d["created_at"], d["updated_at"]);
    EXPECT_TRUE(std::regex_match(d["created_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    // The pattern is that of a version 4 UUID: the third group starts with 4 and the fourth with
    // 8, 9, a or b.
    EXPECT_TRUE(
        std::regex_match(d["id"].get<std::string>(),
                         std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

TEST_F(MemoryCommands, SameContentMergesIntoTheDisabledEntry) {
    Json first = create({{"content", "  以后请用中文回答  "}, {"tags", {"x"}}});
    update({{"id", first["id"]}, {"enabled", false}});
    // The content differs from the first only in its blanks, outer and inner, and still counts as
    // the same fact. The match also has to find an entry that is switched off, otherwise a second
    // row would appear.
    Json merged = create({{"content", "以后请用 中文回答"}, {"tags", {"a"}}});
    EXPECT_EQ(merged["id"], first["id"]);
    EXPECT_EQ(merged["created_at"], first["created_at"]);
    // Tags are joined, not replaced: the stored ones come first and the new ones follow.
    EXPECT_EQ(merged["tags"], Json({"x", "a"}));
    // Stating a fact again switches its entry back on.
    EXPECT_EQ(merged["enabled"], true);
    EXPECT_TRUE(merged["invalidated_at"].is_null());
    EXPECT_EQ(page()["total_count"], 1);
    // Another type is another fact.
    EXPECT_NE(create({{"content", "以后请用中文回答"}, {"memory_type", "episodic"}})["id"], first["id"]);
}

TEST_F(MemoryCommands, CreateNormalisesItsFields) {
    struct Case {
        Json req;
        const char* key;
        Json expected;
    };
    // Each case has its own content, since a repeated one would merge into an earlier entry
    // instead of showing how a new one is filled. A workspace scope without an id falls back to
    // global, an id without a scope implies workspace, and a session scope drops the id. Tags are
    // trimmed, blanks and exact repeats go, case counts, and 30 letters are cut to 24. An unknown
    // type becomes semantic.
    const Case cases[] = {
        {{{"content", "x1"}, {"scope", "workspace"}}, "scope", "global"},
        {{{"content", "x1b"}, {"scope", "workspace"}}, "workspace_id", nullptr},
        {{{"content", "x2"}, {"workspace_id", "w"}}, "scope", "workspace"},
        {{{"content", "x3"}, {"workspace_id", "w"}, {"scope", "session"}}, "scope", "session"},
        {{{"content", "x3b"}, {"workspace_id", "w"}, {"scope", "session"}}, "workspace_id", nullptr},
        {{{"content", "x4"}, {"memory_type", " Procedural "}}, "memory_type", "procedural"},
        {{{"content", "x4b"}, {"memory_type", "fact"}}, "memory_type", "semantic"},
        {{{"content", "x5"}, {"salience", -1}}, "salience", 0.0},
        {{{"content", "x5b"}}, "salience", 0.6},
        {{{"content", "x6"}, {"tags", {" a ", "a", "", "b", "A"}}}, "tags", Json({"a", "b", "A"})},
        {{{"content", "x7"}, {"tags", {std::string(30, 't')}}}, "tags", Json({std::string(24, 't')})},
        {{{"content", "x8"}, {"source", "  "}, {"title", "  "}}, "source", "manual"},
        {{{"content", "x9"}, {"title", "  "}}, "title", "x9"},
        {{{"content", "x10"}, {"enabled", false}}, "enabled", false},
    };
    for (const auto& c : cases) EXPECT_EQ(create(c.req)[c.key], c.expected) << c.req.dump();
}

TEST_F(MemoryCommands, RefusalsChangeNothing) {
    // Puts a row in the table so that the dump has something to lose, and gives the update case a
    // real id.
    Json kept = create({{"content", "keep me"}});
    std::string before = table_dump();
    std::string cjk42, cjk43;
    // The character takes three bytes in UTF-8, so the two ids are 126 and 129 bytes long. The
    // shorter passes the length check and fails only at the lookup; the longer is refused for its
    // length.
    for (int i = 0; i < 42; ++i) cjk42 += "记";
    cjk43 = cjk42 + "记";
    struct Case {
        const char* command;
        Json args;
        std::string error;
    };
    // The update with blank content also carries a valid title. The whole request must be refused
    // before anything is written, or the dump would show the title x.
    const Case cases[] = {
        {"create_memory_entry_cmd", {{"req", {{"content", "  \n "}}}}, "记忆内容不能为空"},
        {"update_memory_entry_cmd", {{"req", {{"id", "nope"}}}}, "记忆不存在: nope"},
        {"update_memory_entry_cmd",
         {{"req", {{"id", kept["id"]}, {"content", "   "}, {"title", "x"}}}},
         "记忆内容不能为空"},
        {"delete_memory_entry_cmd", {{"memoryId", "  "}}, "记忆 ID 不能为空"},
        {"delete_memory_entry_cmd", {{"memoryId", cjk43}}, "记忆 ID 过长"},
        {"delete_memory_entry_cmd", {{"memoryId", cjk42}}, "记忆不存在: " + cjk42},
        {"update_memory_entry_cmd", {{"req", {{"id", cjk43}}}}, "记忆 ID 过长"},
    };
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        // A refusal by the command is still a resolved call: the reply has ok false, null data and
        // an error text.
        ASSERT_TRUE(r.resolved) << r.body;
        EXPECT_FALSE(r.reply["ok"].get<bool>()) << c.args.dump();
        EXPECT_TRUE(r.reply["data"].is_null());
        EXPECT_EQ(r.error(), c.error) << c.args.dump();
        EXPECT_EQ(table_dump(), before) << c.args.dump();
    }
    // A request without the content field fails earlier, as an unresolved call and not as a
    // refusal in the reply.
    auto unread = call("create_memory_entry_cmd", {{"req", Json::object()}});
    EXPECT_FALSE(unread.resolved);
    EXPECT_EQ(table_dump(), before);
    // Blanks around an id are not part of it.
    EXPECT_TRUE(
        call("delete_memory_entry_cmd", {{"memoryId", " " + kept["id"].get<std::string>() + " "}}).ok());
    EXPECT_EQ(page()["total_count"], 0);
}

TEST_F(MemoryCommands, PagesRunNewestFirst) {
    // The rows go in by SQL because stored times have a resolution of one second, so entries made
    // through the command in quick succession could tie. Here e0 to e24 are one second apart, and
    // i stays below 60 as it fills the seconds field.
    for (int i = 0; i < 25; ++i) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "2024-01-01 00:00:%02d", i);
        stat_test::exec(
            std::string("INSERT INTO memory_entries (id, title, content, created_at, updated_at) VALUES "
                        "('e") +
            std::to_string(i) + "', 't', 'c', '" + stamp + "', '" + stamp + "')");
    }
    struct Case {
        Json args;
        std::size_t items;
        Json next;
    };
    // The cursor is an offset into the sorted list. Limit 10 from cursor 10 returns ten rows and
    // points to 20; from 20 only five are left, so next_cursor is null. A limit of 0 is raised to
    // 1, and a cursor past the end gives an empty page without an error.
    const Case cases[] = {{{{"limit", 10}, {"cursor", 20}}, 5, nullptr},
                          {{{"limit", 10}}, 10, 10},
                          {{{"limit", 10}, {"cursor", 10}}, 10, 20},
                          {{{"limit", 0}}, 1, 1},
                          {Json::object(), 25, nullptr},
                          {{{"cursor", 30}}, 0, nullptr}};
    for (const auto& c : cases) {
        Json p = page(c.args);
        EXPECT_EQ(p["items"].size(), c.items) << c.args.dump();
        EXPECT_EQ(p["next_cursor"], c.next) << c.args.dump();
        // The total counts the whole list, whatever the page holds.
        EXPECT_EQ(p["total_count"], 25) << c.args.dump();
    }
    Json all = page();
    EXPECT_EQ(all["items"][0]["id"], "e24");
    EXPECT_EQ(all["items"][24]["id"], "e0");
}

TEST_F(MemoryCommands, UpdateRules) {
    Json e = create({{"content", "u1"}});
    for (int i = 0; i < 23; ++i) create({{"content", "other " + std::to_string(i)}});
    std::string id = e["id"];

    // Invalidating does two things at once: it stamps the time and disables the entry. The default
    // listing therefore falls from 24 to 23.
    Json inv = update({{"id", id}, {"invalidate", true}});
    EXPECT_EQ(inv["enabled"], false);
    EXPECT_TRUE(inv["invalidated_at"].is_string());
    EXPECT_EQ(page()["total_count"], 23);
    EXPECT_EQ(page({{"includeDisabled", true}})["total_count"], 24);

    // Taking the invalidation back also enables the entry, though the request doesn't mention
    // enabled.
    Json back = update({{"id", id}, {"invalidate", false}});
    EXPECT_EQ(back["enabled"], true);
    EXPECT_TRUE(back["invalidated_at"].is_null());

    // An explicit enabled value wins over the switch-on that invalidate false would bring.
    Json off = update({{"id", id}, {"enabled", false}, {"invalidate", false}});
    EXPECT_EQ(off["enabled"], false);
    EXPECT_TRUE(off["invalidated_at"].is_null());

    // Scope and workspace id are kept consistent when only one is sent: an id alone moves the
    // entry to workspace scope, and going back to global clears the id.
    Json ws = update({{"id", id}, {"workspace_id", "w"}});
    EXPECT_EQ(ws["scope"], "workspace");
    EXPECT_EQ(ws["workspace_id"], "w");
    Json global = update({{"id", id}, {"scope", "global"}});
    EXPECT_TRUE(global["workspace_id"].is_null());
    EXPECT_EQ(global["scope"], "global");

    // The title u1 was filled from the first content at creation. Changing the content later
    // doesn't derive it again.
    Json retitled = update({{"id", id}, {"content", " 新内容 "}, {"salience", 9}});
    EXPECT_EQ(retitled["content"], "新内容");
    EXPECT_EQ(retitled["title"], "u1");  // a title of its own stays
    EXPECT_EQ(retitled["salience"], 1.0);
    EXPECT_EQ(retitled["created_at"], e["created_at"]);
    EXPECT_EQ(retitled["source"], "manual");
}

TEST_F(MemoryCommands, NewEntryBeyondTheLimitDropsTheOldestAndAMergeDropsNothing) {
    // Fills the table with 2000 rows. They share one created_at, and updated_at is i seconds after
    // midnight, so old1 is the stalest and old2000 sits at 00:33:20.
    stat_test::exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO memory_entries (id, title, content, created_at, updated_at) "
        "SELECT 'old' || i, 't', 'filler ' || i, '2020-01-01 00:00:00', printf('2020-01-01 %02d:%02d:%02d', "
        "i / 3600, "
        "(i / 60) % 60, i % 60) FROM n");
    // This would be row 2001, so one has to go: old1 leaves, while old2 and the new entry stay.
    Json fresh = create({{"content", "brand new"}});
    EXPECT_EQ(page({{"includeDisabled", true}})["total_count"], 2000);
    EXPECT_EQ(stat_test::scalar("SELECT COUNT(*) FROM memory_entries WHERE id = 'old1'"), "0");
    EXPECT_EQ(stat_test::scalar("SELECT COUNT(*) FROM memory_entries WHERE id = 'old2'"), "1");
    EXPECT_EQ(stat_test::scalar("SELECT COUNT(*) FROM memory_entries WHERE id = '" +
                                fresh["id"].get<std::string>() + "'"),
              "1");
    // Differs from the fresh entry only in case and spacing, so it merges. No row is added, and
    // room must not be made before that is known, or old2 would be lost.
    create({{"content", "Brand  New"}});
    EXPECT_EQ(stat_test::scalar("SELECT COUNT(*) FROM memory_entries WHERE id = 'old2'"), "1");
}

TEST_F(MemoryCommands, ParallelCreatesOfOneFactMakeOneEntry) {
    // Sized before the threads start and never resized. Each thread writes only its own slot, so
    // the vector needs no lock.
    std::vector<std::string> ids(10);
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i) {
        threads.emplace_back([&ids, i] {
            auto r = call("create_memory_entry_cmd", {{"req", {{"content", "并发的同一条记忆"}}}});
            if (r.ok()) ids[i] = r.data()["id"];
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(page()["total_count"], 1);
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
    // Failed calls leave their slot empty, and ten empty ids would pass the equality check above.
    EXPECT_FALSE(ids[0].empty());
}

TEST_F(MemoryCommands, LegacyFileIsImportedOnceAndMovedAside) {
    // The file must be in place before the first command, because that is when the import is
    // tried. Entry 2 carries out-of-range values to show that imported fields are normalised like
    // those of a create.
    testing_rig::write_file(legacy_file(), R"({"version":1,"entries":[)" + legacy_entry("1") + "," +
                                               legacy_entry("2", R"(,"salience":5,"memory_type":"fact")") +
                                               "," + legacy_entry("3") + "]}");
    // The first operation is a create: it must not wait on its own lock.
    Json made = create({{"content", "new one"}});
    EXPECT_FALSE(made.empty());
    Json all = page();
    // Three imported entries plus the one just created.
    EXPECT_EQ(all["total_count"], 4);
    // Without this flag the loop would pass silently if entry 2 had not been imported.
    bool seen = false;
    for (const auto& item : all["items"]) {
        if (item["id"] != "2") continue;
        seen = true;
        EXPECT_EQ(item["salience"], 1.0);
        EXPECT_EQ(item["memory_type"], "semantic");
    }
    EXPECT_TRUE(seen);
    EXPECT_FALSE(fs::exists(legacy_file()));
    EXPECT_TRUE(fs::exists(legacy_file().string() + ".bak"));
}

TEST_F(MemoryCommands, LegacyFileWithARepeatedIdImportsTheFirst) {
    // The third entry reuses id 1 with another title. A repeated id must not fail the import or
    // overwrite the row already taken.
    testing_rig::write_file(legacy_file(), R"({"entries":[)" + legacy_entry("1") + "," + legacy_entry("2") +
                                               "," + legacy_entry("1", R"(,"title":"again")") + "]}");
    Json all = page();
    EXPECT_EQ(all["total_count"], 2);
    EXPECT_EQ(stat_test::scalar("SELECT title FROM memory_entries WHERE id = '1'"), "t 1");
}

TEST_F(MemoryCommands, LegacyFileThatCannotBeImportedIsLeftAlone) {
    // A case with an error_start expects the same failure from four commands; the others only
    // check that the file is left untouched.
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string error_start;  // empty: success
        bool file_stays;
    };
    const std::string path = legacy_file().string();
    const Case cases[] = {
        {"no created_at",
         [] {
             testing_rig::write_file(
                 legacy_file(), R"({"entries":[{"id":"a","title":"t","content":"c","updated_at":"u"}]})");
         },
         "解析旧版结构化记忆失败 " + path + ": ", true},
        {"a folder", [] { fs::create_directories(legacy_file()); },
         "结构化记忆迁移失败，路径不是文件: " + path, true},
        {"table not empty",
         [] {
             // The row is disabled on purpose: even an entry hidden from the default listing makes
             // the table count as filled, and the import is skipped.
             stat_test::exec(
                 "INSERT INTO memory_entries (id, title, content, enabled, created_at, updated_at) VALUES "
                 "('d', 't', 'c', 0, 'c', 'u')");
             testing_rig::write_file(legacy_file(), R"({"entries":[)" + legacy_entry("1") + "]}");
         },
         "", true},
        {"white space", [] { testing_rig::write_file(legacy_file(), " \n\t "); }, "", true},
        {"no entries", [] { testing_rig::write_file(legacy_file(), R"({"entries":[]})"); }, "", true},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left behind. A remembered import would stop this one from
        // being tried, leftover rows would make the table count as filled, and remove_all also
        // handles the case where the path is a folder.
        memory::detail::forget_json_migrated();
        fs::remove_all(legacy_file());
        stat_test::exec("DELETE FROM memory_entries");
        c.prepare();
        // A folder has no text to compare, so it gets an empty string and the content check below
        // passes over it.
        std::string before = fs::is_regular_file(legacy_file()) ? testing_rig::read_file(legacy_file()) : "";
        for (const char* command : {"list_memory_entries_cmd", "create_memory_entry_cmd",
                                    "update_memory_entry_cmd", "delete_memory_entry_cmd"}) {
            Json args = Json::object();
            if (std::string(command) == "create_memory_entry_cmd") args = {{"req", {{"content", "x"}}}};
            if (std::string(command) == "update_memory_entry_cmd") args = {{"req", {{"id", "d"}}}};
            if (std::string(command) == "delete_memory_entry_cmd") args = {{"memoryId", "zz"}};
            auto r = call(command, args);
            // Replies aren't judged in these cases, because some commands are refused for reasons
            // of their own, such as deleting the unknown id zz.
            if (c.error_start.empty()) continue;
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The parse error goes on with details that the test doesn't fix.
            EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << c.name << " " << command << ": " << r.body;
        }
        EXPECT_EQ(fs::exists(legacy_file()), c.file_stays) << c.name;
        if (fs::is_regular_file(legacy_file())) {
            EXPECT_EQ(testing_rig::read_file(legacy_file()), before) << c.name;
        }
        if (!c.error_start.empty()) {
            // While the import fails, even the create must not write a row: a filled table would
            // make later commands skip the file.
            EXPECT_EQ(stat_test::scalar("SELECT COUNT(*) FROM memory_entries"), "0") << c.name;
        }
        EXPECT_FALSE(fs::exists(legacy_file().string() + ".bak")) << c.name;
    }
}

TEST_F(MemoryCommands, MendedLegacyFileIsImportedByTheNextCommand) {
    testing_rig::write_file(legacy_file(),
                            R"({"entries":[{"id":"a","title":"t","content":"c","updated_at":"u"}]})");
    // A failed import must not set the flag. Nothing resets it between the two commands, so the
    // second succeeds only if the import is tried again.
    EXPECT_FALSE(call("list_memory_entries_cmd").ok());
    testing_rig::write_file(
        legacy_file(),
        R"({"entries":[{"id":"a","title":"t","content":"c","created_at":"c","updated_at":"u"}]})");
    EXPECT_EQ(page()["total_count"], 1);
    EXPECT_TRUE(fs::exists(legacy_file().string() + ".bak"));
}

fs::path notes_dir() {
    return testing_rig::vexalo_root() / "work" / "memory";
}

TEST_F(MemoryCommands, NotesFilesAreReadByName) {
    fs::create_directories(notes_dir());
    testing_rig::write_file(notes_dir() / "memory.md", "主记忆");
    testing_rig::write_file(notes_dir() / "notes.md", "笔记");
    struct Case {
        Json args;
        std::string data;   // when ok
        std::string error;  // when refused
    };
    // No name, MAIN in capitals and a padded memory lead to memory.md. A name with a slash or
    // backslash is refused, and a missing file reads as empty text with ok true.
    const Case cases[] = {{Json::object(), "主记忆", ""},
                          {{{"fileName", "MAIN"}}, "主记忆", ""},
                          {{{"fileName", " memory "}}, "主记忆", ""},
                          {{{"fileName", "notes"}}, "笔记", ""},
                          {{{"fileName", "a.MD"}}, "", ""},
                          {{{"fileName", "../x"}}, "", "记忆文件名不合法"},
                          {{{"fileName", "a/b"}}, "", "记忆文件名不合法"},
                          {{{"fileName", "a\\b"}}, "", "记忆文件名不合法"}};
    for (const auto& c : cases) {
        auto r = call("get_memory", c.args);
        ASSERT_TRUE(r.resolved);
        // The error field decides which kind of case this is, since empty data is also a valid
        // answer.
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << r.body;
            EXPECT_EQ(r.data(), c.data) << c.args.dump();
        } else {
            EXPECT_EQ(r.error(), c.error) << c.args.dump();
        }
    }
    // The upper-case ending isn't taken as the extension, so .md is added and a.MD is read from
    // a.MD.md.
    testing_rig::write_file(notes_dir() / "a.MD.md", "大写");
    EXPECT_EQ(call("get_memory", {{"fileName", "a.MD"}}).data(), "大写");
}

TEST_F(MemoryCommands, NotesListPutsTheMainFileFirstThenNewestDaily) {
    // A folder whose name ends in .md must not show up in the list, nor may notes.txt or X.MD.
    fs::create_directories(notes_dir() / "sub.md");
    for (const char* name : {"2024-01-01.md", "2024-01-02.md", "notes.txt", "X.MD", "memory.md"})
        testing_rig::write_file(notes_dir() / name, "abc");
    auto r = call("list_memories");
    ASSERT_TRUE(r.ok()) << r.body;
    std::vector<std::string> names;
    for (const auto& item : r.data()) names.push_back(item["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"memory.md", "2024-01-02.md", "2024-01-01.md"}));
    // Run on the raw text to pin the key order. The size is 3 because each file holds "abc".
    EXPECT_TRUE(std::regex_search(
        r.body,
        std::regex(
            R"("name":.*"kind":"main","size_bytes":3,"updated_at":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d","path":")")))
        << r.body;
    EXPECT_EQ(r.data()[1]["kind"], "daily");

    // Without its file the main entry is still listed first, with size 0, no time and the path
    // where it would be. The count of 3 is that placeholder plus the two daily files.
    fs::remove(notes_dir() / "memory.md");
    auto without = call("list_memories");
    ASSERT_TRUE(without.ok());
    EXPECT_EQ(without.data()[0]["name"], "memory.md");
    EXPECT_EQ(without.data()[0]["size_bytes"], 0);
    EXPECT_TRUE(without.data()[0]["updated_at"].is_null());
    EXPECT_EQ(without.data()[0]["path"], (notes_dir() / "memory.md").string());
    EXPECT_EQ(without.data().size(), 3u);
}

}  // namespace
