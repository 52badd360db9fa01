#include <gtest/gtest.h>

#include "util/base64.hpp"
#include "util/text.hpp"
#include "util/toml_writer.hpp"
#include "util/uuid.hpp"

TEST(Base64, RoundTripsAndRejectsNonCanonicalInput) {
    for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                         std::string("\0\xff\x10", 3)}) {
        auto decoded = util::base64_decode(util::base64_encode(s));
        ASSERT_TRUE(decoded.ok()) << s;
        EXPECT_EQ(*decoded, s);
    }
    EXPECT_EQ(util::base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(util::base64_encode("fo"), "Zm8=");
    for (const char* bad : {"Zm8", "Zm9=", "Zg==Zg==", "Z===", "Zm 8=", "Zh==", "Zm9vYmF-"}) {
        EXPECT_FALSE(util::base64_decode(bad).ok()) << bad;
    }
}

TEST(Text, TrimsUnicodeWhiteSpaceAndCountsCodePoints) {
    EXPECT_EQ(util::trim("\u3000 \t ab c\n\u00a0"), "ab c");
    EXPECT_EQ(util::trim("\u200b x"), "\u200b x");  // U+200B is not White_Space
    EXPECT_TRUE(util::is_blank(" \u2028\u3000"));
    EXPECT_EQ(util::count_code_points("维萨洛ab"), 5u);
    EXPECT_FALSE(util::is_valid_utf8("\xc3"));
    EXPECT_TRUE(util::is_valid_utf8("维萨洛"));
    EXPECT_EQ(util::unicode_lower("My Provider ÄΣ"), "my provider äς");
    EXPECT_EQ(util::unicode_lower("ΣΑΣ X"), "σας x");
}

TEST(TomlWriter, WritesKeysInGivenOrderWithShortestFloats) {
    util::TomlWriter w;
    w.string("z", "a\"b\n");
    w.integer("a", 3);
    w.table({"t", "x y"});
    w.floating("f", 7.0);
    w.floating("g", 1.05);
    w.floating("h", 1.1f);
    w.string_array("one", {"x"}, util::TomlWriter::ArrayLayout::Expanded);
    w.string_array("two", {"x", "y"}, util::TomlWriter::ArrayLayout::Expanded);
    EXPECT_EQ(w.text(),
              "z = \"a\\\"b\\n\"\na = 3\n\n[t.\"x y\"]\nf = 7.0\ng = 1.05\nh = 1.1\none = [\"x\"]\n"
              "two = [\n    \"x\",\n    \"y\",\n]\n");
    EXPECT_FALSE(w.unsigned_integer("big", 9223372036854775808ull).ok());
}

TEST(Uuid, IsVersionFourAndUnique) {
    std::string a = util::uuid_v4(), b = util::uuid_v4();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}
