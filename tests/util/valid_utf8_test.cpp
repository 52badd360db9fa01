#include <gtest/gtest.h>

#include <string>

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

}  // namespace
