#include <gtest/gtest.h>

#include <regex>

#include "engine/pet_tool.hpp"
#include "session/session.hpp"
#include "support/test_env.hpp"
#include "tools/fake_programs.hpp"
#include "util/siphash.hpp"

namespace {

namespace gc = engine;
using config::types::ApiProtocol;

TEST(SipHash, MatchesTheReferenceVectorsOfSipHash24) {
    // The reference vectors of the SipHash paper: key 00..0f, messages 00, 00 01, 00 01 02, ...
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    const std::uint64_t expected[] = {0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL,
                                      0x85676696d7fb7e2dULL, 0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL,
                                      0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL, 0x93f5f5799a932462ULL,
                                      0x9e0082df0ba9e4b0ULL};
    std::string message;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(util::siphash(message, k0, k1, 2, 4), expected[i]) << "length " << i;
        message.push_back(static_cast<char>(i));
    }
}

TEST(PetRules, LookupIds) {
    EXPECT_EQ(gc::normalize_pet_lookup_id("  Fox Scout "), "fox_scout");
    EXPECT_EQ(gc::normalize_pet_lookup_id("Code-Helper"), "code-helper");
    EXPECT_EQ(gc::normalize_pet_lookup_id("!!!"), "");
}

TEST(PetRules, SessionIds) {
    EXPECT_EQ(gc::build_pet_tool_session_id("s1", "Fox Scout"), "pet_s1_fox_scout");
    EXPECT_EQ(gc::build_pet_tool_session_id("a.b-c_维", "fox_scout"), "pet_ab-c__fox_scout");

    // 4 + 114 + 1 + 9 = 128 characters stays as it is; one more takes the hashed form.
    std::string parent(114, 'p');
    EXPECT_EQ(gc::build_pet_tool_session_id(parent, "fox_scout"), "pet_" + parent + "_fox_scout");
    std::string longer = parent + "q";
    std::string hashed = gc::build_pet_tool_session_id(longer, "fox_scout");
    EXPECT_TRUE(std::regex_match(hashed, std::regex("pet_p{48}_fox_scout_[0-9a-f]{1,16}"))) << hashed;
    EXPECT_EQ(hashed, gc::build_pet_tool_session_id(longer, "Fox Scout"));
    EXPECT_NE(hashed, gc::build_pet_tool_session_id(parent + "r", "fox_scout"));
    EXPECT_TRUE(session::is_valid_session_id(hashed));

    // The hash is SipHash-1-3 (zero keys) of the candidate followed by 0xFF: pinned so stored pet
    // sessions keep their ids.
    std::string candidate = "pet_" + longer + "_fox_scout";
    char hex[17];
    std::snprintf(hex, sizeof hex, "%llx",
                  static_cast<unsigned long long>(util::siphash13(candidate + std::string(1, '\xff'))));
    EXPECT_EQ(hashed, "pet_" + std::string(48, 'p') + "_fox_scout_" + hex);
}

std::vector<std::string> offered_names(const std::vector<app::Json>& list, ApiProtocol protocol) {
    std::vector<std::string> names;
    if (protocol == ApiProtocol::Gemini) {
        for (const auto& d : list.at(0)["functionDeclarations"]) names.push_back(d["name"]);
    } else if (protocol == ApiProtocol::Anthropic) {
        for (const auto& t : list) names.push_back(t["name"]);
    } else {
        for (const auto& t : list) names.push_back(t["function"]["name"]);
    }
    return names;
}

TEST(PetRules, ToolOffer) {
    FakePrograms fakes;
    fakes.add("osascript", "exit 0");
    auto openai = gc::pet_tools_json(ApiProtocol::OpenAI);
    ASSERT_TRUE(openai);
    std::vector<std::string> names = offered_names(*openai, ApiProtocol::OpenAI);
    ASSERT_EQ(names.size(), 24u);
    EXPECT_EQ(names.front(), "list_directory");
    EXPECT_EQ(names[16], "run_command");
    EXPECT_EQ(names.back(), "execute_code");
    for (const char* never : {"call_pet", "load_skill", "list_skills", "write_todos", "ask_clarification"})
        EXPECT_EQ(std::count(names.begin(), names.end(), never), 0) << never;

    auto gemini = gc::pet_tools_json(ApiProtocol::Gemini);
    ASSERT_TRUE(gemini);
    ASSERT_EQ(gemini->size(), 1u);
    EXPECT_EQ(offered_names(*gemini, ApiProtocol::Gemini), names);
    auto anthropic = gc::pet_tools_json(ApiProtocol::Anthropic);
    ASSERT_TRUE(anthropic);
    EXPECT_TRUE(anthropic->at(0).contains("input_schema"));
    EXPECT_FALSE(gc::pet_tools_json(ApiProtocol::OpenAIResponse));

    // A read-only turn lends its pets only tools that need no approval.
    auto read_only = gc::pet_tools_json(ApiProtocol::OpenAI, tools::ToolAccessMode::ReadOnly);
    ASSERT_TRUE(read_only);
    auto ro_names = offered_names(*read_only, ApiProtocol::OpenAI);
    EXPECT_EQ(std::count(ro_names.begin(), ro_names.end(), "run_command"), 0);
    EXPECT_EQ(std::count(ro_names.begin(), ro_names.end(), "write_file"), 0);
    EXPECT_GT(std::count(ro_names.begin(), ro_names.end(), "read_file"), 0);
    EXPECT_FALSE(gc::pet_tools_json(ApiProtocol::OpenAI, tools::ToolAccessMode::None));

    testing_rig::write_file(testing_rig::vexalo_root() / "config.toml",
                            "[general]\nweb_search_enabled = false\nsandbox_enabled = false\n");
    auto reduced = gc::pet_tools_json(ApiProtocol::OpenAI);
    ASSERT_TRUE(reduced);
    EXPECT_EQ(reduced->size(), 21u);
}

// The application-control tools run AppleScript: without `osascript` on the PATH a pet is not
// offered them, nor may it run one, in any protocol's list, as for the turn itself.
TEST(PetRules, ApplicationControlToolsNeedOsascriptOnPath) {
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    std::filesystem::create_directories(testing_rig::home() / "empty-bin");
    setenv("PATH", (testing_rig::home() / "empty-bin").c_str(), 1);
    for (ApiProtocol protocol : {ApiProtocol::OpenAI, ApiProtocol::Anthropic, ApiProtocol::Gemini}) {
        auto offer = gc::pet_tools_json(protocol);
        ASSERT_TRUE(offer);
        auto names = offered_names(*offer, protocol);
        EXPECT_EQ(names.size(), 19u);
        for (const auto& name : names) EXPECT_FALSE(name.starts_with("mac_")) << name;
    }
    for (const auto& t : gc::pet_tool_definitions(tools::ToolAccessMode::All))
        EXPECT_FALSE(t.name.starts_with("mac_")) << t.name;
    setenv("PATH", saved.c_str(), 1);

    FakePrograms fakes;
    fakes.add("osascript", "exit 0");
    auto offer = gc::pet_tools_json(ApiProtocol::OpenAI);
    ASSERT_TRUE(offer);
    auto names = offered_names(*offer, ApiProtocol::OpenAI);
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("mac_"); }),
              5);
}

TEST(PetRules, History) {
    std::string log;
    for (int i = 0; i < 20; ++i)
        log +=
            app::Json{{"role", i % 2 ? "assistant" : "user"}, {"content", "m" + std::to_string(i)}}.dump() +
            "\n";
    log += R"({"role":"system","content":"x"})"
           "\n";
    log += R"({"role":"tool","content":"x"})"
           "\n";
    log += R"({"role":"user","content":"   "})"
           "\n";
    log += R"({"role":"user","content":null})"
           "\n";
    log += R"({"role":"Assistant ","content":{"b":1,"a":[2]}})"
           "\n";
    std::filesystem::path dir = session::sessions_root() / "pet_s1_fox";
    std::filesystem::create_directories(dir);
    testing_rig::write_file(dir / "messages.jsonl", log);

    auto history = gc::collect_pet_tool_history_messages("pet_s1_fox", 12);
    ASSERT_EQ(history.size(), 12u);
    EXPECT_EQ(history.front().content, "m9");
    EXPECT_EQ(history.front().role, "assistant");
    EXPECT_EQ(history.back().role, "assistant");
    EXPECT_EQ(history.back().content, R"({"a":[2],"b":1})");
    EXPECT_TRUE(gc::collect_pet_tool_history_messages("../x", 12).empty());
    EXPECT_TRUE(gc::collect_pet_tool_history_messages("none", 12).empty());
}

TEST(PetRules, TruncationAndQuestions) {
    EXPECT_EQ(gc::truncate_text_with_notice("  abc  ", 2, "\n...[截断]"), "ab\n...[截断]");
    EXPECT_EQ(gc::truncate_text_with_notice("  abc  ", 3, "\n...[截断]"), "abc");
    EXPECT_EQ(gc::truncate_text_with_notice("维萨洛工作台", 3, "…"), "维萨洛…");

    EXPECT_EQ(gc::extract_pet_clarification("分析…[PET_CLARIFY] 哪个目录？ [/PET_CLARIFY]其余"),
              "哪个目录？");
    EXPECT_EQ(gc::extract_pet_clarification("[PET_CLARIFY]只有开头"), std::nullopt);
    EXPECT_EQ(gc::extract_pet_clarification("[PET_CLARIFY]   [/PET_CLARIFY]"), std::nullopt);
    EXPECT_EQ(gc::extract_pet_clarification("[/PET_CLARIFY] x [PET_CLARIFY]"), std::nullopt);
    EXPECT_EQ(gc::extract_pet_clarification("[PET_CLARIFY]a[/PET_CLARIFY][PET_CLARIFY]b[/PET_CLARIFY]"), "a");
}

}  // namespace
