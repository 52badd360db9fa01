// The character store: characters.toml reading and writing, the cache, and the operations that
// change the list.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include <toml++/toml.h>

#include "character/character.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using character::CharacterConfig;

namespace {

fs::path store_path() {
    return testing_rig::vexalo_root() / "settings" / "characters.toml";
}

// Writes the file as a hand edit would, with a modification time clearly apart from any earlier one
// (file times are coarser than the clock, so two quick writes may otherwise share one).
void hand_edit(const std::string& text) {
    // Shared by all calls in the process and growing each time: the first edit is stamped one
    // second ahead of the clock, the next two seconds ahead. The stamp is set after the write,
    // which would otherwise replace it.
    static int bump = 0;
    testing_rig::write_file(store_path(), text);
    fs::last_write_time(store_path(), fs::file_time_type::clock::now() + std::chrono::seconds(++bump));
}

// Joins id and position, for example "a:1", so that one comparison checks the members, their order
// and their sort_order together.
std::vector<std::string> ids(const std::vector<CharacterConfig>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.id + ":" + std::to_string(c.sort_order));
    return out;
}

// Leaves the id unset, so that create_character derives it from the name.
CharacterConfig named(std::string name) {
    CharacterConfig c;
    c.name = std::move(name);
    return c;
}

TEST(CharacterStore, MissingFileLoadsDefaultCharacterAndStaysMissing) {
    auto list = character::load_character_store();
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0], character::default_character());
    // Loading only supplies the default in memory; the file first appears with a save.
    EXPECT_FALSE(fs::exists(store_path()));
}

TEST(CharacterStore, SparseTablesTakeDefaultsAndPositionsAreNumbered) {
    hand_edit(
        "[[characters]]\nid = \"a\"\nname = \"A\"\n\n[[characters]]\nid = \"b\"\n\n"
        "[[characters]]\nid = \"c\"\nsort_order = 1\nunknown_key = 5\n");
    auto list = character::load_character_store();
    ASSERT_TRUE(list.ok()) << list.error();
    // vexalo inserted in front with 0; a keeps the index 1, b gets 2, c keeps its own 1 (stable).
    EXPECT_EQ(ids(*list), (std::vector<std::string>{"vexalo:0", "a:1", "c:1", "b:2"}));
    const CharacterConfig& a = (*list)[1];
    // From here on come the values a table gets for keys it leaves out. Changing one of these
    // defaults changes what existing sparse files mean.
    EXPECT_EQ(a.avatar_emoji, "🤖");
    EXPECT_TRUE(a.enabled);
    EXPECT_EQ(a.heartbeat_interval_hours, 24u);
    EXPECT_FALSE(a.heartbeat_enabled);
    EXPECT_EQ(a.tool_permission, character::ToolPermission::Inherit);
    EXPECT_FALSE(a.last_heartbeat_at.has_value());
}

TEST(CharacterStore, UnreadableDocumentsFailWholeWithTheParsePrefix) {
    // One bad value fails the whole document instead of dropping its entry. The file is stricter
    // than parse_tool_permission, which accepts "Read_Only" in any case; -1 does not fit an
    // unsigned interval, and 2147483648 is one above the largest 32-bit signed number.
    const char* cases[] = {
        "[[characters]]\nid = \"a\"\ntool_permission = \"Read_Only\"\n",
        "[[characters]]\nid = \"a\"\nheartbeat_interval_hours = -1\n",
        "[[characters]]\nid = \"a\"\nsort_order = 2147483648\n",
        "[[characters]]\nid = \"a\"\nid = \"b\"\n",
        "[[characters]]\nenabled = \"yes\"\n",
        "characters = 3\n",
        "not toml at all = = =\n",
    };
    for (const char* text : cases) {
        hand_edit(text);
        auto list = character::load_character_store();
        ASSERT_FALSE(list.ok()) << text;
        // rfind with start 0 can only match at the very beginning, so this is a prefix test; the
        // rest of the message is left open.
        EXPECT_EQ(list.error().rfind("解析 characters.toml 失败: ", 0), 0u) << list.error();
    }
    // An empty file is valid TOML without characters, so it loads like a missing one and is not an
    // error.
    hand_edit("");
    auto empty = character::load_character_store();
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(ids(*empty), (std::vector<std::string>{"vexalo:0"}));
}

TEST(CharacterStore, SaveWritesKeyOrderAndReadsBackUnchanged) {
    // Sets both optional keys and uses text with quotes, a tab and a line break, so the round trip
    // also covers escaping.
    CharacterConfig full = character::default_character();
    full.skill_ids = {"web", "say \"hi\""};
    full.tool_permission = character::ToolPermission::None;
    full.last_heartbeat_at = "2026-01-02T03:04:05+00:00";
    full.default_session_id = "default_vexalo";
    full.system_prompt = "line1\nline2\t\"q\"";
    CharacterConfig plain = named("P");
    plain.id = "p";
    plain.sort_order = -3;
    ASSERT_TRUE(character::save_character_store({full, plain}).ok());

    std::string text = testing_rig::read_file(store_path());
    const char* keys[] = {"id",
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
    // Each search starts behind the previous hit, so the loop proves the order and not just the
    // presence of the keys. The leading line break keeps "id" from matching inside "model_id".
    std::size_t at = 0;
    for (const char* key : keys) {
        std::size_t next = text.find(std::string("\n") + key + " = ", at);
        ASSERT_NE(next, std::string::npos) << key;
        at = next + 1;
    }
    // The second character has no times: neither optional key is written for it.
    std::string second = text.substr(text.rfind("[[characters]]"));
    EXPECT_EQ(second.find("last_heartbeat_at"), std::string::npos);
    EXPECT_EQ(second.find("default_session_id"), std::string::npos);

    auto back = character::parse_character_store(text);
    ASSERT_TRUE(back.ok()) << back.error();
    // The parser keeps the order of the file: plain has position -3 and still comes second.
    // Sorting belongs to load_character_store.
    EXPECT_EQ(*back, (std::vector<CharacterConfig>{full, plain}));
}

TEST(CharacterStore, CacheServesUnchangedFileAndSeesHandEdits) {
    hand_edit("[[characters]]\nid = \"a\"\nname = \"A\"\n");
    ASSERT_TRUE(character::load_character_store().ok());
    // A corrupted file under an unchanged time, size and inode is not re-read.
    auto t = fs::last_write_time(store_path());
    // The replacement text is padded or cut to this size. It cannot be parsed, so a load that
    // succeeds must have come from the cache.
    const std::size_t size = fs::file_size(store_path());
    std::string corrupt = "broken = = =";
    corrupt.resize(size, '=');
    testing_rig::write_file(store_path(), corrupt);
    fs::last_write_time(store_path(), t);
    auto cached = character::load_character_store();
    ASSERT_TRUE(cached.ok()) << cached.error();
    EXPECT_EQ(ids(*cached), (std::vector<std::string>{"vexalo:0", "a:1"}));
    // Another size under the same time is another version of the file: read again.
    testing_rig::write_file(store_path(), corrupt + "=");
    // Puts the old time back, which leaves the size as the only visible difference.
    fs::last_write_time(store_path(), t);
    EXPECT_FALSE(character::load_character_store().ok());

    // A failed read must not stick: the next good edit loads normally.
    hand_edit("[[characters]]\nid = \"a\"\nname = \"Renamed\"\n");
    auto edited = character::load_character_store();
    ASSERT_TRUE(edited.ok()) << edited.error();
    EXPECT_EQ((*edited)[1].name, "Renamed");
}

TEST(CharacterStore, CreateDerivesIdsFromNames) {
    struct Case {
        const char* name;
        const char* pattern;
    } cases[] = {
        {"My Bot!", "my_bot"},
        {"My Bot!", "my_bot_[0-9a-f]{8}"},
        {"  Hello  World ", "hello__world"},
        {"小助手", "char_[0-9a-f]{32}"},
        {"-Dash-", "-dash-"},
        {"..", "char_[0-9a-f]{32}"},
        {"ÀB", "b"},  // "à" is not ASCII: replaced by "_", which the ends lose
        {"AÀB", "a_b"},
    };
    // The cases share one store and depend on their order: the second "My Bot!" meets the id of
    // the first and gets eight hex digits added. Two inner spaces give two underscores, as runs
    // are not merged. A name with nothing usable gets "char_" and 32 hex digits, and hyphens stay
    // even at the ends.
    for (const Case& c : cases) {
        auto made = character::create_character(named(c.name));
        ASSERT_TRUE(made.ok()) << made.error();
        EXPECT_TRUE(std::regex_match(made->id, std::regex(c.pattern))) << c.name << " -> " << made->id;
    }
    EXPECT_EQ(character::derive_character_id("__x__"), "x");
}

TEST(CharacterStore, CreatePlacesAfterLargestAndMakesFolder) {
    // The new position is the largest one plus one, 40 + 1 = 41, and not the number of entries.
    hand_edit("[[characters]]\nid = \"vexalo\"\n\n[[characters]]\nid = \"far\"\nsort_order = 40\n");
    auto made = character::create_character(named("New"));
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made->sort_order, 41);
    EXPECT_TRUE(fs::exists(testing_rig::vexalo_root() / "characters" / "new" / "memory" / "index.md"));
    auto got = character::get_character("new");
    ASSERT_TRUE(got.ok());
    // What creation returns has to equal what is stored, including the derived id and the
    // position.
    EXPECT_EQ(*got, *made);
}

TEST(CharacterStore, CreateRefusesUnsafeGivenId) {
    // A given id becomes a folder name; one that is not a plain name is refused before anything is
    // stored or made.
    CharacterConfig bad = named("x");
    bad.id = "../escape";
    auto r = character::create_character(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "无效的聊天对象 ID: ../escape");
    EXPECT_FALSE(fs::exists(store_path()));
    // This is where "../escape" would end up if it were joined to the characters folder.
    EXPECT_FALSE(fs::exists(testing_rig::vexalo_root() / "escape"));
}

TEST(CharacterStore, UpdateDeleteReorderAndHeartbeat) {
    ASSERT_TRUE(character::create_character(named("a")).ok());
    ASSERT_TRUE(character::create_character(named("b")).ok());

    // Fields left unset keep their stored value, as the avatar shows below. The permission is
    // trimmed and read without regard to case, the name keeps its spaces, and 0 is accepted as an
    // interval.
    character::CharacterChanges changes;
    changes.tool_permission = " Read_Only ";
    changes.heartbeat_interval_hours = 0;
    changes.name = " spaced ";
    auto updated = character::update_character("a", changes);
    ASSERT_TRUE(updated.ok()) << updated.error();
    EXPECT_EQ(updated->tool_permission, character::ToolPermission::ReadOnly);
    EXPECT_EQ(updated->heartbeat_interval_hours, 0u);
    EXPECT_EQ(updated->name, " spaced ");
    EXPECT_EQ(updated->avatar_emoji, "🤖");

    ASSERT_TRUE(character::update_heartbeat_time("b", "2026-05-01T00:00:00+00:00").ok());
    EXPECT_EQ(character::get_character("b")->last_heartbeat_at, "2026-05-01T00:00:00+00:00");

    // Positions are the indexes in the given list, and an unknown id still uses one up: ghost
    // takes 1, so a gets 2. vexalo is not named and keeps 0.
    ASSERT_TRUE(character::reorder_characters({"b", "ghost", "a", "b"}).ok());
    // b named twice ends with its last position (3); ghost is skipped.
    EXPECT_EQ(ids(*character::load_character_store()), (std::vector<std::string>{"vexalo:0", "a:2", "b:3"}));

    // Ids are compared with case. "VEXALO" is therefore reported as not found rather than refused
    // as the default character.
    EXPECT_EQ(character::update_character("A", {}).error(), "聊天对象未找到: A");
    EXPECT_EQ(character::update_heartbeat_time("zz", "t").error(), "聊天对象未找到: zz");
    EXPECT_EQ(character::delete_character("VEXALO").error(), "聊天对象未找到: VEXALO");
    ASSERT_TRUE(character::delete_character("a").ok());
    // Deleting does not renumber the rest: b stays at 3.
    EXPECT_EQ(ids(*character::load_character_store()), (std::vector<std::string>{"vexalo:0", "b:3"}));
    // The folder stays after the character is gone.
    EXPECT_TRUE(fs::exists(testing_rig::vexalo_root() / "characters" / "a"));
}

TEST(CharacterStore, DefaultCannotBeDeletedEvenWithBrokenFile) {
    hand_edit("broken = = =");
    // The refusal has to come before the file is parsed, or the caller would get the parse error
    // instead.
    EXPECT_EQ(character::delete_character("vexalo").error(), "默认聊天对象 (维萨洛) 不可删除");
}

TEST(CharacterStore, DuplicateIdsListTheFirstOnlyAndKeepTheUsersFileBeside) {
    const std::string text =
        "[[characters]]\nid = \"d\"\nname = \"first\"\nsort_order = 1\n\n"
        "[[characters]]\nid = \"d\"\nname = \"second\"\nsort_order = 2\n";
    hand_edit(text);
    EXPECT_EQ(ids(*character::load_character_store()), (std::vector<std::string>{"vexalo:0", "d:1"}));
    EXPECT_EQ(character::get_character("d")->name, "first");
    fs::path backup = store_path();
    // Appends to the file name itself, giving characters.toml.bak; "/=" would add a path
    // component.
    backup += ".bak";
    EXPECT_EQ(testing_rig::read_file(backup), text);
    character::CharacterChanges changes;
    changes.description = "changed";
    // This save writes the list without the second d, so from here on the backup is the only place
    // that still holds that entry.
    ASSERT_TRUE(character::update_character("d", changes).ok());
    auto list = *character::load_character_store();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].description, "changed");
    EXPECT_EQ(testing_rig::read_file(backup), text);  // the saved list did not replace the user's file
    ASSERT_TRUE(character::delete_character("d").ok());
    // The dropped second entry must not come back once the first one is deleted.
    EXPECT_EQ(ids(*character::load_character_store()), (std::vector<std::string>{"vexalo:0"}));
}

// Each change reads the list, alters it and writes all of it back, so two changes that overlap
// would lose one. The whole sequence has to run as one unit for the counts below to hold.
TEST(CharacterStore, ConcurrentChangesAreNeverLost) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 5;
    ASSERT_TRUE(character::create_character(named("shared")).ok());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Takes t by value, because the loop changes it while the thread is running.
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto made =
                    character::create_character(named("t" + std::to_string(t) + "_" + std::to_string(i)));
                EXPECT_TRUE(made.ok()) << made.error();
                // Mixes updates of one common entry into the creations, so the two kinds of change
                // compete as well.
                EXPECT_TRUE(character::update_heartbeat_time("shared", "t" + std::to_string(t)).ok());
            }
        });
    }
    for (auto& th : threads) th.join();
    auto list = character::load_character_store();
    ASSERT_TRUE(list.ok()) << list.error();
    // The default character and "shared" make 2, and 8 threads with 5 creations each make 40: 42
    // entries in all.
    EXPECT_EQ(list->size(), static_cast<std::size_t>(2 + kThreads * kPerThread));
    // Every creation found a distinct place.
    std::set<std::int32_t> orders;
    // A set drops equal values, so two creations that picked the same largest position would make
    // it smaller than the list.
    for (const auto& c : *list) orders.insert(c.sort_order);
    EXPECT_EQ(orders.size(), list->size());
}

TEST(CharacterRecord, ModelBindingAndHeartbeatPrompt) {
    CharacterConfig c;
    c.model_provider_id = "p";
    // A model id of spaces counts as missing, so a provider alone does not make a binding.
    c.model_id = " ";
    EXPECT_FALSE(c.has_model_binding());
    c.model_id = "m";
    EXPECT_TRUE(c.has_model_binding());

    // A blank prompt gives the built-in text, any other is used trimmed.
    c.heartbeat_prompt = "   ";
    EXPECT_EQ(c.resolve_heartbeat_prompt(),
              "根据你的性格和与用户的记忆，主动给用户发一条消息，可以是问候、关心、分享想法等。保持自然，不要"
              "刻意。");
    c.heartbeat_prompt = " hi ";
    EXPECT_EQ(c.resolve_heartbeat_prompt(), "hi");

    // Unknown words such as "write" give Inherit and no error, so a misspelt permission passes
    // silently here.
    struct {
        const char* text;
        character::ToolPermission want;
    } cases[] = {{" READ_ONLY ", character::ToolPermission::ReadOnly},
                 {"All", character::ToolPermission::All},
                 {"none", character::ToolPermission::None},
                 {"", character::ToolPermission::Inherit},
                 {"write", character::ToolPermission::Inherit}};
    for (const auto& tc : cases) EXPECT_EQ(character::parse_tool_permission(tc.text), tc.want) << tc.text;
}

}  // namespace

namespace {

TEST(CharacterStore, FailedSaveLeavesTargetAndTemporaryFile) {
    ASSERT_TRUE(character::create_character(named("kept")).ok());
    // A folder in the file's place: the final rename fails.
    fs::remove(store_path());
    // The file inside makes the target a folder that is not empty, which a rename cannot replace
    // with a file.
    testing_rig::write_file(store_path() / "blocker", "x");
    auto s = character::save_character_store({character::default_character()});
    ASSERT_FALSE(s.ok());
    std::vector<std::string> temps;
    // Skips the target and the lock file; what remains has to be the temporary file. The earlier
    // successful save must not have left one, since exactly one is expected.
    for (const auto& e : fs::directory_iterator(store_path().parent_path())) {
        std::string name = e.path().filename().string();
        if (name != "characters.toml" && name != ".characters.toml.lock") temps.push_back(name);
    }
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_TRUE(std::regex_match(temps[0], std::regex(R"(\.characters\.toml\.[0-9a-f]+\.[0-9a-f]+\.tmp)")))
        << temps[0];
    EXPECT_EQ(testing_rig::read_file(store_path() / "blocker"), "x");
}

}  // namespace

// Keys a newer version added to an entry survive this version's saves: written back after the known
// ones with their values as they were (parsed, compared as TOML), and every other entry unchanged.
TEST(CharacterStore, KeysOfANewerVersionAreWrittenBack) {
    // The extra keys cover different shapes: an inline table, an array of mixed types, a date-time
    // and a key that needs quotes.
    hand_edit("[[characters]]\nid = \"n\"\nname = \"新\"\nvoice = { speed = 1.5, name = \"晓\" }\n"
              "moods = [\"calm\", 2, true]\nlast_seen = 2026-05-01T08:00:00Z\n\"with space\" = \"x\"\n\n"
              "[[characters]]\nid = \"plain\"\nname = \"p\"\n");
    character::CharacterChanges changes;
    changes.description = "改过";
    ASSERT_TRUE(character::update_character("n", changes).ok());
    const std::string text = testing_rig::read_file(store_path());
    toml::table doc = toml::parse(text);
    const toml::array& list = *doc["characters"].as_array();
    // Both point into doc and stay valid only while it lives and is not changed. They remain null
    // when the entry is not found.
    const toml::table* n = nullptr;
    const toml::table* plain = nullptr;
    for (const auto& entry : list) {
        const toml::table& t = *entry.as_table();
        if (t["id"].value_or(std::string()) == "n") n = &t;
        if (t["id"].value_or(std::string()) == "plain") plain = &t;
    }
    ASSERT_NE(n, nullptr) << text;
    ASSERT_NE(plain, nullptr) << text;
    EXPECT_EQ((*n)["description"].value_or(std::string()), "改过");
    // The fallback values here differ from the expected ones, so a lost key fails the check
    // instead of passing by chance.
    EXPECT_EQ((*n)["voice"]["speed"].value_or(0.0), 1.5);
    EXPECT_EQ((*n)["voice"]["name"].value_or(std::string()), "晓");
    EXPECT_EQ((*n)["moods"].as_array()->size(), 3u);
    EXPECT_EQ((*n)["moods"][1].value_or(0), 2);
    EXPECT_EQ((*n)["moods"][2].value_or(false), true);
    ASSERT_TRUE((*n)["last_seen"].is_date_time());
    EXPECT_EQ((*n)["with space"].value_or(std::string()), "x");
    // After the known keys; an entry without unknown keys has exactly today's keys.
    const std::size_t entry = text.find("id = \"n\"");
    // The search starts at this entry's id, because the default character's entry also has a
    // heartbeat_prompt.
    EXPECT_LT(text.find("heartbeat_prompt = ", entry), text.find("voice = ")) << text;
    // There are 21 known keys, and last_heartbeat_at and default_session_id are left out when
    // unset: 21 - 2 = 19.
    EXPECT_EQ(plain->size(), 19u) << text;
    // Read back, nothing more is added: a second save writes the same text.
    ASSERT_TRUE(character::update_character("n", changes).ok());
    // The same change again must give identical text, which would not hold if the extra keys were
    // added a second time or moved.
    EXPECT_EQ(testing_rig::read_file(store_path()), text);
}
