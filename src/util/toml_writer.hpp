#pragma once
// The one TOML writer of the program: emits records with their keys in the order the caller gives
// (toml++ would sort them). It writes standard table headers, array-of-tables headers, and one
// line per key; sections are separated by one empty line.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace util {

class TomlWriter {
  public:
    enum class ArrayLayout {
        OneLine,   // [a, b, c]
        Expanded,  // zero or one element on the key's line; two or more one per line, indented
    };

    // "[a.b]" and "[[a.b]]"; each path element is quoted when it is not a bare key.
    void table(const std::vector<std::string_view>& path);
    void array_table(const std::vector<std::string_view>& path);

    void string(std::string_view key, std::string_view value);
    void boolean(std::string_view key, bool value);
    void integer(std::string_view key, std::int64_t value);
    // Unsigned values above the largest TOML integer cannot be written.
    util::Status unsigned_integer(std::string_view key, std::uint64_t value);
    // Shortest decimal form that reads back to the same double, always with a fraction or exponent.
    void floating(std::string_view key, double value);
    // Shortest form that reads back to the same float.
    void floating(std::string_view key, float value);
    void string_array(std::string_view key, const std::vector<std::string>& values,
                      ArrayLayout layout = ArrayLayout::OneLine);
    void empty_array(std::string_view key);
    // key = value lines of a string map, in the map's order.
    void string_pairs(const std::map<std::string, std::string>& values);
    // key = `value_text`, a value already written as TOML (what a reader kept of a key it did not
    // know).
    void raw_value(std::string_view key, std::string_view value_text);
    void raw_values(const std::vector<std::pair<std::string, std::string>>& entries);

    const std::string& text() const { return out_; }

    static std::string quote_string(std::string_view value);
    static std::string key_text(std::string_view key);
    static std::string float_text(double value);
    static std::string float_text(float value);

  private:
    void section_break();
    void line(std::string_view key, std::string_view value);

    std::string out_;
};

}  // namespace util
