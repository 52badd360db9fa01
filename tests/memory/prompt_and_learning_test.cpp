// The memory prompt section (scores, budgets, quotas, visibility, rendering, hit counting) and the
// rule-based learning from turns, on hand-made rows of the real table.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "../stats/db_probe.hpp"
#include "memory/addon.hpp"
#include "memory/extraction_rules.hpp"
#include "memory/prompt_scoring.hpp"
#include "memory/store.hpp"
#include "support/test_env.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"

namespace {

class MemoryTurns : public ::testing::Test {
  protected:
    void SetUp() override { memory::detail::forget_json_migrated(); }
};

std::string days_ago(int days) {
    return util::time_format::local_strftime(std::time(nullptr) - days * 86400, "%Y-%m-%d %H:%M:%S");
}

memory::MemoryEntry entry(const std::string& id, const std::string& type, const std::string& source,
                          double salience, double confidence) {
    memory::MemoryEntry e;
    e.id = id;
    e.title = "标题" + id;
    e.content = "内容" + id;
    e.memory_type = type;
    e.source = source;
    e.salience = salience;
    e.confidence = confidence;
    e.created_at = e.updated_at = days_ago(0);
    return e;
}

void store(const memory::MemoryEntry& e) {
    ASSERT_TRUE(stats::upsert_memory_entry_db(memory::entry_to_row(e)));
}

std::optional<memory::MemoryPromptSection> section(const std::string& session = "s1",
                                                   std::optional<std::string> hint = std::nullopt) {
    memory::StructuredMemoryAddon addon;
    auto r = addon.build_prompt_section({"chat", session, std::nullopt, std::move(hint)});
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : std::nullopt;
}

std::vector<std::string> entry_lines(const std::string& content) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= content.size()) {
        std::size_t end = content.find('\n', pos);
        std::string line = content.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (line.rfind("- (", 0) == 0) out.push_back(line);
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return out;
}

void set_strategy(const std::string& body) {
    testing_rig::write_file(testing_rig::vexalo_root() / "config.toml", "[general.memory_strategy]\n" + body);
}

TEST_F(MemoryTurns, ScoresOfAHandMadeAndALearnedEntry) {
    memory::MemoryPromptContext ctx{"chat", "s1", std::nullopt, std::nullopt};
    auto manual = entry("m", "semantic", "manual", 0.6, 0.7);
    auto learned = entry("a", "procedural", "auto", 0.85, 0.82);
    EXPECT_DOUBLE_EQ(memory::score_entry_for_prompt(manual, ctx, ""), 2.6166250000000004);
    EXPECT_DOUBLE_EQ(memory::score_entry_for_prompt(learned, ctx, ""), 2.770625);
    store(manual);
    store(learned);
    auto s = section();
    ASSERT_TRUE(s);
    auto lines = entry_lines(s->content);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("- (a) [procedural|global] 标题a：内容a", 0), 0u) << s->content;
}

TEST_F(MemoryTurns, RecencyHalvesAfterTheDecayPeriodAndUnreadableStampsCountHalf) {
    EXPECT_DOUBLE_EQ(memory::recency_score(days_ago(0)), 1.0);
    EXPECT_DOUBLE_EQ(memory::recency_score(days_ago(7)), 0.5);
    EXPECT_DOUBLE_EQ(memory::recency_score("2024-01-01T00:00:00+00:00"), 0.5);
    EXPECT_DOUBLE_EQ(memory::recency_score(days_ago(7), 0.2), 1.0 / 8.0);
    EXPECT_DOUBLE_EQ(memory::recency_score(days_ago(7), std::nan("")), 1.0 / 8.0);
}

TEST_F(MemoryTurns, QuotasKeepThreeSemanticAndFourProcedural) {
    for (int i = 0; i < 5; ++i) store(entry("s" + std::to_string(i), "semantic", "manual", 1, 1));
    for (int i = 0; i < 10; ++i) store(entry("p" + std::to_string(i), "procedural", "auto", 0, 0));
    auto lines = entry_lines(section()->content);
    ASSERT_EQ(lines.size(), 7u);
    int semantic = 0;
    for (const auto& l : lines) semantic += l.find("[semantic|") != std::string::npos;
    EXPECT_EQ(semantic, 3);
}

TEST_F(MemoryTurns, CharacterBudget) {
    struct Case {
        const char* max_chars;
        std::size_t lines;
    };
    // Each entry costs 24 + 3 + 3 characters = 30 with these titles and contents; 100 acts as 200.
    const Case cases[] = {{"100", 6}, {"200", 6}, {"30", 6}, {"0", 8}};
    for (int i = 0; i < 8; ++i) {
        auto e = entry(std::to_string(i), "semantic", "manual", 0.5, 0.5);
        e.title = "ttt";
        e.content = "ccc";
        store(e);
    }
    for (const auto& c : cases) {
        set_strategy(std::string("semantic_quota = 12\nmax_prompt_chars = ") + c.max_chars + "\n");
        EXPECT_EQ(entry_lines(section()->content).size(), c.lines) << c.max_chars;
    }
    // A first entry over the budget alone is still shown, and nothing after it.
    stat_test::exec("DELETE FROM memory_entries");
    auto big = entry("big", "procedural", "manual", 1, 1);
    big.content = std::string(400, 'x');
    store(big);
    store(entry("small", "semantic", "auto", 0, 0));
    set_strategy("max_prompt_chars = 200\n");
    auto lines = entry_lines(section()->content);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("(big)"), std::string::npos);
}

TEST_F(MemoryTurns, SessionEntriesAndThresholdAndRendering) {
    auto mine = entry("mine", "semantic", "manual", 0.6, 0.7);
    mine.scope = "session";
    mine.source_session_id = "s1";
    mine.tags = {"A", "B"};
    auto theirs = mine;
    theirs.id = "theirs";
    theirs.source_session_id = "s2";
    store(mine);
    store(theirs);
    auto s = section("s1");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, "structured-memory");
    EXPECT_EQ(s->title, "结构化记忆外挂");
    EXPECT_EQ(s->content,
              "以下为结构化记忆（跨会话共享，当前会话 s1）：\n当前模式：chat\n"
              "这些记忆已自动注入，请优先遵循；若用户要求明显变化，应及时更新相关记忆。\n\n"
              "- (mine) [semantic|global] 标题mine：内容mine [标签: A, B]");
    // Counted as used once; the entry of the other session is untouched.
    EXPECT_EQ(stat_test::scalar("SELECT hit_count FROM memory_entries WHERE id = 'mine'"), "1");
    EXPECT_EQ(stat_test::scalar("SELECT hit_count FROM memory_entries WHERE id = 'theirs'"), "0");
    EXPECT_NE(stat_test::scalar("SELECT last_used_at FROM memory_entries WHERE id = 'mine'"), "NULL");

    auto with_hint = section("s1", "  用  中文\n回答 ");
    ASSERT_TRUE(with_hint);
    EXPECT_NE(with_hint->content.find("\n当前任务检索关键词：用 中文 回答\n"), std::string::npos);
    set_strategy("relevance_threshold = 4\n");
    EXPECT_FALSE(section("s1", "用中文回答"));
    EXPECT_TRUE(section("s1"));  // no hint, no threshold
    EXPECT_FALSE(section("s3"));
}

std::vector<app::Json> entries() {
    std::vector<app::Json> out;
    auto rows = stats::list_memory_entries_db(true, std::nullopt, std::nullopt);
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) out.push_back(memory::entry_to_json(memory::entry_from_row(r)));
    return out;
}

void learn(const std::string& user, const std::string& mode = "chat",
           std::optional<std::string_view> workspace = std::nullopt) {
    memory::StructuredMemoryAddon addon;
    auto s = addon.extract_from_turn({mode, "s1", user, "好的", workspace});
    ASSERT_TRUE(s) << s.error();
}

TEST_F(MemoryTurns, LearnsOneFactPerTurnByWordRules) {
    struct Case {
        std::string user;
        std::size_t learned;  // entries after the turn
        app::Json tags;       // of the newest entry, when one was learned
        const char* memory_type;
    };
    const Case cases[] = {
        {"以后都用中文回答可以吗？", 0, nullptr, nullptr},
        {"记住用中文", 0, nullptr, nullptr},
        {"今天天气很好我们出去走走", 0, nullptr, nullptr},
        {"以后请用中文回答我", 1, {"语言偏好"}, "procedural"},
        {"我习惯晚上十点以后再处理邮件", 1, {"偏好"}, "procedural"},
        {"叫我小王就好，不要用敬称", 1, {"禁忌", "称呼"}, "procedural"},
        {"我总是在周末整理这些资料", 1, {"偏好"}, "semantic"},
    };
    for (const auto& c : cases) {
        stat_test::exec("DELETE FROM memory_entries");
        learn(c.user);
        auto all = entries();
        ASSERT_EQ(all.size(), c.learned) << c.user;
        if (!c.learned) continue;
        EXPECT_EQ(all[0]["tags"], c.tags) << c.user;
        EXPECT_EQ(all[0]["memory_type"], c.memory_type) << c.user;
        EXPECT_EQ(all[0]["source"], "auto");
        EXPECT_EQ(all[0]["source_session_id"], "s1");
        EXPECT_EQ(all[0]["scope"], "global");
    }
    stat_test::exec("DELETE FROM memory_entries");
    learn("以后请用中文回答我");
    auto first = entries()[0];
    EXPECT_EQ(first["content"], "以后请用中文回答我");
    EXPECT_EQ(first["salience"], 0.85);
    EXPECT_EQ(first["confidence"], 0.82);
    // The same words with other spacing refresh the entry.
    stat_test::exec("UPDATE memory_entries SET updated_at = '2020-01-01 00:00:00', enabled = 0");
    learn("以后  请用中文\n回答我");
    auto again = entries();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["id"], first["id"]);
    EXPECT_NE(again[0]["updated_at"], "2020-01-01 00:00:00");
    EXPECT_EQ(again[0]["enabled"], true);
}

TEST_F(MemoryTurns, AContradictingWishInvalidatesTheOlderOne) {
    learn("以后回答要简洁一些");
    learn("以后回答要详细一些");
    auto all = entries();
    ASSERT_EQ(all.size(), 2u);
    const app::Json& older = all[0]["content"] == "以后回答要简洁一些" ? all[0] : all[1];
    const app::Json& newer = all[0]["content"] == "以后回答要详细一些" ? all[0] : all[1];
    EXPECT_EQ(older["enabled"], false);
    EXPECT_TRUE(older["invalidated_at"].is_string());
    EXPECT_EQ(newer["enabled"], true);
}

TEST_F(MemoryTurns, ProjectWordsGiveTheWorkspaceScopeOnlyWithAWorkspace) {
    learn("这个项目的代码请用四个空格缩进", "chat", std::string_view("/ws/a"));
    learn("本项目提交信息请用英文书写哦", "chat", std::string_view("  "));
    auto all = entries();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& e : all) {
        if (e["content"] == "这个项目的代码请用四个空格缩进") {
            EXPECT_EQ(e["scope"], "workspace");
            EXPECT_EQ(e["workspace_id"], "/ws/a");
            EXPECT_EQ(e["tags"], app::Json({"项目约束"}));
        } else {
            EXPECT_EQ(e["scope"], "global");
            EXPECT_TRUE(e["workspace_id"].is_null());
        }
    }
}

TEST_F(MemoryTurns, ModeAndThresholdRules) {
    learn("以后请用中文回答我", "Chat");
    EXPECT_TRUE(entries().empty());
    struct Case {
        double similarity, conflict;
        double used_similarity, used_conflict;
    };
    const Case cases[] = {{2.0, 0.35, 0.95, 0.35},
                          {0, 0.35, 0.3, 0.35},
                          {std::nan(""), std::nan(""), 0.68, 0.35},
                          {0.5, 0.05, 0.5, 0.1},
                          {INFINITY, 1.5, 0.68, 0.9}};
    for (const auto& c : cases) {
        auto t = memory::extraction_thresholds(c.similarity, c.conflict);
        EXPECT_EQ(t.similarity, c.used_similarity);
        EXPECT_EQ(t.conflict, c.used_conflict);
    }
    auto long_one = memory::candidate_from_turn(
        {"agent", "s", std::string(70, 'x') + "以后" + std::string(130, 'y'), "r", {}});
    ASSERT_TRUE(long_one);
    EXPECT_EQ(long_one->content.size(),
              70u + 6 + 88);  // 160 characters, the trigger word of three bytes each
    EXPECT_EQ(util::count_code_points(long_one->title), 22u);
}

TEST_F(MemoryTurns, SwitchedOffLearningImportsNothing) {
    set_strategy("auto_extract_enabled = false\n");
    testing_rig::write_file(
        testing_rig::vexalo_root() / "work" / "memory" / "entries.json",
        R"({"entries":[{"id":"a","title":"t","content":"c","created_at":"c","updated_at":"u"}]})");
    memory::extract_memory_from_turn_with_context("chat", "s1", std::nullopt, "以后请用中文回答我", "好的");
    EXPECT_TRUE(entries().empty());
    EXPECT_TRUE(std::filesystem::exists(testing_rig::vexalo_root() / "work" / "memory" / "entries.json"));
}

}  // namespace
