// Start-up migrations into the character store, through the real start-up steps.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "program/startup.hpp"
#include "character/character.hpp"
#include "config/settings.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;

namespace {

fs::path root() {
    return testing_rig::vexalo_root();
}
fs::path characters_toml() {
    return root() / "settings" / "characters.toml";
}
fs::path vexalo_dir() {
    return root() / "characters" / "vexalo";
}

// The start-up runs once per process (a second start of its logging ends the process), so each
// test runs it in a child of its own, on this test's home; the checks read what it left on disk.
void prepare_backend_in_child() {
    // The child gets a copy of this process's memory, so nothing that start-up caches there
    // reaches the parent. The helper returns void because the ASSERT macros need it; a failed one
    // leaves only this helper, and the calling test goes on.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        program::prepare_backend();
        // Ends the child at once, without exit handlers or static destructors, so it neither runs
        // the remaining tests nor writes out buffers inherited from the parent.
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS means something only after a normal exit, hence the order; a child ended by a
    // signal fails here too.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "start-up ended with status " << status;
}

TEST(CharacterMigrations, FreshStartWritesDefaultCharacterAndFolder) {
    prepare_backend_in_child();
    // Parses the file on disk directly, because load_character_store supplies the default
    // character even when the file is missing and would hide a start-up that wrote nothing.
    auto parsed = character::parse_character_store(testing_rig::read_file(characters_toml()));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    ASSERT_EQ(parsed->size(), 1u);
    const character::CharacterConfig& c = (*parsed)[0];
    EXPECT_EQ(c.id, "vexalo");
    EXPECT_EQ(c.name, "维萨洛");
    EXPECT_EQ(c.avatar_emoji, "🐱");
    EXPECT_TRUE(c.use_persona_preset);
    EXPECT_EQ(c.persona_preset, "office_partner");
    EXPECT_EQ(c.persona_prompt, "");

    std::string soul = testing_rig::read_file(vexalo_dir() / "soul.md");
    // Counts bytes, not characters. Any change to the default soul text has to change this number
    // as well.
    EXPECT_EQ(soul.size(), 1928u);
    EXPECT_EQ(soul, config::settings::default_soul_text());
    EXPECT_TRUE(fs::is_regular_file(vexalo_dir() / "memory" / "index.md"));
    EXPECT_EQ(fs::file_size(vexalo_dir() / "memory" / "index.md"), 0u);
}

TEST(CharacterMigrations, PersonaSettingsOfConfigMoveIntoDefaultCharacter) {
    // Each key moves by itself: a preset alone leaves the prompt empty, and a prompt alone gets
    // office_partner and keeps its outer spaces.
    struct {
        const char* config;
        const char* preset;
        const char* prompt;
    } cases[] = {
        {"[agent]\npersona_preset = \"emotional_companion\"\npersona_prompt = \"P\"\n", "emotional_companion",
         "P"},
        {"[agent]\npersona_preset = \"abstract\"\n", "abstract", ""},  // an alias stays as written
        {"[agent]\npersona_prompt = \"  spaced  \"\n", "office_partner", "  spaced  "},
    };
    for (const auto& tc : cases) {
        // The migration leaves an existing characters.toml alone, so the file from the previous
        // case has to go first.
        fs::remove_all(root());
        testing_rig::write_file(root() / "config.toml", tc.config);
        character::migrate_from_persona_if_needed();
        auto parsed = character::parse_character_store(testing_rig::read_file(characters_toml()));
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        ASSERT_EQ(parsed->size(), 1u);
        EXPECT_EQ((*parsed)[0].persona_preset, tc.preset) << tc.config;
        EXPECT_EQ((*parsed)[0].persona_prompt, tc.prompt) << tc.config;
        EXPECT_TRUE((*parsed)[0].use_persona_preset);
    }
}

TEST(CharacterMigrations, ExistingTargetsAreNotTouched) {
    // Being there is what counts, not the content: an empty file and one that does not parse both
    // stop the migration.
    for (const char* existing : {"", "broken = = ="}) {
        testing_rig::write_file(characters_toml(), existing);
        character::migrate_from_persona_if_needed();
        EXPECT_EQ(testing_rig::read_file(characters_toml()), existing);
    }
    // For the second migration an empty folder is already enough to make it step back.
    fs::create_directories(vexalo_dir());
    character::migrate_global_soul_memory_to_character();
    EXPECT_TRUE(fs::is_empty(vexalo_dir()));
    // Its missing files appear empty on first use.
    EXPECT_EQ(*character::read_character_soul("vexalo"), "");
}

TEST(CharacterMigrations, GlobalSoulAndMemoryAreCopiedAndKept) {
    const fs::path work = root() / "work";
    testing_rig::write_file(work / "soul.md", "S");
    // The memory file changes its name on the way: memory.md in the work folder becomes index.md
    // in the character's folder.
    testing_rig::write_file(work / "memory" / "memory.md", "M");
    character::migrate_global_soul_memory_to_character();
    EXPECT_EQ(testing_rig::read_file(vexalo_dir() / "soul.md"), "S");
    EXPECT_EQ(testing_rig::read_file(vexalo_dir() / "memory" / "index.md"), "M");
    EXPECT_EQ(testing_rig::read_file(work / "soul.md"), "S");
    EXPECT_EQ(testing_rig::read_file(work / "memory" / "memory.md"), "M");
}

TEST(CharacterMigrations, WithoutGlobalFilesTheTemplateAndEmptyIndexAreWritten) {
    // Here the soul gets the default text, unlike the empty soul.md that a first read creates in a
    // folder without one.
    character::migrate_global_soul_memory_to_character();
    EXPECT_EQ(testing_rig::read_file(vexalo_dir() / "soul.md"), config::settings::default_soul_text());
    EXPECT_EQ(fs::file_size(vexalo_dir() / "memory" / "index.md"), 0u);
}

TEST(CharacterMigrations, FailureToMakeTheFolderDoesNotStopStartUp) {
    // A file where the characters folder should be: neither step can make its target, and start-up
    // still completes.
    testing_rig::write_file(root() / "characters", "not a folder");
    prepare_backend_in_child();
    // The settings folder is not blocked, so the list is still written although the character's
    // folder cannot be.
    EXPECT_TRUE(fs::exists(characters_toml()));
    EXPECT_TRUE(testing_rig::call("list_characters_cmd").ok());
}

}  // namespace
