// The request-record reader: the keyed form, the positional form, and the first error it keeps.
#include <gtest/gtest.h>

#include "app/json_fields.hpp"

using app::Json;

namespace {

// The order counts only for the array form, where element i is read as kOrder[i]:
// `["a","b",true,7]` fills id, label, on and count in turn. Its length is the 4 quoted in the
// error for an empty array.
constexpr std::string_view kOrder[] = {"id", "label", "on", "count"};

struct Read {
    std::string id;
    std::optional<std::string> label;
    std::optional<bool> on;
    std::optional<std::uint64_t> count;
};

// Each field is read before ok() is looked at, because a failed read does not stop the later ones.
// JsonFields keeps the first error, so the order of these calls decides which problem is reported
// when a record has several.
util::Result<Read> read(const Json& v) {
    app::JsonFields f(v, "Probe", kOrder);
    Read r;
    r.id = f.text("id");
    r.label = f.opt_text("label");
    r.on = f.opt_boolean("on");
    r.count = f.opt_unsigned("count", UINT32_MAX);
    if (!f.ok()) return f.error();
    return r;
}

TEST(JsonFields, PositionalFormTakesElementsFromTheFront) {
    auto full = read(Json::array({"a", "b", true, 7, "ignored past the last field"}));
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(full->id, "a");
    EXPECT_EQ(full->label, "b");
    EXPECT_EQ(full->on, true);
    EXPECT_EQ(full->count, 7u);

    // A short array leaves the later fields absent; a null element is absent too.
    auto short_one = read(Json::array({"a", nullptr}));
    ASSERT_TRUE(short_one.ok()) << short_one.error();
    EXPECT_EQ(short_one->id, "a");
    EXPECT_FALSE(short_one->label.has_value());
    EXPECT_FALSE(short_one->on.has_value());
}

// Three inputs hold two or more bad values. `["a",5,"x"]` must report `label`, and the object with
// a string for `on` and -1 for `count` must report `on`, since those are read first. 4294967296 is
// one past UINT32_MAX.
TEST(JsonFields, KeepsTheFirstProblemInEitherForm) {
    struct Case {
        Json value;
        std::string error;
    };
    const Case cases[] = {
        {Json::array(), "invalid length 0, expected struct Probe with 4 elements"},
        {Json::array({nullptr}), "`id`: invalid type: null"},
        {Json::array({"a", 5, "x"}), "`label`: invalid type: integer `5`, expected a string"},
        {Json::object(), "missing field `id`"},
        {{{"id", "a"}, {"on", "yes"}, {"count", -1}}, "`on`: invalid type: string \"yes\", expected a boolean"},
        {{{"id", "a"}, {"count", 4294967296ull}}, "`count`: invalid value: integer `4294967296`, expected u32"},
        {"text", "invalid type: string \"text\", expected struct Probe"},
    };
    for (const auto& c : cases) {
        auto r = read(c.value);
        ASSERT_FALSE(r.ok()) << c.value.dump();
        EXPECT_EQ(r.error(), c.error) << c.value.dump();
    }
}

TEST(JsonFields, WithoutAFieldOrderAnArrayIsRefused) {
    app::JsonFields f(Json::array({"a"}), "Probe");
    // A text read on a refused value still returns an empty string, so only ok() tells a refusal
    // from real empty text.
    EXPECT_EQ(f.text("id"), "");
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message, "invalid type: sequence, expected struct Probe");
}

}  // namespace
