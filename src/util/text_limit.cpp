#include "util/text_limit.hpp"

#include "util/text.hpp"

namespace util {

std::string trim_to_max_chars(std::string_view text, std::size_t max) {
    std::string_view t = trim(text);
    std::size_t p = 0;
    for (std::size_t n = 0; n < max && p < t.size(); ++n) decode_utf8(t, p);
    return std::string(t.substr(0, p));
}

}  // namespace util
