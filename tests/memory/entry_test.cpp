// The shared entry rules: similarity, dedupe key, lookup id, the normalisers, and the table's
// tolerant row reader and all-or-nothing batch import.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../stats/db_probe.hpp"
#include "memory/entry.hpp"
#include "stats/stat.hpp"
#include "support/test_env.hpp"
#include "util/text.hpp"

namespace {

// Calls the memory functions directly first, then drives the SQLite side of stats with rows built
// by row_named or by raw SQL from entry_columns. The table tests write with an upsert, a batch
// import or plain SQL and read back through the list, find and count functions, so a fault on
// either side shows. Several of them assert exact row counts and so rely on starting with an empty
// memory_entries table.
TEST(MemorySimilarity, JaccardOfCharacterPairsIgnoringCaseAndWhiteSpace) {
    struct Case {
        const char* a;
        const char* b;
        double expected;
    };
    // The score is shared pairs over distinct pairs: "abc" gives {ab, bc} and "abd" gives {ab,
    // bd}, so one of three is shared, 1/3. A side without any character scores 0.0 instead of
    // dividing by nothing.
    const Case cases[] = {{"abc", "abd", 1.0 / 3.0}, {"a", "a", 1.0},
                          {"A B", "ab", 1.0},        {"", "x", 0.0},
                          {" \n\t", "x", 0.0},       {"以后用中文", "以后用中文", 1.0},
                          {"ab", "a", 0.0},          {"ÄB", "äb", 1.0}};
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(memory::lexical_similarity(c.a, c.b), c.expected) << c.a << " / " << c.b;
    }
    EXPECT_EQ(memory::char_bigrams("abc"), (std::set<std::string>{"ab", "bc"}));
    // One character forms no pair, so the character itself becomes the set. That is why "a"
    // against "a" scores 1.0 above, while "ab" against "a" shares nothing.
    EXPECT_EQ(memory::char_bigrams(" Q "), (std::set<std::string>{"q"}));
}

TEST(MemoryNormalisers, DedupeKeyAndLookupId) {
    EXPECT_EQ(memory::normalize_dedupe_key("Use  Tabs\n"), "usetabs");
    EXPECT_EQ(memory::normalize_dedupe_key("use tabs"), memory::normalize_dedupe_key("Use  Tabs\n"));
    // White space is removed rather than collapsed to one space, so a stray space inside a Chinese
    // sentence still leads to the same key.
    EXPECT_EQ(memory::normalize_dedupe_key("以后请用 中文回答"),
              memory::normalize_dedupe_key("以后请用中文回答"));

    struct Case {
        std::string id;
        std::string expected;  // the id, or the error text
    };
    std::string cjk42, cjk43;
    // The id limit is 128 bytes, not characters. This character takes 3 bytes in UTF-8, so 42 of
    // them are 126 bytes and fit, while 43 are 129 and do not.
    for (int i = 0; i < 42; ++i) cjk42 += "记";
    cjk43 = cjk42 + "记";
    const Case cases[] = {{std::string(128, 'a'), std::string(128, 'a')},
                          {std::string(129, 'a'), "记忆 ID 过长"},
                          {cjk42, cjk42},
                          {cjk43, "记忆 ID 过长"},
                          {"  \n", "记忆 ID 不能为空"},
                          {"  x1 ", "x1"}};
    for (const auto& c : cases) {
        auto r = memory::normalize_entry_lookup_id(c.id);
        // Folds both outcomes into one string, so a case can expect either the trimmed id or the
        // error text.
        EXPECT_EQ(r ? *r : r.error(), c.expected) << c.id.size();
    }
}

TEST(MemoryNormalisers, TypesScopesTitlesAndTags) {
    EXPECT_EQ(memory::normalize_memory_type(" Procedural ", "semantic"), "procedural");
    // An unknown type gives way to the second argument, just as an absent one does; it is not an
    // error.
    EXPECT_EQ(memory::normalize_memory_type("fact", "semantic"), "semantic");
    EXPECT_EQ(memory::normalize_memory_type(std::nullopt, "episodic"), "episodic");
    EXPECT_EQ(memory::normalize_scope("SESSION", "global"), "session");
    EXPECT_EQ(memory::normalize_scope("team", "global"), "global");
    EXPECT_EQ(memory::normalize_title(std::nullopt, "abc"), "abc");
    // A blank title takes the fallback exactly as given, even a single space. The fixed title
    // steps in only when the fallback is empty too.
    EXPECT_EQ(memory::normalize_title("  ", " "), " ");
    EXPECT_EQ(memory::normalize_title("  ", ""), "未命名记忆");
    EXPECT_EQ(memory::normalize_title(std::string(70, 'x'), "f"), std::string(64, 'x'));

    // Tags are trimmed before they are compared, so " a " and "a" are one. The comparison keeps
    // case, so "A" survives, and the first occurrence sets the order.
    EXPECT_EQ(memory::normalize_tags({" a ", "a", "", "b", "A"}), (std::vector<std::string>{"a", "b", "A"}));
    std::vector<std::string> many;
    for (int i = 0; i < 20; ++i) many.push_back("t" + std::to_string(i));
    EXPECT_EQ(memory::normalize_tags(many).size(), 12u);
    std::string long_tag;
    for (int i = 0; i < 30; ++i) long_tag += "标";
    // The cut counts characters: 30 characters of 3 bytes each come down to 24 characters, with
    // none split in the middle.
    EXPECT_EQ(util::count_code_points(memory::normalize_tags({long_tag})[0]), 24u);

    auto blank = memory::normalize_content(" \n ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "记忆内容不能为空");
}

TEST(MemoryNormalisers, RowMappingClampsAndCuts) {
    memory::MemoryEntry e;
    e.id = "x";
    e.memory_type = " Procedural ";
    e.scope = "SESSION";
    e.workspace_id = std::string(300, 'w');
    // Out-of-range scores are pulled to the nearest bound of 0 to 1 rather than refused, so 1.7
    // becomes 1.0 and -0.2 becomes 0.0.
    e.salience = 1.7;
    e.confidence = -0.2;
    // A blank timestamp is stored as absent, so readers need not tell white space from "never
    // used".
    e.last_used_at = "   ";
    stats::MemoryEntryRow r = memory::entry_to_row(e);
    EXPECT_EQ(r.memory_type, "procedural");
    EXPECT_EQ(r.scope, "session");
    EXPECT_EQ(r.workspace_id->size(), 256u);
    EXPECT_EQ(r.salience, 1.0);
    EXPECT_EQ(r.confidence, 0.0);
    EXPECT_FALSE(r.last_used_at);
    // Clamping lets NaN through, so a mapped row is not certain to hold a salience from 0 to 1.
    // The batch import test below shows what such a row does at the table.
    e.salience = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(memory::entry_to_row(e).salience));
}

TEST(MemoryEntryJson, RequiredKeysAndDefaults) {
    // The unknown key "extra" is ignored, and each optional key left out takes its default.
    auto full = memory::entry_from_json(app::Json::parse(
        R"({"id":"a","title":"t","content":"c","created_at":"x","updated_at":"y","extra":1})"));
    ASSERT_TRUE(full) << full.error();
    EXPECT_TRUE(full->tags.empty());
    EXPECT_TRUE(full->enabled);
    EXPECT_EQ(full->salience, 0.6);
    EXPECT_EQ(full->source, "manual");
    auto missing =
        memory::entry_from_json(app::Json::parse(R"({"id":"a","title":"t","content":"c","updated_at":"y"})"));
    // A missing required key is an error whose text names the key; it is not filled with a
    // default.
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("created_at"), std::string::npos);
}

// Takes the VALUES tuple as raw SQL, so a test can store values of a wrong type that the typed
// upsert could not carry. The tuple must follow the column order given here; columns not named
// take the table's own defaults.
std::string entry_columns(const std::string& values) {
    return "INSERT INTO memory_entries (id, title, content, tags, enabled, source, created_at, updated_at, "
           "salience, "
           "hit_count) VALUES " +
           values;
}

TEST(MemoryTable, RowReaderFallsBackOnUnreadableOptionalColumns) {
    // NOT NULL columns cannot hold NULL, so the fallbacks are shown with values of the wrong type.
    stat_test::exec(entry_columns("('r1', 't', 'c', 'oops', 'yes', 'manual', 'c1', 'u1', 3, -3)"));
    // SQLite keeps a blob as a blob even in a TEXT column, so the reader meets tags that are not
    // text at all. The later 'oops' is text that is not JSON; both must end as an empty list.
    stat_test::exec("UPDATE memory_entries SET tags = X'00' WHERE id = 'r1'");
    auto rows = stats::list_memory_entries_db(true, std::nullopt, std::nullopt);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    const auto& r = rows->front();
    EXPECT_TRUE(r.tags.empty());
    // The text 'yes' is no number, so enabled falls back to true. The numbers are readable but out
    // of range: hit_count -3 is raised to 0 and salience 3 lowered to 1.0.
    EXPECT_TRUE(r.enabled);
    EXPECT_EQ(r.hit_count, 0);
    EXPECT_EQ(r.salience, 1.0);

    stat_test::exec("UPDATE memory_entries SET tags = 'oops', enabled = 0 WHERE id = 'r1'");
    auto again = stats::find_memory_entry_by_id_db("r1");
    // Two layers are checked: the outer result says the query worked, the inner optional says a
    // row was found.
    ASSERT_TRUE(again && *again);
    EXPECT_TRUE((*again)->tags.empty());
    // A readable 0 is honoured; the fallback to true covers only values that cannot be read.
    EXPECT_FALSE((*again)->enabled);

    // A required column that is not text fails the whole list with the list's prefix.
    stat_test::exec(entry_columns("('r2', X'35', 'c', '[]', 1, 'manual', 'c2', 'u2', 0.5, 0)"));
    auto broken = stats::list_memory_entries_db(true, std::nullopt, std::nullopt);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().rfind("解析记忆失败: ", 0), 0u) << broken.error();
}

TEST(MemoryTable, NullTagsAndEnabledReadAsDefaults) {
    // A table of the older shape without the NOT NULL constraints, as a hand-edited file may have.
    (void)stats::ensure_stat_store();
    // The runtime connection is released before another one drops and rebuilds the table, so the
    // next stats call starts from a new connection.
    stats::release_runtime_connection();
    auto c = stat_test::probe();
    ASSERT_TRUE(
        c.exec("DROP TABLE memory_entries; CREATE TABLE memory_entries (id TEXT PRIMARY KEY, title TEXT, "
               "content TEXT, tags TEXT, enabled INTEGER, source TEXT, source_session_id TEXT, created_at "
               "TEXT, updated_at TEXT, memory_type TEXT, scope TEXT, workspace_id TEXT, salience REAL, "
               "confidence REAL, hit_count INTEGER, last_used_at TEXT, invalidated_at TEXT, character_id "
               "TEXT);"
               "INSERT INTO memory_entries (id, title, content, tags, enabled, created_at, updated_at, "
               "salience, hit_count) VALUES ('n', 't', 'c', NULL, NULL, 'c', 'u', 3, -3);"));
    auto found = stats::find_memory_entry_by_id_db("n");
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    const auto& r = **found;
    EXPECT_TRUE(r.tags.empty());
    EXPECT_TRUE(r.enabled);
    // The INSERT leaves out source, memory_type, scope and confidence, and this table declares no
    // defaults, so they are NULL. The values expected here come from the reader.
    EXPECT_EQ(r.source, "manual");
    EXPECT_EQ(r.memory_type, "semantic");
    EXPECT_EQ(r.scope, "global");
    EXPECT_EQ(r.salience, 1.0);
    EXPECT_EQ(r.confidence, 0.7);
    EXPECT_EQ(r.hit_count, 0);
}

// Builds the smallest row the upsert accepts. The fixed created_at lets a test see whether a later
// write replaced it.
stats::MemoryEntryRow row_named(const std::string& id, double salience = 0.5) {
    stats::MemoryEntryRow r;
    r.id = id;
    r.title = id;
    r.content = "content " + id;
    r.created_at = r.updated_at = "2024-01-01 00:00:00";
    r.salience = salience;
    return r;
}

TEST(MemoryTable, BatchImportIsAllOrNothing) {
    ASSERT_TRUE(stats::upsert_memory_entry_db(row_named("kept")));
    // A NaN salience reaches SQLite as NULL and breaks the NOT NULL constraint on the third row.
    std::vector<stats::MemoryEntryRow> rows = {row_named("a"), row_named("b"),
                                               row_named("c", std::numeric_limits<double>::quiet_NaN())};
    auto failed = stats::import_memory_entries_batch(rows);
    ASSERT_FALSE(failed);
    // The message counts rows from one, so the row at index 2 is reported as the third.
    EXPECT_EQ(failed.error().rfind("导入第 3 条记忆失败: ", 0), 0u) << failed.error();
    // Only "kept" remains: "a" and "b" had been accepted before the third row failed and were
    // rolled back with it.
    EXPECT_EQ(*stats::count_memory_entries_db_filtered(true), 1);

    // No transaction stays open: a later write lands and survives a reconnect.
    rows = {row_named("a"), row_named("kept"), row_named("a")};
    auto done = stats::import_memory_entries_batch(rows);
    ASSERT_TRUE(done) << done.error();
    // Only new rows count. "kept" is already stored and the second "a" repeats the first, and both
    // are skipped without an error.
    EXPECT_EQ(*done, 1u);
    stats::release_runtime_connection();
    EXPECT_EQ(*stats::count_memory_entries_db_filtered(true), 2);
    auto empty = stats::import_memory_entries_batch({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, 0u);
}

TEST(MemoryTable, UpsertKeepsCreatedAtAndSessionWhenAbsent) {
    auto r = row_named("u");
    r.source_session_id = "s1";
    ASSERT_TRUE(stats::upsert_memory_entry_db(r));
    r.created_at = "2030-01-01 00:00:00";
    // An absent session id means "leave it as it is", not "clear it"; the later "s2" shows that a
    // present one does replace the stored value.
    r.source_session_id.reset();
    r.title = "new";
    ASSERT_TRUE(stats::upsert_memory_entry_db(r));
    auto got = **stats::find_memory_entry_by_id_db("u");
    EXPECT_EQ(got.created_at, "2024-01-01 00:00:00");
    EXPECT_EQ(got.source_session_id, "s1");
    EXPECT_EQ(got.title, "new");
    r.source_session_id = "s2";
    ASSERT_TRUE(stats::upsert_memory_entry_db(r));
    EXPECT_EQ((**stats::find_memory_entry_by_id_db("u")).source_session_id, "s2");
}

TEST(MemoryTable, ScopeAndPromptListings) {
    // An ASSERT inside this lambda leaves only the lambda, so a failed put marks the test as
    // failed but the lines after it still run.
    auto put = [](const std::string& id, const std::string& scope, std::optional<std::string> ws,
                  std::optional<std::string> session, bool enabled, std::optional<std::string> invalidated) {
        auto r = row_named(id);
        r.scope = scope;
        r.workspace_id = ws;
        r.source_session_id = session;
        r.enabled = enabled;
        r.invalidated_at = invalidated;
        ASSERT_TRUE(stats::upsert_memory_entry_db(r));
    };
    put("g", "global", {}, {}, true, {});
    put("g-off", "global", {}, {}, false, {});
    // A blank invalidated_at counts as not invalidated, so this row must still reach the prompt
    // listing, unlike "g-inv".
    put("g-blank", "global", {}, {}, true, "  ");
    put("g-inv", "global", {}, {}, true, "2024-01-01 00:00:00");
    put("w", "workspace", "w1", {}, true, {});
    put("s1", "session", {}, "s1", true, {});
    put("s2", "session", {}, "s2", true, {});
    // Expects a successful result, since it dereferences without checking. Collecting into a set
    // leaves the row order out of the comparison.
    auto ids = [](const util::Result<std::vector<stats::MemoryEntryRow>>& rows) {
        std::set<std::string> out;
        for (const auto& r : *rows) out.insert(r.id);
        return out;
    };
    using S = std::set<std::string>;
    // A blank workspace id matches nothing, whereas a session listing without a session id returns
    // the rows of every session.
    EXPECT_EQ(ids(stats::list_memory_entries_for_scope_db("workspace", std::string(" "), {}, true)), S{});
    EXPECT_EQ(ids(stats::list_memory_entries_for_scope_db("session", {}, {}, true)), (S{"s1", "s2"}));
    // The false flag drops disabled rows only; the invalidated "g-inv" stays in this listing.
    EXPECT_EQ(ids(stats::list_memory_entries_for_scope_db("Global", {}, {}, false)),
              (S{"g", "g-blank", "g-inv"}));
    // An unknown scope is read as global.
    EXPECT_EQ(ids(stats::list_memory_entries_for_scope_db("x", {}, {}, true)),
              (S{"g", "g-off", "g-blank", "g-inv"}));
    // The prompt listing joins global rows with those of the given workspace and session. It
    // leaves out "g-off" as disabled, "g-inv" as invalidated and "s2" as another session's.
    EXPECT_EQ(ids(stats::list_memory_entries_for_prompt_db(std::string("w1"), std::string("s1"), 400)),
              (S{"g", "g-blank", "w", "s1"}));
    EXPECT_EQ(ids(stats::list_memory_entries_for_prompt_db({}, {}, 400)), (S{"g", "g-blank"}));
    // A limit of 0 is raised to 1 here, while list_memory_entries_db at the end of this file takes
    // 0 literally and returns nothing.
    EXPECT_EQ(stats::list_memory_entries_for_prompt_db({}, {}, 0)->size(), 1u);
}

TEST(MemoryTable, MarkUsedCountsEachRowOnce) {
    ASSERT_TRUE(stats::upsert_memory_entry_db(row_named("m")));
    // Ids are trimmed and deduplicated before the update, so "m" and " m " add one hit, not two,
    // and the empty id is dropped.
    ASSERT_TRUE(stats::mark_memory_entries_used_db({"m", " m ", ""}, "2025-01-01 10:00:00"));
    auto got = **stats::find_memory_entry_by_id_db("m");
    EXPECT_EQ(got.hit_count, 1);
    EXPECT_EQ(got.last_used_at, "2025-01-01 10:00:00");
    // With only blank ids the call succeeds and touches no row.
    ASSERT_TRUE(stats::mark_memory_entries_used_db({" ", ""}, "later"));
    EXPECT_EQ((**stats::find_memory_entry_by_id_db("m")).hit_count, 1);
    // Deleting an unknown id is a success that carries false, not an error.
    EXPECT_FALSE(*stats::delete_memory_entry_db("nope"));
    EXPECT_EQ(stats::list_memory_entries_db(true, 0u, std::nullopt)->size(), 0u);
}

}  // namespace
