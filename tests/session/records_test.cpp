// Session records: the id rule, the lenient reader, the exact state.json text, the small updates, the
// list order and the list cache.
#include <thread>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>

#include "config/settings.hpp"
#include "fixture.hpp"
#include "support/disk_faults.hpp"

using app::Json;
using session_test::SessionTest;
using testing_rig::call;

namespace {

// Adds nothing to the shared fixture. The class sits in the unnamed namespace, yet the tests after
// that namespace closes can still name it, since they are in the same file.
class RecordsTest : public SessionTest {};

TEST_F(RecordsTest, IdRuleAndResolve) {
    // 128 characters is the longest id accepted; the next line shows that one more is refused.
    EXPECT_TRUE(session::is_valid_session_id(std::string(128, 'a')));
    EXPECT_FALSE(session::is_valid_session_id(std::string(129, 'a')));
    // One sample for each way to fail: empty, a dot, a slash, a blank, a non-ASCII letter and the
    // parent folder. An id is also the name of a folder under the sessions folder, so it must not
    // be able to name a path elsewhere.
    for (const char* bad : {"", "a.b", "a/b", "a b", "é", ".."})
        EXPECT_FALSE(session::is_valid_session_id(bad)) << bad;
    // Blanks and tabs at the ends are trimmed before the rule is applied.
    EXPECT_EQ(*session::resolve_session_id(std::string("  abc_1 \t")), "abc_1");
    // Input of blanks alone counts as no id and gets a fresh one. The checks below fit a version 4
    // UUID: 36 characters in groups of 8, 4, 4, 4 and 12, so index 14 (8+1+4+1) opens the third
    // group and holds the version digit.
    auto fresh = session::resolve_session_id(std::string("   "));
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh->size(), 36u);
    EXPECT_EQ((*fresh)[14], '4');
    // A malformed id is an error and is not replaced by a fresh one, as blank input is.
    EXPECT_EQ(session::resolve_session_id(std::string("a.b")).error(), "会话 ID 不合法");
}

TEST_F(RecordsTest, LenientReaderTable) {
    struct Case {
        const char* json;
        std::uint32_t count;
        bool pinned;
    };
    // message_count and pinned in their accepted and refused forms.
    const Case cases[] = {
        {R"({"message_count":"12","pinned":"Yes"})", 12, true},
        {R"({"message_count":"+7","pinned":2})", 7, true},
        {R"({"message_count":"-1","pinned":-1})", 0, false},
        {R"({"message_count":1.5,"pinned":"2"})", 0, false},
        {R"({"message_count":4294967296,"pinned":"on"})", 0, true},
        {R"({"message_count":"abc","pinned":null})", 0, false},
    };
    // A refused count reads as 0 and a refused pin as false; neither makes the read fail.
    // 4294967296 is 2^32, one past what 32 bits hold. The number 2 counts as pinned while the
    // string "2" does not.
    for (const Case& c : cases) {
        testing_rig::write_file(dir("s") / "state.json", c.json);
        auto info = session::read_session_info(dir("s") / "state.json", "s");
        EXPECT_EQ(info.message_count, c.count) << c.json;
        EXPECT_EQ(info.pinned, c.pinned) << c.json;
    }
    testing_rig::write_file(dir("s") / "state.json",
                            R"({"id":"other","state":" paused","title":"   ","child_session_ids":[],)"
                            R"("context_compression":{"summary":"x","compressed_up_to_message_index":1}})");
    auto info = session::read_session_info(dir("s") / "state.json", "s");
    // The id comes from the caller's argument; the "other" written in the file is ignored.
    EXPECT_EQ(info.id, "s");
    // The leading blank makes " paused" an unknown state, and that reads as active. The pin test
    // below has "PAUSED" accepted, so case is folded here but blanks are not trimmed.
    EXPECT_EQ(info.state, session::SessionState::Active);
    // A title of blanks and an empty child list both read as absent, not as empty values.
    EXPECT_FALSE(info.title);
    EXPECT_FALSE(info.child_session_ids);
    // The compression record is dropped whole because it lacks compressed_at. The second file
    // below has that field, and is accepted with an unknown key in it and a null token count.
    EXPECT_FALSE(info.context_compression);
    testing_rig::write_file(
        dir("s") / "state.json",
        R"({"child_session_ids":["a",1],"context_compression":{"summary":"x","compressed_at":"t",)"
        R"("compressed_up_to_message_index":1,"extra":true,"total_compressed_prompt_tokens":null}})");
    info = session::read_session_info(dir("s") / "state.json", "s");
    // One element that is not a string drops the whole list, not just that element.
    EXPECT_FALSE(info.child_session_ids);
    ASSERT_TRUE(info.context_compression);
    EXPECT_FALSE(info.context_compression->total_compressed_prompt_tokens);
    testing_rig::write_file(dir("s") / "state.json", "not json");
    EXPECT_EQ(session::read_session_info(dir("s") / "state.json", "s").message_count, 0u);
}

// A hand-edited state.json is read leniently, and the next write normalises it.
TEST_F(RecordsTest, PinWritesBackWhatTheReaderUnderstood) {
    write("s1", "state.json", R"({"state":"PAUSED","pinned":"Yes","message_count":"+7","title":"  Hi  "})");
    // By the lenient reading "Yes" is already true, so this call changes no value. The record is
    // rewritten all the same, which is what turns the hand-edited forms into the normal ones
    // checked below.
    auto r = call("set_session_pinned_cmd", {{"sessionId", "s1"}, {"pinned", true}});
    ASSERT_TRUE(r.ok()) << r.body;
    Json s = state("s1");
    EXPECT_EQ(s["state"], "paused");
    EXPECT_EQ(s["pinned"], true);
    EXPECT_EQ(s["message_count"], 7);
    EXPECT_EQ(s["title"], "Hi");
    EXPECT_EQ(call("set_session_pinned_cmd", {{"sessionId", "a.b"}, {"pinned", true}}).error(),
              "更新会话置顶状态失败: 会话 ID 不合法");
}

TEST_F(RecordsTest, RenameWritesTheExactStateFile) {
    // Four lines: a message, a blank one, an object with an unknown role and plain text. The count
    // below is 3, so lines that are not blank count whether or not they parse.
    write("s1", "messages.jsonl", "{\"role\":\"user\",\"content\":\"a\"}\n\n{\"role\":\"x\"}\nplain\n");
    auto info = call("get_session_context_info", {{"sessionId", "s1"}});
    ASSERT_TRUE(info.ok()) << info.body;
    EXPECT_EQ(info.data()["message_count"], 3);

    std::string title;
    // A title of 100 letters with a blank at index 79, which makes the blank the last of the first
    // 80 characters, right where the cut falls.
    for (int i = 0; i < 100; ++i) title += i == 79 ? ' ' : static_cast<char>('a' + i % 26);
    EXPECT_EQ(call("rename_session_cmd", {{"sessionId", "s1"}, {"title", "   "}}).error(),
              "重命名会话失败: 会话标题不能为空");
    ASSERT_TRUE(call("rename_session_cmd", {{"sessionId", "s1"}, {"title", title}}).ok());
    std::string text = read("s1", "state.json");
    // The record ends at its closing brace with no newline after it, and begins with the id and
    // then the state, here the default one as no state.json existed.
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text.rfind("{\n  \"id\": \"s1\",\n  \"state\": \"active\",\n", 0), 0u) << text;
    Json s = Json::parse(text);
    // The child list is left out when there is none, while other absent values such as created_at
    // are written as null. A new field in the record changes this count.
    EXPECT_EQ(s.size(), 18u);
    EXPECT_FALSE(s.contains("child_session_ids"));
    EXPECT_TRUE(s["created_at"].is_null());
    EXPECT_TRUE(s["context_compression"].is_null());
    // 80 characters with the trailing blank at position 80 removed, then "...".
    EXPECT_EQ(s["title"], title.substr(0, 79) + "...");
    // The rename had no earlier record to take a count from, so the 3 comes from the log.
    EXPECT_EQ(s["message_count"], 3);
}

TEST_F(RecordsTest, TextHelpers) {
    // Runs of blanks inside shrink to one space, and the ideographic space U+3000 is trimmed from
    // the end like a tab or a plain space.
    EXPECT_EQ(session::normalize_text(" \t整理   周报\u3000 "), "整理 周报");
    // The limit counts characters, not bytes, and text exactly at the limit is returned whole.
    EXPECT_EQ(session::truncate_chars("一二三四五", 5), "一二三四五");
    // The first 4 characters are two letters and two blanks; the blanks are dropped before the
    // dots go on, so the result is shorter than the limit suggests.
    EXPECT_EQ(session::truncate_chars("一二  三四五", 4), "一二...");
    EXPECT_EQ(session::truncate_chars("default_abc", 12), "default_abc");
    Json n7 = 7, s7 = " 7 ", p7 = "+7", neg = -1, frac = 7.5, big = 4294967296ull, minus = "-7", plus = "+",
         empty = "";
    EXPECT_EQ(session::parse_u32(&n7), 7u);
    EXPECT_EQ(session::parse_u32(&s7), 7u);
    EXPECT_EQ(session::parse_u32(&p7), 7u);
    // Refused in turn: a negative number, a fraction, 2^32, a negative string, a sign without
    // digits and an empty string. Each gives no value, so the caller can tell refusal from a real
    // 0.
    for (const Json* v : {&neg, &frac, &big, &minus, &plus, &empty})
        EXPECT_FALSE(session::parse_u32(v)) << v->dump();
    // A null pointer is allowed and gives no value.
    EXPECT_FALSE(session::parse_u32(nullptr));
}

TEST_F(RecordsTest, SortKeyAndListOrder) {
    session::SessionInfo a;
    a.id = "a";
    // An updated_at at the epoch counts as no time, so the key falls back to created_at:
    // 1704067200 is 2024-01-01 00:00 UTC. Text that is not a time falls back the same way.
    a.updated_at = "1970-01-01T00:00:00+00:00";
    a.created_at = "2024-01-01T00:00:00+00:00";
    EXPECT_EQ(session::session_sort_key(a), 1704067200);
    a.updated_at = "not a time";
    EXPECT_EQ(session::session_sort_key(a), 1704067200);
    // 08:00 at +08:00 is midnight UTC, the same instant as created_at, and the half second does
    // not show in the key, which is in whole seconds.
    a.updated_at = "2024-01-01T08:00:00.5+08:00";
    EXPECT_EQ(session::session_sort_key(a), 1704067200);
    // The copies share both times, so the id alone decides. The greater id in byte order comes
    // first: "ab" before "a", and "a" before "A", as lower case has the higher codes.
    session::SessionInfo b = a, c = a;
    b.id = "ab";
    c.id = "A";
    EXPECT_TRUE(session::session_list_before(b, a));
    EXPECT_TRUE(session::session_list_before(a, c));
}

TEST_F(RecordsTest, ListCacheServesSnapshotsAndUpsertsInPlace) {
    write("old", "state.json", R"({"updated_at":"2024-01-01T00:00:00+00:00"})");
    write("new", "state.json", R"({"updated_at":"2025-01-01T00:00:00+00:00"})");
    session::SessionList first = session::ensure_session_list_cache();
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[0].id, "new");
    session::SessionInfo mid;
    mid.id = "mid";
    mid.updated_at = "2024-06-01T00:00:00+00:00";
    // The first upsert puts the record between the other two by its time. The second, with the
    // same id and a later time, must replace it and move it to the front; a size of 4 below would
    // mean it was added twice.
    session::upsert_session_list_cache(mid);
    mid.updated_at = "2026-01-01T00:00:00+00:00";
    session::upsert_session_list_cache(mid);
    session::SessionList second = session::ensure_session_list_cache();
    ASSERT_EQ(second->size(), 3u);
    EXPECT_EQ((*second)[0].id, "mid");
    EXPECT_EQ(first->size(), 2u);  // a list handed out earlier does not change
    session::remove_session_list_cache_item("old");
    EXPECT_EQ(session::ensure_session_list_cache()->size(), 2u);
    session::clear_all_caches();
    // After a clear, reading the cache gives nothing; unlike ensure_session_list_cache, it does
    // not build the list again.
    EXPECT_FALSE(session::read_session_list_cache());
}

// A rescan once the list is out of date gives what a fresh read of every folder gives, whatever
// another process did to the files in between: a record rewritten in place at the same size,
// replaced by a rename, a log grown, a folder removed or added. Unchanged folders are reused.
TEST_F(RecordsTest, RescanSeesEveryChangeMadeBehindTheList) {
    // The shared tail gives every record the same updated_at, and the titles all have four
    // letters, so neither the time inside the record nor the file size betrays a change.
    const std::string day = R"(,"updated_at":"2025-01-01T00:00:00+00:00"})";
    write("same", "state.json", R"({"title":"aaaa")" + day);
    write("moved", "state.json", R"({"title":"bbbb")" + day);
    write("gone", "state.json", R"({"title":"cccc")" + day);
    write("kept", "state.json", R"({"title":"dddd")" + day);
    write("log", "messages.jsonl", "{\"role\":\"user\",\"content\":\"a\"}\n");
    // Files changed within the last second are never reused, so let these settle first.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(session::ensure_session_list_cache()->size(), 5u);

    // Rewritten in place at the same length, so a rescan that compared sizes alone would keep
    // "aaaa".
    write("same", "state.json", R"({"title":"AAAA")" + day);
    testing_rig::write_file(dir("moved") / "state.json.new", R"({"title":"BBBB")" + day);
    std::filesystem::rename(dir("moved") / "state.json.new", dir("moved") / "state.json");
    std::filesystem::remove_all(dir("gone"));
    {
        // This session has no state.json, so the grown log is the one sign of change, and its
        // count must go from 1 to 2.
        std::ofstream log(dir("log") / "messages.jsonl", std::ios::app);
        log << "{\"role\":\"assistant\",\"content\":\"b\"}\n";
    }
    write("added", "state.json", R"({"title":"eeee")" + day);

    auto summary = [](const session::SessionList& list) {
        std::vector<std::string> rows;
        for (const auto& s : *list)
            rows.push_back(s.id + " " + s.title.value_or("-") + " " + std::to_string(s.message_count));
        // Sorted, because the comparison is about the content of the two lists and not their
        // order.
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    // Expiring makes the next call rescan and lets it reuse unchanged folders; clearing drops
    // everything, so the list after it is read afresh and serves as the yardstick.
    session::expire_session_list_cache();
    const auto rescanned = summary(session::ensure_session_list_cache());
    session::clear_all_caches();
    const auto fresh = summary(session::ensure_session_list_cache());
    EXPECT_EQ(rescanned, fresh);
    // The spelled-out rows catch a mistake that both scans would share.
    EXPECT_EQ(rescanned, (std::vector<std::string>{"added eeee 0", "kept dddd 0", "log - 2", "moved BBBB 0",
                                                   "same AAAA 0"}));
}

// A record taken from the shared list may be older than state.json; updates read the file, so a
// change made meanwhile (here by hand) is not written over.
TEST_F(RecordsTest, CachedRecordNeverOverwritesNewerStateFile) {
    write("s1", "state.json", R"({"title":"old","updated_at":"2025-01-01T00:00:00+00:00"})");
    // Puts the record titled "old" into the shared list; the write that follows goes past the
    // list, leaving that copy out of date.
    ASSERT_EQ(session::ensure_session_list_cache()->size(), 1u);
    write(
        "s1", "state.json",
        R"({"title":"renamed elsewhere","child_session_ids":["f1"],"updated_at":"2025-01-01T00:00:00+00:00"})");
    ASSERT_TRUE(call("set_session_pinned_cmd", {{"sessionId", "s1"}, {"pinned", true}}).ok());
    Json s = state("s1");
    // A pin that started from the cached copy would bring back "old" and lose the child f1.
    EXPECT_EQ(s["title"], "renamed elsewhere");
    EXPECT_EQ(s["child_session_ids"], Json::array({"f1"}));
    EXPECT_EQ(s["pinned"], true);
}

TEST_F(RecordsTest, CharacterIdIsWrittenOnlyWhenItChanges) {
    ASSERT_TRUE(session::set_session_character_id("n1", "vexalo").ok());
    Json s = state("n1");
    EXPECT_EQ(s["character_id"], "vexalo");
    // Setting a character on a session with no record creates one, but does not make up a creation
    // time.
    EXPECT_TRUE(s["created_at"].is_null());
    auto before = std::filesystem::last_write_time(dir("n1") / "state.json");
    // Lets the file clock move on, so that a second write would show as a later modification time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(session::set_session_character_id("n1", "vexalo").ok());
    EXPECT_EQ(std::filesystem::last_write_time(dir("n1") / "state.json"), before);
    EXPECT_EQ(session::set_session_character_id("a/b", "x").error(), "无效的会话 ID: a/b");
}

}  // namespace

// A save that fails on the disk names its step, the files and the system's cause, and leaves the
// old record in place: a folder where the record should be, a temporary name already taken, a disk
// that takes no more bytes, a folder that cannot be written.
TEST_F(RecordsTest, FailedSaveNamesItsStepAndTheCause) {
    namespace fs = std::filesystem;
    // The paths differ from case to case, so both the set-up and the expected text are functions
    // that are given the record's path and the temporary's.
    struct Case {
        const char* name;
        std::function<void(const fs::path& state, const fs::path& tmp)> arrange;
        std::function<std::string(const fs::path& state, const fs::path& tmp)> error;
        bool needs_permissions = false;
    };
    const std::vector<Case> cases = {
        {"record is a folder",
         [](const fs::path& state, const fs::path&) {
             // A plain file cannot be renamed over a folder, so this save gets through creating
             // and writing the temporary and fails at the last step.
             fs::remove(state);
             fs::create_directories(state / "inside");
         },
         [](const fs::path& state, const fs::path& tmp) {
             return "重命名会话失败: 重命名临时文件失败 " + tmp.string() + " -> " + state.string() +
                    ": Is a directory";
         }},
        {"temporary name taken",
         [](const fs::path&, const fs::path& tmp) { testing_rig::write_file(tmp, "someone else's"); },
         [](const fs::path&, const fs::path& tmp) {
             // A temporary that already exists is not opened and overwritten; the save stops
             // there.
             return "重命名会话失败: 创建临时文件失败 " + tmp.string() + ": File exists";
         }},
        {"disk full", [](const fs::path&, const fs::path&) {},
         [](const fs::path&, const fs::path& tmp) {
             // The full disk is imitated by a limit on file size, which is why the system's cause
             // reads "File too large".
             return "重命名会话失败: 写入临时文件失败 " + tmp.string() + ": File too large";
         }},
        {"read-only folder",
         [](const fs::path& state, const fs::path&) {
             // Read and search rights stay, so the old record can still be read, but no new file
             // can be made in the folder.
             fs::permissions(state.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
         },
         [](const fs::path&, const fs::path& tmp) {
             return "重命名会话失败: 创建临时文件失败 " + tmp.string() + ": Permission denied";
         },
         true},
    };
    constexpr std::uint64_t kNanos = 0xabc123;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_permissions && ::geteuid() == 0) continue;  // root writes into any folder
        const std::string id = "w" + std::to_string(n++);
        write(id, "state.json", R"({"title":"old"})");
        const fs::path state = dir(id) / "state.json";
        // The temporary's name depends on the clock value, so computing it with the same number
        // that is pinned below gives the name the save will use.
        const fs::path tmp = config::settings::temporary_path(state, kNanos);
        c.arrange(state, tmp);
        config::settings::pin_temporary_clock_for_tests(kNanos);
        testing_rig::CallResult r;
        {
            // The limit is held for this one call and lifted at the end of the block, before the
            // checks.
            std::optional<testing_rig::FileSizeLimit> full;
            // The long title is cut to 80 characters and the dots, but with the other fields the
            // record is still well over 100 bytes, so the write hits the limit.
            if (std::string_view(c.name) == "disk full") full.emplace(100);
            r = call("rename_session_cmd", {{"sessionId", id}, {"title", std::string(200, 'x')}});
        }
        config::settings::pin_temporary_clock_for_tests(std::nullopt);
        // Gives the folder its rights back, so that it can be cleaned up after the read-only case.
        fs::permissions(dir(id), fs::perms::owner_all);
        EXPECT_EQ(r.error(), c.error(state, tmp));
        // Where a folder was put in the record's place there is no old text to compare.
        if (fs::is_regular_file(state)) { EXPECT_EQ(read(id, "state.json"), R"({"title":"old"})"); }
    }
}

// A record that does not read (cut off, not JSON, not an object) is read as the default record, and
// the save that replaces it keeps its text as state.json.bak; sound and empty records leave none.
TEST_F(RecordsTest, DamagedRecordIsKeptBesideBeforeItIsReplaced) {
    namespace fs = std::filesystem;
    struct Case {
        const char* text;
        bool kept;
    };
    // Text cut off, valid JSON that is not an object, and bytes that are not UTF-8 are kept. A
    // file of blanks holds nothing to lose and counts as empty.
    const Case cases[] = {
        {"{\"title\": \"半截", true},   {"[1, 2]", true}, {"\xFF\xFE garbage", true},
        {"{\"title\": \"好\"}", false}, {"  \n", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case gets its own folder, so a backup left by one cannot pass for the next one's.
        const std::string id = "d" + std::to_string(n++);
        write(id, "state.json", c.text);
        write(id, "messages.jsonl", "{\"role\":\"user\",\"content\":\"a\"}\n");
        ASSERT_TRUE(call("rename_session_cmd", {{"sessionId", id}, {"title", "新标题"}}).ok());
        EXPECT_EQ(state(id)["title"], "新标题");
        ASSERT_EQ(fs::exists(dir(id) / "state.json.bak"), c.kept);
        if (!c.kept) continue;
        EXPECT_EQ(read(id, "state.json.bak"), c.text);
        // The sound record written over it is not backed up again.
        ASSERT_TRUE(call("rename_session_cmd", {{"sessionId", id}, {"title", "再改"}}).ok());
        // A second backup would overwrite the first with the sound record, and the damaged text
        // would be gone.
        EXPECT_EQ(read(id, "state.json.bak"), c.text);
    }
}
