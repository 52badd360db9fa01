/*
 * Trims before cutting, so leading white space never uses up the limit.
 */
#include "util/text_limit.hpp"

#include "util/text.hpp"

namespace util {

std::string trim_to_max_chars(std::string_view text, std::size_t max) {
    return first_code_points(trim(text), max);
}

}  // namespace util
