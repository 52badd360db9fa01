#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/base64.hpp"
#include "util/growing_text.hpp"
#include "util/json_string.hpp"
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
    // Long enough that the block count is summed more than once, with a ragged end.
    std::string long_text;
    for (int i = 0; i < 1001; ++i) long_text += "维萨洛ab";
    EXPECT_EQ(util::count_code_points(long_text + "c"), 5006u);
    EXPECT_FALSE(util::is_valid_utf8("\xc3"));
    EXPECT_TRUE(util::is_valid_utf8("维萨洛"));
    EXPECT_EQ(util::unicode_lower("My Provider ÄΣ"), "my provider äς");
    EXPECT_EQ(util::unicode_lower("ΣΑΣ X"), "σας x");
}

// A cut keeps whole characters and counts an invalid byte as one, as the counter does.
TEST(Text, FirstCodePointsNeverSplitsACharacter) {
    struct Case {
        std::string_view text;
        std::size_t n;
        std::string_view kept;
    };
    const Case cases[] = {
        {"维萨洛ab", 2, "维萨"},
        {"维萨洛ab", 4, "维萨洛a"},
        {"维萨洛ab", 9, "维萨洛ab"},
        {"abc", 0, ""},
        {"", 3, ""},
        {"a\xff\xfe", 2, "a\xff"},
        {"\xe7\xbb", 1, "\xe7"},
        {"😀x", 1, "😀"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(util::first_code_points(c.text, c.n), c.kept) << c.text << " " << c.n;
        EXPECT_EQ(util::count_code_points(util::first_code_points(c.text, c.n)),
                  std::min(c.n, util::count_code_points(c.text)));
    }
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

namespace {

// The one-pass validator and the word-at-a-time counter agree with the code-point decoder on
// every edge of the encoding, at every offset (the word loops start and stop on any byte).
TEST(Text, ValidatorAndCounterAgreeWithTheDecoder) {
    const char* pieces[] = {"a",
                            "\x7F",
                            "\xC2\x80",
                            "\xC1\xBF",
                            "\xDF\xBF",
                            "\xE0\xA0\x80",
                            "\xE0\x9F\xBF",
                            "\xED\x9F\xBF",
                            "\xED\xA0\x80",
                            "\xEF\xBF\xBF",
                            "\xF0\x90\x80\x80",
                            "\xF0\x8F\xBF\xBF",
                            "\xF4\x8F\xBF\xBF",
                            "\xF4\x90\x80\x80",
                            "\xF5\x80\x80\x80",
                            "\x80",
                            "\xFF",
                            "\xE4\xB8",
                            "\xE4\xB8\xAD",
                            "\xC3("};
    auto by_decoder = [](std::string_view s, std::size_t& count) {
        bool all = true;
        count = 0;
        for (std::size_t p = 0; p < s.size(); ++count) {
            bool ok = false;
            util::decode_utf8(s, p, &ok);
            all = all && ok;
        }
        return all;
    };
    for (const char* piece : pieces) {
        for (std::size_t pad = 0; pad < 10; ++pad) {
            for (const std::string& s : {std::string(pad, 'x') + piece + std::string(9 - pad, 'y'),
                                         std::string(pad, 'x') + piece, std::string(piece) + "维萨洛ab"}) {
                std::size_t count = 0;
                const bool valid = by_decoder(s, count);
                EXPECT_EQ(util::is_valid_utf8(s), valid) << s;
                EXPECT_EQ(util::count_code_points(s), count) << s;
            }
        }
    }
}

// The validator reads sixteen or thirty-two bytes at a time: every one- and two-byte sequence, every
// three-byte one with a lead that has a special second-byte range or none, and four-byte ones at the edges of
// their ranges are judged as the decoder judges them at each place around a block edge, alone,
// after ASCII and after Chinese text, cut short and followed by more.
TEST(Text, ValidatorAgreesWithTheDecoderAcrossBlockEdges) {
    auto by_decoder = [](std::string_view s) {
        for (std::size_t p = 0; p < s.size();) {
            bool ok = false;
            util::decode_utf8(s, p, &ok);
            if (!ok) return false;
        }
        return true;
    };
    std::vector<std::string> sequences;
    for (int a = 0; a < 256; ++a) {
        sequences.push_back(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) sequences.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    const unsigned char edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xF4, 0xFF};
    for (int a : {0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF})
        for (int b = 0; b < 256; ++b)
            for (unsigned char c : edges)
                sequences.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
    for (int a : {0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7})
        for (unsigned char b : edges)
            for (unsigned char c : edges)
                for (unsigned char d : edges)
                    sequences.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                                         static_cast<char>(d)});
    // The JSON library refuses to write a string that is not UTF-8.
    auto by_library = [](const std::string& s) {
        try {
            (void)nlohmann::json(s).dump();
            return true;
        } catch (const nlohmann::json::exception&) {
            return false;
        }
    };
    const std::string chinese = "维萨洛工作台";  // 18 bytes: a block edge falls inside a character
    std::size_t checked = 0;
    for (const std::string& seq : sequences) {
        const bool valid = by_decoder(seq);
        ASSERT_EQ(by_library(seq), valid) << checked;
        for (std::size_t pad : {0u, 13u, 14u, 15u, 16u, 29u, 30u, 31u, 32u, 63u}) {
            for (const std::string& before : {std::string(pad, 'x'), chinese.substr(0, pad / 3 * 3)}) {
                const std::string alone = before + seq;
                const std::string followed = alone + "y维" + std::string(20, 'z');
                ASSERT_EQ(util::is_valid_utf8(alone), valid) << checked;
                ASSERT_EQ(util::is_valid_utf8(followed), valid) << checked;
                ++checked;
            }
        }
    }
    // A long text of every kind of character, then each of its bytes turned into each byte that
    // matters, which may break or mend it.
    std::string text;
    for (int i = 0; i < 40; ++i)
        text +=
            "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"
            "b\xEF\xBF\xBD";
    ASSERT_TRUE(util::is_valid_utf8(text));
    for (std::size_t at = 0; at < 64; ++at) {
        for (unsigned char b : {0x41, 0x80, 0xBF, 0xC0, 0xC3, 0xE4, 0xED, 0xF0, 0xF4, 0xFF}) {
            std::string changed = text;
            changed[at] = static_cast<char>(b);
            ASSERT_EQ(util::is_valid_utf8(changed), by_decoder(changed)) << at << " " << int(b);
            ASSERT_EQ(util::is_valid_utf8(std::string_view(changed).substr(0, at + 1)),
                      by_decoder(std::string_view(changed).substr(0, at + 1)))
                << at << " " << int(b);
        }
    }
}

// The hand-written string literal is byte for byte the JSON library's compact one, for every
// byte that needs an escape and the ones that do not.
TEST(JsonString, WritesWhatTheLibraryWrites) {
    std::string every_ascii;
    for (int c = 1; c < 0x80; ++c) every_ascii += static_cast<char>(c);
    const std::string cases[] = {"",
                                 "plain",
                                 every_ascii,
                                 std::string("nul\0in", 6),
                                 "维萨洛 \"引号\" \\ /",
                                 "\xF0\x9F\x98\x80 emoji\n\r\t\b\f",
                                 "\x7F\xC2\x80\xEF\xBF\xBF"};
    for (const std::string& s : cases) {
        std::string out = "prefix:";
        util::append_json_string(out, s);
        const std::string expected = nlohmann::json(s).dump();
        EXPECT_EQ(out, "prefix:" + expected);
        EXPECT_EQ(util::json_string_size(s), expected.size());
    }
}

// The run finder reads sixteen bytes at a time, then eight, then one: every ASCII byte and a
// Chinese character, at every place of two blocks and their edges, alone and followed by a second
// escape, is found (or passed over) as the library's literal says, and written so with or without
// its quotes.
TEST(JsonString, FindsEachEscapeAtEveryPlaceOfABlock) {
    std::vector<std::string> marks = {"中"};
    for (int c = 0; c < 0x80; ++c) marks.push_back(std::string(1, static_cast<char>(c)));
    for (const std::string& mark : marks) {
        const bool escaped = nlohmann::json(mark).dump().size() != mark.size() + 2;
        for (std::size_t at = 0; at <= 40; ++at) {
            for (bool second : {false, true}) {
                const std::string s = std::string(at, 'x') + mark + std::string(7, 'y') +
                                      (second ? "\n" : "") + std::string(at % 19, 'z');
                const std::size_t first_escape = escaped ? at : second ? at + mark.size() + 7 : s.size();
                ASSERT_EQ(util::json_plain_run_end(s.data(), 0, s.size()), first_escape)
                    << int(mark[0]) << " " << at;
                std::string out;
                util::append_json_string(out, s);
                ASSERT_EQ(out, nlohmann::json(s).dump()) << int(mark[0]) << " " << at;
                std::string inside = "[";
                util::append_json_string_inside(inside, s);
                ASSERT_EQ(inside, "[" + out.substr(1, out.size() - 2)) << int(mark[0]) << " " << at;
                std::string wrapped = s;
                util::wrap_json_string_in_place(wrapped, "{", "}");
                ASSERT_EQ(wrapped, "{" + out + "}") << int(mark[0]) << " " << at;
            }
        }
    }
}

// Written in the text's own buffer between a head and a tail, the string is the library's literal
// byte for byte, and unwrapping gives the text back. Escapes sit at every place of an eight-byte
// word, at both ends, and in a row.
TEST(JsonString, WrittenInPlaceIsTheLibrarysLiteralAndComesBack) {
    std::vector<std::string> cases = {
        "", "a", "\"", "\\\\", "\n\n", "维萨洛", "\x01\x1f\x7f", "\xF0\x9F\x98\x80 \"emoji\"\t\b\f\r\n"};
    for (std::size_t at = 0; at < 17; ++at) {
        std::string s(17, 'x');
        s[at] = at % 3 == 0 ? '"' : at % 3 == 1 ? '\\' : '\x02';
        cases.push_back(s);
    }
    std::string long_text;
    for (int i = 0; i < 5000; ++i) long_text += "第" + std::to_string(i) + "段 \"引号\" \\ 行\n\t";
    cases.push_back(long_text);
    const std::pair<std::string, std::string> frames[] = {{"", ""}, {"{\"reply\":", "}\n"}, {"\n{", ""}};
    for (const std::string& s : cases) {
        for (const auto& [head, tail] : frames) {
            std::string text = s;
            util::wrap_json_string_in_place(text, head, tail);
            EXPECT_EQ(text, head + nlohmann::json(s).dump() + tail) << s;
            util::unwrap_json_string_in_place(text, head.size(), tail.size());
            EXPECT_EQ(text, s);
        }
    }
}

// Sixteen bytes are moved at a time once the written place is far enough from the read one: texts
// with every escape (short and six-byte ones) at every density, from one in two bytes to none in a
// block, with multi-byte characters across the block edges, between heads of every size from none
// to past a block, are still the library's literal and come back whole.
TEST(JsonString, BlockWritesAtEveryDensityAndHeadSize) {
    const std::string marks[] = {"\"", "\\", "\n", "\t", "\x01", "\x1f", "\x7f", "\r", "\b", "\f"};
    std::vector<std::string> cases;
    for (std::size_t gap : {0u, 1u, 5u, 15u, 16u, 17u, 31u, 40u}) {
        std::string s;
        for (std::size_t i = 0; s.size() < 700; ++i) {
            s += marks[i % std::size(marks)];
            for (std::size_t k = 0; k < gap; ++k) s += k % 4 == 3 ? "\xe6\xb5\x81" : "a";
        }
        cases.push_back(s);
        cases.push_back("\xe6\xb5\x81" + s + "\xe6\xb5\x81");
    }
    for (const std::string& s : cases) {
        const std::string literal = nlohmann::json(s).dump();
        std::string appended = "prefix";
        util::append_json_string(appended, s);
        ASSERT_EQ(appended, "prefix" + literal);
        ASSERT_EQ(util::json_string_size(s), literal.size());
        for (std::size_t head_size : {0u, 1u, 11u, 15u, 16u, 17u, 33u}) {
            const std::string head(head_size, 'h');
            for (const std::string tail : {"", "}\n"}) {
                std::string text = s;
                util::wrap_json_string_in_place(text, head, tail);
                ASSERT_EQ(text, head + literal + tail) << head_size;
                util::unwrap_json_string_in_place(text, head.size(), tail.size());
                ASSERT_EQ(text, s) << head_size;
            }
        }
    }
}

// Checked and measured in one reading: the length of the library's literal for valid text of any
// length (NUL bytes and other control characters in the last, padded block included), nothing for
// text that is not UTF-8 wherever its flaw stands.
TEST(JsonString, SizeWithTheCheckIsTheLiteralsOrNothing) {
    const std::string pieces[] = {"a",  std::string(1, '\0'), "\x01", "\n", "\"", "\\",
                                  "中", "\xF0\x9F\x98\x80",   "\x7F"};
    for (std::size_t length = 0; length < 100; ++length) {
        std::string s;
        for (std::size_t i = 0; s.size() < length; ++i) s += pieces[(i * 7 + length) % std::size(pieces)];
        const auto size = util::json_string_size_if_utf8(s);
        ASSERT_TRUE(size.has_value()) << length;
        ASSERT_EQ(*size, nlohmann::json(s).dump().size()) << length;
        for (std::size_t at : {std::size_t{0}, s.size() / 2, s.size()}) {
            for (const char* flaw : {"\xFF", "\xC3", "\xE4\xB8", "\xED\xA0\x80"}) {
                const std::string bad = s.substr(0, at) + flaw + s.substr(at);
                ASSERT_FALSE(util::json_string_size_if_utf8(bad).has_value()) << length << " " << at;
            }
        }
    }
}

// A text grown long piece by piece holds exactly what plain appending gives, across the moves of
// its buffer (which give the old pages back as they are copied), pieces of every size included.
TEST(GrowingText, HoldsWhatPlainAppendingHolds) {
    std::string grown, plain;
    for (int i = 0; plain.size() < (9u << 20); ++i) {
        std::string piece = "第" + std::to_string(i) + "段 text\n";
        if (i % 997 == 0) piece += std::string(static_cast<std::size_t>(i) * 13 % 700000, 'a' + i % 26);
        util::append_growing(grown, piece);
        plain += piece;
        if (grown.size() != plain.size()) break;
    }
    ASSERT_EQ(grown.size(), plain.size());
    EXPECT_TRUE(grown == plain);
}

}  // namespace
