/*
 * Shortens a value for display, taking equal byte sizes as the sign that nothing was cut.
 */
#include "util/excerpt.hpp"

#include "util/text.hpp"

namespace util {

std::string excerpt(std::string_view value, std::size_t max_chars) {
    std::string out = first_code_points(value, max_chars);
    if (out.size() == value.size()) return out;
    out += "…（共 " + std::to_string(count_code_points(value)) + " 字符）";
    return out;
}

}  // namespace util
