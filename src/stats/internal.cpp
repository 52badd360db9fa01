#include "stats/internal.hpp"

#include <cstdio>
#include <ctime>

#include "util/text.hpp"

namespace stats::internal {

std::string truncate_chars(std::string_view text, std::size_t limit) {
    std::size_t pos = 0;
    std::size_t count = 0;
    while (pos < text.size() && count < limit) {
        util::decode_utf8(text, pos);
        ++count;
    }
    return std::string(text.substr(0, pos));
}

std::optional<std::string> clean_opt(const std::optional<std::string>& value, std::size_t limit) {
    if (!value) return std::nullopt;
    std::string out = truncate_chars(util::trim(*value), limit);
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace stats::internal
