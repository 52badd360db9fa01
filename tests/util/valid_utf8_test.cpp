#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/text.hpp"
#include "util/valid_utf8.hpp"

namespace {

// The count for valid text is the one count_code_points gives, at every length and alignment the
// sixteen- and eight-byte steps meet: ASCII, two-, three- and four-byte characters, a
// continuation byte as the last of a block, and texts long enough for the lanes to be summed
// more than once.
TEST(ValidUtf8, CodePointsAreCountedAsCountCodePointsCountsThem) {
    const std::string pieces[] = {
        "", "a", "é", "维", "😀", "ab维😀\n", "\x7f\xc2\x80\xdf\xbf", "\xef\xbf\xbf\xf4\x8f\xbf\xbf"};
    for (const std::string& piece : pieces) {
        for (std::size_t repeat : {0u, 1u, 3u, 15u, 16u, 17u, 33u, 4096u}) {
            std::string text;
            for (std::size_t i = 0; i < repeat; ++i) text += piece;
            for (std::size_t cut = 0; cut < 3 && cut <= text.size(); ++cut) {
                // A prefix before the text moves it across block boundaries.
                const std::string shifted = std::string(cut, 'x') + text;
                ASSERT_TRUE(util::is_valid_utf8(shifted));
                EXPECT_EQ(util::count_code_points_of_valid_utf8(shifted), util::count_code_points(shifted))
                    << "piece " << piece << " x" << repeat << " after " << cut;
            }
        }
    }
}

// A text copied in pieces is judged as is_valid_utf8 judges it whole, wherever the pieces are
// cut (inside a character, at a block edge of the check, one byte at a time), and copied as it is.
TEST(ValidUtf8, PiecesCopiedAndCheckedAreJudgedAsTheWholeText) {
    const std::string body = std::string(29, 'a') + "维萨洛 text 😀 é" + std::string(40, 'b') + "末尾";
    const std::string texts[] = {body,
                                 "",
                                 "维",
                                 body + "\xE7\xBB",  // a character never finished
                                 body.substr(0, 30) + "\xFF" + body.substr(30),
                                 body.substr(0, 31) + "\xED\xA0\x80" + body,  // a surrogate
                                 "\xC0\xAF" + body,                           // an overlong form
                                 body + "\xE7" + "a" + "\xBB",
                                 std::string(64, 'x') + "\x80"};
    auto copy_in = [](const std::string& text, const std::vector<std::size_t>& cuts) {
        util::Utf8Copy check;
        std::string copied(text.size(), '\0');
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            check.copy(copied.data() + from, std::string_view(text).substr(from, cut - from));
            from = cut;
        }
        check.copy(copied.data() + from, std::string_view(text).substr(from));
        EXPECT_EQ(copied, text);
        return check.valid();
    };
    for (const std::string& text : texts) {
        const bool valid = util::is_valid_utf8(text);
        for (std::size_t cut = 0; cut <= text.size(); ++cut)
            EXPECT_EQ(copy_in(text, {cut}), valid) << text << " cut at " << cut;
        for (std::size_t size = 1; size <= 40; ++size) {
            std::vector<std::size_t> cuts;
            for (std::size_t at = size; at < text.size(); at += size) cuts.push_back(at);
            EXPECT_EQ(copy_in(text, cuts), valid) << text << " in pieces of " << size;
        }
    }
}

}  // namespace
