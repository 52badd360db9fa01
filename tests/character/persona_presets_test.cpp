// Persona presets: the fixed table, the id mapping with retired ids, and the preset list command.
#include <gtest/gtest.h>

#include "character/persona_presets.hpp"
#include "support/ipc.hpp"
#include "util/text.hpp"

namespace {

TEST(PersonaPresets, ResolvesIds) {
    struct Case {
        std::optional<std::string_view> id;
        std::string_view preset;
    };
    // Outer spaces are trimmed but case counts, so "Abstract_Mode" falls back like an unknown id.
    // Three of the retired ids give the same result as that fallback; only "warm_supportive" shows
    // that its mapping is really there.
    const Case cases[] = {
        {std::nullopt, "office_partner"},
        {"", "office_partner"},
        {" abstract_mode ", "abstract_mode"},
        {"Abstract_Mode", "office_partner"},
        {"energetic_vexalo", "office_partner"},
        {"cool_reliable", "office_partner"},
        {"sharp_executor", "office_partner"},
        {"warm_supportive", "emotional_companion"},
        {"emotional_companion", "emotional_companion"},
        {"whatever", "office_partner"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(character::persona::resolve_preset(c.id).id, c.preset) << (c.id ? *c.id : "(absent)");
}

TEST(PersonaPresets, PromptsAndCustomTexts) {
    // A blank custom text counts as none, so the preset's own prompt is used. Index 1 relies on
    // the table order that ListCommand checks.
    EXPECT_EQ(character::persona::resolve_prompt("abstract_mode", "   "),
              character::persona::presets()[1].prompt);
    EXPECT_EQ(character::persona::resolve_prompt("abstract_mode", "  word \n"), "word");
    EXPECT_EQ(character::persona::normalize_custom_prompt("\n\t\n"), std::nullopt);
    EXPECT_EQ(character::persona::normalize_custom_prompt(std::nullopt), std::nullopt);
    EXPECT_EQ(character::persona::normalize_custom_prompt(" x "), "x");
    // Code points, not bytes: a Chinese character takes three bytes in UTF-8. The numbers follow
    // the table order and change with any edit of a prompt.
    const std::size_t lengths[] = {138, 150, 137};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& p = character::persona::presets()[i];
        EXPECT_TRUE(p.prompt.starts_with("你是一只")) << p.id;
        EXPECT_EQ(util::count_code_points(p.prompt), lengths[i]) << p.id;
    }
}

TEST(PersonaPresets, ListCommand) {
    auto r = testing_rig::call("get_persona_presets");
    ASSERT_TRUE(r.ok()) << r.body;
    ASSERT_EQ(r.data().size(), 3u);
    EXPECT_EQ(r.data()[0]["id"], "office_partner");
    EXPECT_EQ(r.data()[1]["id"], "abstract_mode");
    EXPECT_EQ(r.data()[2]["id"], "emotional_companion");
    EXPECT_EQ(r.data()[2]["name"], "情感陪伴");
    // Searches the raw text, because access by key cannot show the order of the keys; position 0
    // means the reply starts with exactly this.
    EXPECT_EQ(r.body.find(R"({"ok":true,"data":[{"id":"office_partner","name":"办公搭子","summary":")"), 0u);
    EXPECT_NE(r.body.find(R"(","prompt":"你是一只适合认真办公的维萨洛)"), std::string::npos);
}

}  // namespace
