#include "util/excerpt.hpp"

#include "util/text.hpp"

namespace util {

std::string excerpt(std::string_view value, std::size_t max_chars) {
    std::size_t p = 0;
    std::size_t chars = 0;
    while (p < value.size() && chars < max_chars) {
        decode_utf8(value, p);
        ++chars;
    }
    if (p >= value.size()) return std::string(value);
    std::string out(value.substr(0, p));
    out += "…（共 " + std::to_string(count_code_points(value)) + " 字符）";
    return out;
}

}  // namespace util
