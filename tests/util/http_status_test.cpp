/*
 * Checks a table of codes against their exact text; a number without a phrase, such as 599 or 0,
 * gives the bare digits with no trailing space.
 */
#include <gtest/gtest.h>

#include "util/http_status.hpp"

TEST(HttpStatus, NumberWithItsStandardReasonPhrase) {
    const std::pair<long, const char*> cases[] = {
        {429, "429 Too Many Requests"},
        {300, "300 Multiple Choices"},
        {406, "406 Not Acceptable"},
        {418, "418 I'm a teapot"},
        {511, "511 Network Authentication Required"},
        {599, "599"},
        {0, "0"},
    };
    for (const auto& [status, text] : cases)
        EXPECT_EQ(util::http_status::status_text(status), text) << status;
}
