// Links planted in the data folder (which confined commands can write) in place of a character's
// soul.md or memory index, a legacy memory.md or a session's message log: a turn driven through the
// real command table against the provider fake neither sends the link's target to the model nor
// appends into it, and the files' own commands name the refusal.
#include <gtest/gtest.h>

#include "engine/turns/tool_turn_rig.hpp"
#include "file_manager/file_manager.hpp"

namespace fs = std::filesystem;

namespace planted {

struct PlantedLinks : tool_turn_rig::ToolTurn {
    fs::path character = testing_rig::vexalo_root() / "characters" / "vexalo";
    fs::path config_file = testing_rig::vexalo_root() / "config.toml";
    fs::path secret = testing_rig::home() / "private" / "f.txt";

    void SetUp() override {
        ToolTurn::SetUp();
        config("approval_mode = \"auto_read\"\n# CONFIG-MARKER-7f3a");
        testing_rig::write_file(secret, "PRIVATE-MARKER-91c2");
        ASSERT_TRUE(file_manager::add_protected_root(secret.parent_path().string()).ok());
    }

    // Every model request of the turns so far, as one text.
    std::string bodies() const {
        std::string all;
        for (const auto& r : fake.requests()) all += r.body;
        return all;
    }

    void plant(const fs::path& where, const fs::path& target) {
        fs::create_directories(where.parent_path());
        std::error_code ec;
        fs::remove(where, ec);
        fs::create_symlink(target, where);
    }
};

TEST_F(PlantedLinks, CharacterFilesThatAreLinksNeverReachTheSystemPrompt) {
    // First the real files: their content is what the prompt carries.
    testing_rig::write_file(character / "soul.md", "SOUL-REAL-CONTENT");
    testing_rig::write_file(character / "memory" / "index.md", "INDEX-REAL-CONTENT");
    ASSERT_TRUE(run_calls("p0", {}).get().ok());
    ASSERT_NE(bodies().find("SOUL-REAL-CONTENT"), std::string::npos);
    ASSERT_NE(bodies().find("INDEX-REAL-CONTENT"), std::string::npos);

    const std::vector<fs::path> targets = {config_file, secret};
    const std::vector<fs::path> planted = {character / "soul.md", character / "memory" / "index.md"};
    int turn = 1;
    for (const auto& place : planted) {
        for (const auto& target : targets) {
            SCOPED_TRACE(place.string() + " -> " + target.string());
            plant(place, target);
            fake.replace_script({});
            ASSERT_TRUE(run_calls("p" + std::to_string(turn++), {}).get().ok());
            const std::string sent = fake.requests().back().body;
            EXPECT_EQ(sent.find("CONFIG-MARKER-7f3a"), std::string::npos);
            EXPECT_EQ(sent.find("PRIVATE-MARKER-91c2"), std::string::npos);
            EXPECT_TRUE(fs::is_symlink(place));
        }
    }
    // The page's editors name the refusal.
    auto soul = testing_rig::call("get_character_soul_cmd", {{"characterId", "vexalo"}});
    EXPECT_NE(soul.body.find("已拒绝打开符号链接"), std::string::npos) << soul.body;
    EXPECT_EQ(soul.body.find("PRIVATE-MARKER-91c2"), std::string::npos) << soul.body;
    auto index = testing_rig::call("get_character_memory_cmd", {{"characterId", "vexalo"}});
    EXPECT_NE(index.body.find("已拒绝打开符号链接"), std::string::npos) << index.body;
    EXPECT_EQ(index.body.find("PRIVATE-MARKER-91c2"), std::string::npos) << index.body;
    EXPECT_EQ(testing_rig::read_file(secret), "PRIVATE-MARKER-91c2");
}

// A legacy memory.md in a character folder without a memory folder is moved into memory/index.md
// on first use; one that is a link is not read.
TEST_F(PlantedLinks, LegacyMemoryFileThatIsALinkIsNotMovedIntoTheIndex) {
    const fs::path fresh = testing_rig::vexalo_root() / "characters" / "vexalo";
    fs::remove_all(fresh);
    plant(fresh / "memory.md", secret);
    ASSERT_TRUE(run_calls("m1", {}).get().ok());
    EXPECT_EQ(bodies().find("PRIVATE-MARKER-91c2"), std::string::npos);
    EXPECT_EQ(testing_rig::read_file(fresh / "memory" / "index.md").find("PRIVATE-MARKER-91c2"), std::string::npos);
}

TEST_F(PlantedLinks, AMessageLogThatIsALinkIsNeitherAppendedToNorRead) {
    ASSERT_TRUE(run_calls("s0", {}).get().ok());
    const fs::path log = testing_rig::vexalo_root() / "work" / "sessions" / "s1" / "messages.jsonl";
    ASSERT_TRUE(fs::is_regular_file(log));
    const std::string config_before = testing_rig::read_file(config_file);
    for (const auto& target : {config_file, secret}) {
        SCOPED_TRACE(target.string());
        plant(log, target);
        const std::string before = testing_rig::read_file(target);
        fake.replace_script({});
        auto r = run_calls("s-" + target.filename().string(), {}).get();
        EXPECT_EQ(testing_rig::read_file(target), before);
        // What the target holds is not taken for the session's history either.
        const std::string sent = fake.requests().back().body;
        EXPECT_EQ(sent.find("CONFIG-MARKER-7f3a"), std::string::npos);
        EXPECT_EQ(sent.find("PRIVATE-MARKER-91c2"), std::string::npos);
        std::string told = r.body;
        for (const auto& e : sink->events()) told += e.payload.dump();
        EXPECT_NE(told.find("已拒绝打开符号链接"), std::string::npos) << r.body;
    }
    EXPECT_EQ(testing_rig::read_file(config_file), config_before);
}

}  // namespace planted
