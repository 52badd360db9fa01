// Character folders: creation of the standard files, the legacy memory move, slugs and notes.
#include <gtest/gtest.h>

#include "character/character.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;

namespace {

// Spells the folder out by hand instead of asking character::get_character_dir, so the checks do
// not lean on the code they test. It only builds a path and makes nothing on disk.
fs::path dir_of(const std::string& id) {
    return testing_rig::vexalo_root() / "characters" / id;
}

TEST(CharacterFiles, ReadingSoulOfUnknownIdMakesEmptyStandardFiles) {
    // No ensure call comes first: the read itself has to create the files. fs::file_size throws
    // for a path that does not exist, so the size checks also prove that both files are there.
    auto soul = character::read_character_soul("stranger");
    ASSERT_TRUE(soul.ok()) << soul.error();
    EXPECT_EQ(*soul, "");
    EXPECT_EQ(fs::file_size(dir_of("stranger") / "soul.md"), 0u);
    EXPECT_EQ(fs::file_size(dir_of("stranger") / "memory" / "index.md"), 0u);
}

TEST(CharacterFiles, EnsureNeverTruncatesExistingFiles) {
    testing_rig::write_file(dir_of("k") / "soul.md", "S");
    testing_rig::write_file(dir_of("k") / "memory" / "index.md", "I");
    ASSERT_TRUE(character::ensure_character_files("k").ok());
    EXPECT_EQ(*character::read_character_soul("k"), "S");
    EXPECT_EQ(*character::read_character_memory("k"), "I");
}

TEST(CharacterFiles, LegacyMemoryMovesOnlyWhileMemoryFolderIsMissing) {
    testing_rig::write_file(dir_of("old") / "memory.md", "A");
    ASSERT_TRUE(character::ensure_character_files("old").ok());
    EXPECT_EQ(testing_rig::read_file(dir_of("old") / "memory" / "index.md"), "A");
    EXPECT_FALSE(fs::exists(dir_of("old") / "memory.md"));

    // Once a memory folder exists its index wins: "keep" is not replaced by "A", and memory.md
    // stays where it was, so neither text is lost.
    testing_rig::write_file(dir_of("both") / "memory.md", "A");
    testing_rig::write_file(dir_of("both") / "memory" / "index.md", "keep");
    ASSERT_TRUE(character::ensure_character_files("both").ok());
    EXPECT_EQ(testing_rig::read_file(dir_of("both") / "memory" / "index.md"), "keep");
    EXPECT_TRUE(fs::exists(dir_of("both") / "memory.md"));
}

TEST(CharacterFiles, SlugNormalisation) {
    // Letters are lower-cased, spaces, tabs, dots and slashes turn into hyphens, and hyphens at
    // the ends are dropped, while underscores stay even at the end. So "../etc/passwd" loses its
    // leading "../" and keeps one inner hyphen. The names wholly outside ASCII leave an empty
    // slug.
    struct {
        const char* in;
        const char* out;
    } cases[] = {{" My Note ", "my-note"},
                 {"../etc/passwd", "etc-passwd"},
                 {"a_b_", "a_b_"},
                 {"index.md", "index-md"},
                 {"笔记", ""},
                 {"--x--", "x"},
                 {"ÄÖ", ""},
                 {"Tab\tName", "tab-name"}};
    for (const auto& c : cases) EXPECT_EQ(character::sanitize_memory_slug(c.in), c.out) << c.in;
}

TEST(CharacterFiles, DetailNotesWriteReadListDelete) {
    // The dot becomes a hyphen, so this note lands in index-md.md and does not overwrite index.md,
    // the character's main memory.
    ASSERT_TRUE(character::write_character_memory_detail("n", "Index.md", "i").ok());
    EXPECT_EQ(testing_rig::read_file(dir_of("n") / "memory" / "index-md.md"), "i");
    ASSERT_TRUE(character::write_character_memory_detail("n", "../etc/passwd", "p").ok());
    EXPECT_EQ(testing_rig::read_file(dir_of("n") / "memory" / "etc-passwd.md"), "p");
    EXPECT_EQ(*character::read_character_memory_detail("n", " ETC-passwd "), "p");

    // "INDEX" lower-cases to the name of the main memory file, which the note functions must not
    // touch; the other four normalise to nothing.
    for (const char* bad : {"INDEX", "", "   ", "笔记", "---"}) {
        EXPECT_EQ(character::write_character_memory_detail("n", bad, "x").error(), "无效的记忆 slug") << bad;
        EXPECT_EQ(character::read_character_memory_detail("n", bad).error(), "无效的记忆 slug") << bad;
        EXPECT_EQ(character::delete_character_memory_detail("n", bad).error(), "无效的记忆 slug") << bad;
    }
    EXPECT_EQ(character::read_character_memory_detail("n", "Foo").error(), "记忆条目不存在: foo");

    ASSERT_TRUE(character::delete_character_memory_detail("n", "etc-passwd").ok());
    EXPECT_FALSE(fs::exists(dir_of("n") / "memory" / "etc-passwd.md"));
    // Deleting a missing note succeeds and makes no folder.
    ASSERT_TRUE(character::delete_character_memory_detail("nobody", "x").ok());
    EXPECT_FALSE(fs::exists(dir_of("nobody")));
}

TEST(CharacterFiles, ListingKeepsMarkdownNamesAsStored) {
    // Only the exact name index.md is left out, so INDEX.md is listed, and c.md.md loses both
    // endings. The case needs a file system that tells index.md from INDEX.md.
    for (const char* name : {"index.md", "b.md", "a.md", "notes.txt", "c.md.md", "INDEX.md"})
        testing_rig::write_file(dir_of("l") / "memory" / name, "x");
    auto slugs = character::list_character_memory_slugs("l");
    ASSERT_TRUE(slugs.ok()) << slugs.error();
    EXPECT_EQ(*slugs, (std::vector<std::string>{"INDEX", "a", "b", "c"}));
}

// Ids from the window become folder names: anything that is not one plain name is refused before a
// path is built, and nothing appears outside .vexalo/characters.
TEST(CharacterFiles, UnsafeIdsAreRefusedEverywhere) {
    // The absolute path matters because fs::path's "/" operator drops the left side when the right
    // side is absolute, so joining it would leave the characters folder altogether.
    const char* bad_ids[] = {"../x", "..", ".", "", "a/b", "/tmp/abs", "a\\b", "../../outside"};
    for (const char* id : bad_ids) {
        const std::string want = std::string("无效的聊天对象 ID: ") + id;
        EXPECT_EQ(character::ensure_character_files(id).error(), want);
        EXPECT_EQ(character::read_character_soul(id).error(), want);
        EXPECT_EQ(character::write_character_soul(id, "x").error(), want);
        EXPECT_EQ(character::read_character_memory(id).error(), want);
        EXPECT_EQ(character::write_character_memory(id, "x").error(), want);
        EXPECT_EQ(character::list_character_memory_slugs(id).error(), want);
        EXPECT_EQ(character::write_character_memory_detail(id, "s", "x").error(), want);
        EXPECT_EQ(character::read_character_memory_detail(id, "s").error(), want);
        EXPECT_EQ(character::delete_character_memory_detail(id, "s").error(), want);
        EXPECT_FALSE(character::get_character_dir(id).ok());
    }
    // Nothing was made at all: no folder under the home, none in .vexalo.
    EXPECT_FALSE(fs::exists(testing_rig::vexalo_root()));
    // Holds only when the test begins on an empty home, so no file may be written before the loop.
    EXPECT_TRUE(fs::is_empty(testing_rig::home()));
    // Three dots are an ordinary folder name, unlike "." and "..", so a rule against all dots
    // would be too strict.
    EXPECT_TRUE(character::validate_character_id("...").ok());
    EXPECT_TRUE(character::validate_character_id("my_bot-1").ok());
}

}  // namespace
