/*
 * Trims the text first and then cuts it to `limit` code points, so outer blanks use up none of
 * them.
 */
#include "stats/internal.hpp"

#include <cstdio>
#include <ctime>

#include "util/text.hpp"

namespace stats::internal {

std::optional<std::string> clean_opt(const std::optional<std::string>& value, std::size_t limit) {
    if (!value) return std::nullopt;
    std::string out = util::first_code_points(util::trim(*value), limit);
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace stats::internal
