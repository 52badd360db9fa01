/*
 * Global configuration is tested as a round trip between config.toml and the in-memory object:
 * defaults, partial and broken files, the written layout, encrypted keys, locking and failed
 * saves. Tests either write the text by hand and load it, or save an object and read the text
 * back. Loads are cached by modification time, so hand-written text has to go through the helper
 * that gives the file a new time. Many checks compare whole configurations, which also catches a
 * change in a field the test does not name.
 */
#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "config/unified.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace config::unified;
using testing_rig::read_file;
using testing_rig::write_file;

namespace {

fs::path config_path() {
    return testing_rig::vexalo_root() / "config.toml";
}

// Each write gets a distinct modification time, so the cache cannot mistake it for the last one.
void write_config(const std::string& text) {
    // The counter outlives a single test, so the offset grows with each call in the process. The
    // resulting times lie slightly in the future, which also sets them apart from a file just
    // written by a save.
    static int tick = 0;
    write_file(config_path(), text);
    fs::last_write_time(config_path(), fs::file_time_type::clock::now() + std::chrono::seconds(++tick));
}

// File order is kept, so comparing with the default list checks the order of the pets as well as
// their presence.
std::vector<std::string> pet_ids(const VexaloConfig& c) {
    std::vector<std::string> ids;
    for (const auto& p : c.agent.pet_agents) ids.push_back(p.id);
    return ids;
}

const std::vector<std::string> kDefaultPets = {"fox_scout",      "owl_analyst",    "beaver_engineer",
                                               "dolphin_writer", "collie_planner", "eagle_reviewer"};

}  // namespace

TEST(GlobalConfig, DefaultsWithoutFile) {
    VexaloConfig c = load_config();
    EXPECT_EQ(c.general.approval_mode, "auto_read");
    EXPECT_EQ(c.general.approval_timeout_secs, 60u);
    EXPECT_EQ(c.general.max_steps, 300u);
    EXPECT_EQ(c.general.max_output_tokens, 8000u);
    EXPECT_EQ(c.general.memory_strategy.relevance_threshold, 1.05);
    EXPECT_TRUE(c.general.network_proxy.use_for_llm_chat);
    EXPECT_EQ(c.agent.persona_preset, "office_partner");
    EXPECT_EQ(pet_ids(c), kDefaultPets);
    for (const auto& p : c.agent.pet_agents) {
        EXPECT_TRUE(p.enabled && p.auto_route_enabled) << p.id;
        EXPECT_EQ(p.auto_route_task_types.size(), 1u);
        EXPECT_FALSE(p.system_prompt.empty());
    }
    EXPECT_EQ(c.agent.pet_agents[0].name, "赤狐侦察兵");
    EXPECT_EQ(c.agent.pet_agents[0].auto_route_task_types[0], "research");
    // Loading must leave no trace: neither the file nor its folder appears just because defaults
    // were asked for.
    EXPECT_FALSE(fs::exists(config_path()));
    EXPECT_FALSE(fs::exists(testing_rig::vexalo_root()));
}

TEST(GlobalConfig, PartialAndBrokenFiles) {
    write_config("[general]\nmax_steps = 50\n");
    VexaloConfig partial = load_config();
    // Starting from a default object and changing one field shows that the keys absent from the
    // file keep their defaults.
    VexaloConfig expected;
    expected.general.max_steps = 50;
    EXPECT_EQ(partial, expected);

    write_config("");
    EXPECT_EQ(load_config(), VexaloConfig{});

    // One unusable value discards the whole file, and the load returns plain defaults instead of
    // an error. 5000000000 is past 4294967295, the largest unsigned 32-bit number; the last text
    // holds a byte that is not valid UTF-8.
    for (const char* bad :
         {"[general]\nmax_steps = -1\n", "[general]\nmax_steps = 5000000000\n",
          "[general]\napproval_timeout_secs = \"60\"\n", "[general]\nmax_steps = 1\nmax_steps = 2\n",
          "[general.memory_strategy]\nrelevance_threshold = \"x\"\n",
          "[[agent.pet_agents]]\nid = 'a'\nenabled = 'yes'\n", "[general\n", "a = \"\xff\"\n"}) {
        write_config(bad);
        EXPECT_EQ(load_config(), VexaloConfig{}) << bad;
    }
    // A whole number is accepted where a fraction is expected, and the unknown section is ignored.
    write_config(
        "[general]\nmax_steps = 7\n[general.memory_strategy]\nrelevance_threshold = 1\n[other]\nx = 1\n");
    VexaloConfig fixed = load_config();
    EXPECT_EQ(fixed.general.max_steps, 7u) << "fixing the file is seen without a restart";
    EXPECT_EQ(fixed.general.memory_strategy.relevance_threshold, 1.0);
}

TEST(GlobalConfig, PetAgentsAreTakenAsStored) {
    // An explicitly empty list means no pets. Only a missing key brings back the six built-in
    // ones, as the end of this test shows.
    write_config("[agent]\npet_agents = []\n");
    EXPECT_TRUE(load_config().agent.pet_agents.empty());
    ASSERT_TRUE(save_global_config(load_config()).ok());
    EXPECT_NE(
        read_file(config_path()).find("[agent]\npersona_preset = \"office_partner\"\npet_agents = []\n"),
        std::string::npos);
    // Writing the same text back with a new time forces a fresh parse, so the empty list is proven
    // to come from the file and not from what the save left in memory.
    write_config(read_file(config_path()));
    EXPECT_TRUE(load_config().agent.pet_agents.empty());

    write_config("[agent]\npersona_prompt = ''\n[[agent.pet_agents]]\nid = 'fox_scout'\n");
    VexaloConfig c = load_config();
    ASSERT_EQ(c.agent.pet_agents.size(), 1u);
    // A stored pet is completed from the type's own defaults and not from the built-in pet with
    // the same id.
    PetAgentConfig only;
    only.id = "fox_scout";
    EXPECT_EQ(c.agent.pet_agents[0], only);
    // An empty prompt that is present stays distinct from one that is absent.
    EXPECT_EQ(c.agent.persona_prompt, std::optional<std::string>(""));

    write_config("[agent]\npersona_preset = 'x'\n");
    EXPECT_EQ(pet_ids(load_config()), kDefaultPets);
}

TEST(GlobalConfig, WrittenLayoutOfDefaults) {
    ASSERT_TRUE(save_global_config(VexaloConfig{}).ok());
    std::string text = read_file(config_path());
    // Returns the lines below a header up to the next blank line, keeping the final line break so
    // that counting breaks counts keys. For "[a]\nx = 1\n\n" the header is 3 long and the blank
    // line is found at 9, so 6 characters from position 4 are taken: "x = 1\n".
    auto section = [&](const std::string& header) {
        std::size_t b = text.find(header + "\n");
        EXPECT_NE(b, std::string::npos) << header;
        std::size_t e = text.find("\n\n", b);
        return text.substr(b + header.size() + 1,
                           e == std::string::npos ? std::string::npos : e - b - header.size());
    };
    auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
    // rfind with position 0 can match only at the very start, so this checks how the file begins.
    EXPECT_EQ(text.rfind("[general]\napproval_mode = \"auto_read\"\napproval_timeout_secs = 60\n"
                         "default_allowed_commands = []\n",
                         0),
              0u);
    EXPECT_EQ(lines(section("[general.memory_strategy]")), 14);
    EXPECT_EQ(lines(section("[general.network_proxy]")), 8);
    // The unset persona prompt is left out, and the pets follow as tables of their own, which
    // leaves one key in this section.
    EXPECT_EQ(section("[agent]"), "persona_preset = \"office_partner\"\n");
    EXPECT_LT(text.find("[general.memory_strategy]"), text.find("[general.network_proxy]"));
    EXPECT_LT(text.find("[general.network_proxy]"), text.find("[agent]"));
    std::size_t pets = 0;
    for (std::size_t p = text.find("[[agent.pet_agents]]"); p != std::string::npos;
         p = text.find("[[agent.pet_agents]]", p + 1)) {
        ++pets;
        EXPECT_EQ(lines(section(text.substr(p, 20))), 10) << "entry " << pets;
    }
    EXPECT_EQ(pets, 6u);
    EXPECT_NE(text.find("auto_route_task_types = [\"research\"]\n"), std::string::npos);
    // Fractional fields keep their decimal point even for whole values.
    EXPECT_NE(text.find("hotness_decay_days = 7.0\n"), std::string::npos);
    EXPECT_NE(text.find("relevance_threshold = 1.05\n"), std::string::npos);

    VexaloConfig two;
    two.general.default_allowed_commands = {"ls", "git status"};
    two.agent.pet_agents[0].auto_route_task_types = {"a", "b"};
    ASSERT_TRUE(save_global_config(two).ok());
    text = read_file(config_path());
    // Two entries are spread over lines with a trailing comma, whereas the one-entry list above
    // stays on a single line.
    EXPECT_NE(text.find("default_allowed_commands = [\n    \"ls\",\n    \"git status\",\n]\n"),
              std::string::npos);
    write_config(text);
    EXPECT_EQ(load_config(), two) << "the written form reads back equal";
}

TEST(GlobalConfig, SecretsAreStoredEncrypted) {
    VexaloConfig c;
    c.general.tavily_api_key = "tv-1";
    ASSERT_TRUE(save_global_config(c).ok());
    std::string text = read_file(config_path());
    EXPECT_NE(text.find("tavily_api_key = \"v2:"), std::string::npos);
    // An empty key is written as an empty string and not encrypted, so the file shows that none is
    // set.
    EXPECT_NE(text.find("jina_api_key = \"\"\n"), std::string::npos);
    EXPECT_EQ(text.find("tv-1"), std::string::npos);
    EXPECT_EQ(load_config(), c);

    // Parsed anew (as a fresh process would), the file gives the same configuration.
    write_config(text);
    EXPECT_EQ(load_config(), c);

    // A key typed in by hand without the "v2:" form is taken as it is, and the next save encrypts
    // it.
    write_config("[general]\njina_api_key = 'plain-jina'\n");
    EXPECT_EQ(load_config().general.jina_api_key, "plain-jina");
    ASSERT_TRUE(save_global_config(load_config()).ok());
    EXPECT_EQ(read_file(config_path()).find("plain-jina"), std::string::npos);
    EXPECT_EQ(load_config().general.jina_api_key, "plain-jina");
}

TEST(GlobalConfig, SaveFailuresAndBackupOfUnusableFile) {
    VexaloConfig c;
    // This is 2 to the power 63, one more than TOML's signed 64-bit integers can hold. The
    // conversion to text fails before any file is created.
    c.general.max_context_tokens = 9223372036854775808ull;
    auto s = save_global_config(c);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("序列化配置失败: ", 0), 0u);
    EXPECT_FALSE(fs::exists(config_path()));

    // Saving over a file that cannot be used would destroy what the user typed, so its exact text
    // is first kept beside it as .bak.
    write_config("[general]\nmax_steps = 'oops'\n");
    ASSERT_TRUE(save_global_config(VexaloConfig{}).ok());
    EXPECT_EQ(read_file(config_path().string() + ".bak"), "[general]\nmax_steps = 'oops'\n");

    // The old backup has to go first, or its presence would hide whether the second save made a
    // new one.
    fs::remove(config_path().string() + ".bak");
    ASSERT_TRUE(save_global_config(VexaloConfig{}).ok());
    EXPECT_FALSE(fs::exists(config_path().string() + ".bak")) << "a usable file needs no backup";
}

TEST(GlobalConfig, ModifyUnderLockKeepsConcurrentChanges) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([i] {
            // The callback edits the configuration it is handed, and an empty Status lets the
            // change be saved. Reading and writing must happen under one lock, or some of the six
            // commands would be lost.
            auto s = modify_global_config([i](VexaloConfig& c) {
                c.general.default_allowed_commands.push_back("cmd" + std::to_string(i));
                return util::Status{};
            });
            EXPECT_TRUE(s.ok());
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(load_config().general.default_allowed_commands.size(), 6u);
}

TEST(GlobalConfig, MatchingAllowedCommandRules) {
    // Rules come back in the order given, repeats included. "git status" also covers the command
    // with arguments after it, but "git statuses" does not match.
    EXPECT_EQ(matching_allowed_command_rules("git status -s",
                                             {"git *", "ls", "git status", "git *", "git statuses"}),
              (std::vector<std::string>{"git *", "git status", "git *"}));
    // A second command joined by a semicolon gets no match, even from "ls*", so a rule for ls
    // cannot let rm through.
    EXPECT_TRUE(matching_allowed_command_rules("ls; rm x", {"ls", "ls*"}).empty());
}

// config.toml is replaced by the settings stores' writer: a failure at any step leaves the old
// file as it was and is worded in config.toml's own texts.
TEST(GlobalConfig, FailedSaveKeepsTheOldFileAndNamesItsStep) {
    using config::settings::DiskStep;
    ASSERT_TRUE(save_global_config(VexaloConfig{}).ok());
    const std::string before = read_file(config_path());
    VexaloConfig changed;
    changed.general.max_steps = 7;

    struct Case {
        std::optional<DiskStep> failing;  // none: the temporary's name is already taken
        std::string error;
    };
    const Case cases[] = {
        {std::nullopt, "创建临时配置文件失败: File exists"},
        {DiskStep::SyncFile, "同步临时配置文件失败: 注入的失败"},
        {DiskStep::Rename, "写入配置失败: 注入的失败"},
    };
    // With the clock pinned, the name of the temporary file is known in advance. Raising it for
    // each case gives each one a name of its own.
    std::uint64_t clock = 1000;
    for (const Case& c : cases) {
        config::settings::pin_temporary_clock_for_tests(++clock);
        const fs::path taken = config::settings::temporary_path(config_path(), clock);
        if (!c.failing) write_file(taken, "someone else's");
        // In the case without a failing step the comparison is never true, so each step passes and
        // the taken name alone makes the save fail.
        config::settings::set_disk_step_hook_for_tests([&](DiskStep step, const fs::path&) -> util::Status {
            if (c.failing == step) return util::err("注入的失败");
            return {};
        });
        util::Status saved = save_global_config(changed);
        // Hook and clock are reset before the first ASSERT. An early exit would otherwise leave
        // later saves with a hook that refers to variables of this finished test.
        config::settings::set_disk_step_hook_for_tests({});
        config::settings::pin_temporary_clock_for_tests(std::nullopt);
        ASSERT_FALSE(saved.ok()) << c.error;
        EXPECT_EQ(saved.error(), c.error);
        EXPECT_EQ(read_file(config_path()), before) << c.error;
        // The rejected value must not show up in memory either: a load still gives the old step
        // limit.
        EXPECT_EQ(load_config().general.max_steps, VexaloConfig{}.general.max_steps) << c.error;
        if (!c.failing) { EXPECT_EQ(read_file(taken), "someone else's"); }
    }
    ASSERT_TRUE(save_global_config(changed).ok());
    EXPECT_EQ(load_config().general.max_steps, 7u);
}
