// The character commands through the real command table, as the page calls them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>

#include "config/settings.hpp"
#include "program/command_table.hpp"
#include "support/disk_faults.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using app::Json;
using testing_rig::call;

namespace {

// Returns the stored character as the command answers it. The request may be an object or a
// positional array, and a failure is recorded without stopping the test.
Json create(const Json& req) {
    auto r = call("create_character_cmd", {{"req", req}});
    EXPECT_TRUE(r.ok()) << r.body;
    return r.data();
}

// The lookup goes straight to the command table without running anything, so a missing row is
// reported by command name. The null check is an ASSERT because the next line reads through the
// pointer.
TEST(CharacterCommands, AllFourteenAreRouted) {
    const char* names[] = {"list_characters_cmd",
                           "get_character_cmd",
                           "create_character_cmd",
                           "update_character_cmd",
                           "delete_character_cmd",
                           "reorder_characters_cmd",
                           "get_character_soul_cmd",
                           "update_character_soul_cmd",
                           "get_character_memory_cmd",
                           "update_character_memory_cmd",
                           "list_character_memory_slugs_cmd",
                           "get_character_memory_detail_cmd",
                           "update_character_memory_detail_cmd",
                           "delete_character_memory_detail_cmd"};
    for (const char* name : names) {
        const app::CommandRow* row = program::command_table().find(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->runs, app::Runs::Sync) << name;
    }
}

TEST(CharacterCommands, ListAnswersDefaultCharacterWithAll21KeysInOrder) {
    auto r = call("list_characters_cmd");
    ASSERT_TRUE(r.ok()) << r.body;
    // An ASSERT, since the checks below index the first element.
    ASSERT_EQ(r.data().size(), 1u);
    // The reply body keeps the writer's key order; check it on the raw text.
    const std::vector<std::string> keys = {"id",
                                           "name",
                                           "avatar_emoji",
                                           "description",
                                           "welcome_message",
                                           "system_prompt",
                                           "use_persona_preset",
                                           "persona_preset",
                                           "persona_prompt",
                                           "enabled",
                                           "sort_order",
                                           "skill_ids",
                                           "tool_permission",
                                           "model_provider_id",
                                           "model_protocol",
                                           "model_id",
                                           "heartbeat_enabled",
                                           "heartbeat_interval_hours",
                                           "heartbeat_prompt",
                                           "last_heartbeat_at",
                                           "default_session_id"};
    // The ordered parser keeps the keys as they were written. Comparing the whole vector also
    // catches a missing, extra or repeated key, not just a wrong order.
    auto ordered = app::OrderedJson::parse(r.body);
    std::vector<std::string> got;
    for (const auto& [k, v] : ordered["data"][0].items()) got.push_back(k);
    EXPECT_EQ(got, keys);
    const Json& item = r.data()[0];
    // No create call comes before this, so the entry is the built-in default character.
    EXPECT_EQ(item["id"], "vexalo");
    EXPECT_EQ(item["sort_order"], 0);
    // Unset values are sent as null instead of being left out, which keeps the number of keys
    // fixed.
    EXPECT_TRUE(item["last_heartbeat_at"].is_null());
    EXPECT_TRUE(item["default_session_id"].is_null());
}

TEST(CharacterCommands, CreateFillsDefaultsAndDerivesIds) {
    // The id is the name in lower case with the space turned into an underscore and the closing
    // "!" dropped, so "My Bot!" gives my_bot.
    Json bot = create({{"name", "My Bot!"}});
    EXPECT_EQ(bot["id"], "my_bot");
    EXPECT_EQ(bot["avatar_emoji"], "🤖");
    EXPECT_EQ(bot["enabled"], true);
    EXPECT_EQ(bot["tool_permission"], "inherit");
    EXPECT_EQ(bot["heartbeat_enabled"], false);
    EXPECT_EQ(bot["heartbeat_interval_hours"], 24);
    // The default character holds position 0, so the first one created gets 1.
    EXPECT_EQ(bot["sort_order"], 1);

    // my_bot is taken by now, so the same name gets the same base plus an underscore and eight hex
    // digits.
    EXPECT_TRUE(std::regex_match(create({{"name", "My Bot!"}})["id"].get<std::string>(),
                                 std::regex("my_bot_[0-9a-f]{8}")));
    // This name has no ASCII letter or digit to build an id from, so the id is char_ followed by
    // 32 hex digits, a UUID without its dashes.
    EXPECT_TRUE(std::regex_match(create({{"name", "小助手"}})["id"].get<std::string>(),
                                 std::regex("char_[0-9a-f]{32}")));

    // The permission is trimmed and put in lower case before it is matched, and an emoji of blanks
    // counts as not given.
    Json ro = create({{"name", "ro"}, {"tool_permission", " READ_ONLY "}, {"avatar_emoji", "  "}});
    EXPECT_EQ(ro["tool_permission"], "read_only");
    EXPECT_EQ(ro["avatar_emoji"], "🤖");
    // An unknown permission falls back to inherit instead of failing the call.
    EXPECT_EQ(create({{"name", "w"}, {"tool_permission", "write"}})["tool_permission"], "inherit");
    // An empty name is accepted; the id then comes from a UUID.
    EXPECT_TRUE(
        std::regex_match(create({{"name", ""}})["id"].get<std::string>(), std::regex("char_[0-9a-f]{32}")));
    // The positional form of the record is read as well.
    EXPECT_EQ(create(Json::array({"Arr", "🦊"}))["avatar_emoji"], "🦊");
}

// The rows cover a missing field, a wrong type, a null id, a negative interval and a string where
// a list belongs. Such calls do not resolve at all, unlike a well-formed call for an unknown
// character, which resolves with an error text.
TEST(CharacterCommands, ArgumentReaderRejectsBadCalls) {
    struct {
        const char* cmd;
        Json args;
    } cases[] = {
        {"create_character_cmd", {{"req", Json::object()}}},
        {"create_character_cmd", {{"req", {{"name", 5}}}}},
        {"create_character_cmd", Json::object()},
        {"update_character_cmd", {{"req", {{"name", "x"}}}}},
        {"update_character_cmd", {{"req", {{"character_id", "vexalo"}, {"heartbeat_interval_hours", -1}}}}},
        {"get_character_cmd", Json::object()},
        {"get_character_cmd", {{"characterId", nullptr}}},
        {"get_character_cmd", {{"characterId", 7}}},
        {"reorder_characters_cmd", {{"orderedIds", "vexalo"}}},
        {"update_character_memory_detail_cmd", {{"characterId", "a"}, {"slug", "s"}}},
    };
    for (const auto& c : cases) {
        auto r = call(c.cmd, c.args);
        EXPECT_FALSE(r.resolved) << c.cmd << " " << c.args.dump() << " -> " << r.body;
    }
    auto missing = call("create_character_cmd", {{"req", Json::object()}});
    // The refusal has to name the absent field so that the caller can tell what to add.
    EXPECT_NE(missing.body.find("name"), std::string::npos) << missing.body;
    // Nothing was stored by the refused calls.
    EXPECT_EQ(call("list_characters_cmd").data().size(), 1u);
}

TEST(CharacterCommands, UpdateChangesOnlyGivenFields) {
    create({{"name", "My Bot!"}});
    // A null field counts as not given, so the name keeps its value and the call still succeeds.
    auto same = call("update_character_cmd", {{"req", {{"character_id", "my_bot"}, {"name", nullptr}}}});
    ASSERT_TRUE(same.ok()) << same.body;
    EXPECT_EQ(same.data()["name"], "My Bot!");

    // "NONE" is normalised to none, as on create. An interval of 0 is a real value and is kept,
    // not replaced by the default of 24; only negative numbers are refused, by the argument
    // reader.
    auto changed = call("update_character_cmd", {{"req",
                                                  {{"character_id", "my_bot"},
                                                   {"enabled", false},
                                                   {"skill_ids", {"a", "b"}},
                                                   {"tool_permission", "NONE"},
                                                   {"heartbeat_enabled", true},
                                                   {"heartbeat_interval_hours", 0}}}});
    ASSERT_TRUE(changed.ok()) << changed.body;
    EXPECT_EQ(changed.data()["enabled"], false);
    EXPECT_EQ(changed.data()["skill_ids"], Json({"a", "b"}));
    EXPECT_EQ(changed.data()["tool_permission"], "none");
    EXPECT_EQ(changed.data()["heartbeat_interval_hours"], 0);
    // Reading the character back shows that the change was stored and not merely echoed in the
    // update's reply.
    EXPECT_EQ(call("get_character_cmd", {{"characterId", "my_bot"}}).data(), changed.data());

    auto unknown = call("update_character_cmd", {{"req", {{"character_id", "ghost"}}}});
    EXPECT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "聊天对象未找到: ghost");
}

TEST(CharacterCommands, DeleteAndGetFailuresResolveWithTheText) {
    auto del = call("delete_character_cmd", {{"characterId", "vexalo"}});
    // The refusal is a resolved call that carries an error text, so resolved and ok are checked
    // separately.
    ASSERT_TRUE(del.resolved);
    EXPECT_FALSE(del.ok());
    EXPECT_EQ(del.error(), "默认聊天对象 (维萨洛) 不可删除");
    EXPECT_EQ(call("get_character_cmd", {{"characterId", "nope"}}).error(), "聊天对象未找到: nope");
    EXPECT_EQ(call("delete_character_cmd", {{"characterId", "nope"}}).error(), "聊天对象未找到: nope");

    // A plain lower-case name becomes the id unchanged, so "gone" can be used directly below.
    create({{"name", "gone"}});
    auto ok = call("delete_character_cmd", {{"characterId", "gone"}});
    EXPECT_TRUE(ok.ok());
    EXPECT_TRUE(ok.data().is_null());
}

// "nobody" is never created: the soul and memory commands work on the id's folder without asking
// the store whether such a character exists.
TEST(CharacterCommands, FileCommandsEchoIdAndWorkForAnyId) {
    ASSERT_TRUE(call("update_character_soul_cmd", {{"characterId", "nobody"}, {"content", "soul"}}).ok());
    auto soul = call("get_character_soul_cmd", {{"characterId", "nobody"}});
    ASSERT_TRUE(soul.ok()) << soul.body;
    EXPECT_EQ(soul.data(), Json({{"character_id", "nobody"}, {"content", "soul"}}));

    // The memory index is kept apart from the soul, so this write must come back as "idx" and not
    // mix with the text saved above.
    ASSERT_TRUE(call("update_character_memory_cmd", {{"characterId", "nobody"}, {"content", "idx"}}).ok());
    auto memory = call("get_character_memory_cmd", {{"characterId", "nobody"}});
    EXPECT_EQ(memory.data(), Json({{"character_id", "nobody"}, {"content", "idx"}}));

    // Ids are not trimmed: " sp " is its own folder, echoed exactly as sent.
    auto spaced = call("get_character_soul_cmd", {{"characterId", " sp "}});
    ASSERT_TRUE(spaced.ok()) << spaced.body;
    EXPECT_EQ(spaced.data()["character_id"], " sp ");
    // Only a read was made for this id, so the file's presence shows that reading a soul creates
    // it when it is absent.
    EXPECT_TRUE(fs::exists(testing_rig::vexalo_root() / "characters" / " sp " / "soul.md"));
}

TEST(CharacterCommands, MemoryDetailRoundTrip) {
    create({{"name", "My Bot!"}});
    // The slug is trimmed, put in lower case and its inner space becomes a dash, so " My Note " is
    // stored as my-note.md.
    auto wrote = call("update_character_memory_detail_cmd",
                      {{"characterId", "my_bot"}, {"slug", " My Note "}, {"content", "x"}});
    ASSERT_TRUE(wrote.ok()) << wrote.body;
    EXPECT_EQ(testing_rig::read_file(testing_rig::vexalo_root() / "characters/my_bot/memory/my-note.md"),
              "x");
    EXPECT_EQ(call("list_character_memory_slugs_cmd", {{"characterId", "my_bot"}}).data(), Json({"my-note"}));

    // Reading applies the same normalisation, so "MY NOTE" finds the note written as " My Note ".
    // The reply carries the character id but not the slug.
    auto detail = call("get_character_memory_detail_cmd", {{"characterId", "my_bot"}, {"slug", "MY NOTE"}});
    EXPECT_EQ(detail.data(), Json({{"character_id", "my_bot"}, {"content", "x"}}));
    // "INDEX" normalises to index, whose file would be the memory index itself, so the slug is
    // refused and a note cannot overwrite it.
    EXPECT_EQ(call("update_character_memory_detail_cmd",
                   {{"characterId", "my_bot"}, {"slug", "INDEX"}, {"content", "x"}})
                  .error(),
              "无效的记忆 slug");
    // The error shows the normalised slug, foo, rather than the text that was sent.
    EXPECT_EQ(call("get_character_memory_detail_cmd", {{"characterId", "my_bot"}, {"slug", "Foo"}}).error(),
              "记忆条目不存在: foo");
    ASSERT_TRUE(
        call("delete_character_memory_detail_cmd", {{"characterId", "my_bot"}, {"slug", "my-note"}}).ok());
    // With the only note deleted the answer is an empty array, not null or an error.
    EXPECT_EQ(call("list_character_memory_slugs_cmd", {{"characterId", "my_bot"}}).data(), Json::array());
}

// A write that fails on the disk names its step before the system's cause, for the character files
// and for the store itself, and leaves the old file in place.
TEST(CharacterCommands, FailedWritesNameTheirStepAndTheCause) {
    const fs::path folder = testing_rig::vexalo_root() / "characters" / "w";
    // This write creates the folder and gives the "old" text that every case checks afterwards.
    ASSERT_TRUE(call("update_character_soul_cmd", {{"characterId", "w"}, {"content", "old"}}).ok());
    // 65536 bytes against a limit of 4096 makes the write itself fail, after the temporary file
    // has been created.
    const std::string big(64 * 1024, 'x');
    // The temporary file's name depends on the clock. Pinning it to a fixed value lets a case work
    // out that name beforehand.
    constexpr std::uint64_t kNanos = 0x5eed;
    // arrange runs just before the command. size_limit is in bytes, with no value meaning no
    // limit, and needs_permissions marks a case that relies on folder modes being enforced.
    struct Case {
        const char* name;
        std::string command;
        Json args;
        std::function<void()> arrange;
        std::string error;
        std::optional<std::uint64_t> size_limit;
        bool needs_permissions = false;
    };
    // Each row breaks one step: renaming onto a non-empty folder, creating a name already in use,
    // writing past the size limit, and creating a file in a read-only folder. The first uses w2,
    // so the soul in w stays a plain file.
    const std::vector<Case> cases = {
        {"soul is a folder", "update_character_soul_cmd", {{"characterId", "w2"}, {"content", "new"}},
         [&] { fs::create_directories(folder.parent_path() / "w2" / "soul.md" / "inside"); },
         "重命名临时文件失败: Is a directory", std::nullopt, false},
        {"temporary name taken", "update_character_soul_cmd", {{"characterId", "w"}, {"content", "new"}},
         [&] {
             // Occupying the exact pinned name makes the creation fail, which shows that an
             // existing file is not opened and overwritten.
             testing_rig::write_file(config::settings::temporary_path(folder / "soul.md", kNanos), "taken");
         },
         "创建临时文件失败: File exists", std::nullopt, false},
        {"disk full: soul", "update_character_soul_cmd", {{"characterId", "w"}, {"content", big}}, [] {},
         "写入临时文件失败: File too large", 4096, false},
        {"disk full: store", "update_character_cmd",
         {{"req", {{"character_id", "vexalo"}, {"description", big}}}}, [] {},
         "写入临时文件失败: File too large", 4096, false},
        {"read-only folder", "update_character_memory_cmd", {{"characterId", "w"}, {"content", "new"}},
         [&] { fs::permissions(folder / "memory", fs::perms::owner_read | fs::perms::owner_exec); },
         "创建临时文件失败: Permission denied", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Skipping comes before arrange, so a skipped case leaves no changed state behind.
        if (c.needs_permissions && ::geteuid() == 0) continue;  // root writes into any folder
        c.arrange();
        // Must follow the same value that arrange used and come before the command, or the
        // temporary name would not match the occupied one.
        config::settings::pin_temporary_clock_for_tests(kNanos);
        testing_rig::CallResult r;
        {
            // The limit lives only inside this block. It ends before the checks and clean-up, so
            // they and the next case can write files of any size.
            std::optional<testing_rig::FileSizeLimit> full;
            if (c.size_limit) full.emplace(*c.size_limit);
            r = call(c.command, c.args);
        }
        // An empty value releases the pin, so later tests do not inherit a fixed clock.
        config::settings::pin_temporary_clock_for_tests(std::nullopt);
        EXPECT_EQ(r.error(), c.error) << r.body;
        EXPECT_EQ(testing_rig::read_file(folder / "soul.md"), "old");
        // Gives the memory folder its rights back after the read-only case; for the other rows it
        // changes nothing that matters.
        fs::permissions(folder / "memory", fs::perms::owner_all);
        // Removes leftover temporary files. The occupied one would otherwise make the next case on
        // this soul fail with "File exists" instead of reaching its size limit.
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().starts_with(".soul.md.")) fs::remove(e.path());
    }
}

// A soul, memory index or note that is not UTF-8 text is refused with the reading step's text in
// the envelope, never a serializer's message or a broken answer.
TEST(CharacterCommands, FilesThatAreNotUtf8AreRefusedWithTheReadingText) {
    const fs::path folder = testing_rig::vexalo_root() / "characters" / "u";
    // Reading the soul first sets up the character's folder, so the bad bytes then replace files
    // the commands already know.
    ASSERT_TRUE(call("get_character_soul_cmd", {{"characterId", "u"}}).ok());
    const std::string bad = "半\xE5\x8D";  // a character cut in the middle
    testing_rig::write_file(folder / "soul.md", bad);
    // The byte 0xFF can never occur in UTF-8, so this fails at the very first byte.
    testing_rig::write_file(folder / "memory" / "index.md", "\xFF index");
    // C0 80 has the shape of a two-byte sequence but is an overlong form of NUL, which UTF-8
    // forbids; a check of lead and continuation bytes alone would accept it.
    testing_rig::write_file(folder / "memory" / "note.md", "ok \xC0\x80");
    struct Case {
        const char* command;
        Json args;
        const char* error;
    };
    // Each expected text names the file or note being read, so the three readers cannot share one
    // general message.
    const Case cases[] = {
        {"get_character_soul_cmd", {{"characterId", "u"}}, "读取 soul.md 失败: stream did not contain valid UTF-8"},
        {"get_character_memory_cmd", {{"characterId", "u"}},
         "读取 memory/index.md 失败: stream did not contain valid UTF-8"},
        {"get_character_memory_detail_cmd", {{"characterId", "u"}, {"slug", "note"}},
         "读取记忆条目 note 失败: stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = call(c.command, c.args);
        ASSERT_TRUE(r.resolved) << r.body;
        EXPECT_FALSE(r.ok());
        // Null data means that no partly decoded text is handed out along with the error.
        EXPECT_TRUE(r.reply["data"].is_null()) << r.body;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(CharacterCommands, TraversalIdsAreRefusedAndNothingLeavesCharactersFolder) {
    // Commands that read are included because reading can create files too, as the soul command
    // does.
    const char* commands_with_id[] = {"get_character_soul_cmd", "get_character_memory_cmd",
                                      "list_character_memory_slugs_cmd"};
    // The ids climb with a leading "..", are a bare "..", climb after a normal first part, and are
    // absolute. The absolute one matters because joining it to a base path with fs::path discards
    // the base.
    for (const char* id : {"../x", "..", "a/../../b", "/etc"}) {
        for (const char* cmd : commands_with_id) {
            auto r = call(cmd, {{"characterId", id}});
            ASSERT_TRUE(r.resolved) << r.body;
            EXPECT_FALSE(r.ok()) << cmd << " " << id;
        }
        EXPECT_FALSE(call("update_character_soul_cmd", {{"characterId", id}, {"content", "x"}}).ok());
        EXPECT_FALSE(
            call("update_character_memory_detail_cmd", {{"characterId", id}, {"slug", "s"}, {"content", "x"}})
                .ok());
    }
    // Joined to the characters folder, "../x" would land exactly here.
    EXPECT_FALSE(fs::exists(testing_rig::vexalo_root() / "x"));
    EXPECT_FALSE(fs::exists(testing_rig::home() / "b"));
    // Requiring an empty home folder catches a stray file of any name.
    EXPECT_TRUE(fs::is_empty(testing_rig::home()));
}

TEST(CharacterCommands, ReorderAndHandEditAreSeenByList) {
    create({{"name", "My Bot!"}});
    // The place in the list becomes the sort_order, so my_bot gets 0 and vexalo moves from 0 to 1.
    ASSERT_TRUE(call("reorder_characters_cmd", {{"orderedIds", {"my_bot", "vexalo"}}}).ok());
    auto list = call("list_characters_cmd").data();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "my_bot");
    EXPECT_EQ(list[0]["sort_order"], 0);
    EXPECT_EQ(list[1]["id"], "vexalo");
    EXPECT_EQ(list[1]["sort_order"], 1);

    const fs::path file = testing_rig::vexalo_root() / "settings" / "characters.toml";
    std::string text = testing_rig::read_file(file);
    auto at = text.find("name = \"My Bot!\"");
    // Stops here if the line is not found, since replace would throw when given npos as its
    // position.
    ASSERT_NE(at, std::string::npos);
    // Only the name line changes. The id stays my_bot, so the entry is still first in the list
    // below.
    text.replace(at, std::string("name = \"My Bot!\"").size(), "name = \"Edited\"");
    testing_rig::write_file(file, text);
    // Moves the file's time two seconds ahead, so the edit cannot share a timestamp with the
    // store's own recent write even where file times are coarse.
    fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::seconds(2));
    EXPECT_EQ(call("list_characters_cmd").data()[0]["name"], "Edited");
}

}  // namespace
