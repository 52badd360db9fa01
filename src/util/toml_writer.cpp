/*
 * Builds a TOML document by appending to the single string out_. Values are first turned into TOML
 * text by quote_string, float_text or std::to_string, and the entry methods then pass them to
 * line, which writes "key = value". Call order matters: in TOML an entry belongs to the last
 * header written, so top-level entries must come before the first table or array_table call.
 * Nothing checks for repeated keys or tables.
 */
#include "util/toml_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace util {

// Yields a TOML basic string on one line. Bytes from 0x80 up are copied as they are, so UTF-8 text
// stays readable, and invalid UTF-8 would reach the output unchanged.
std::string TomlWriter::quote_string(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    for (char ch : value) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the `c < 0x20` test;
        // the cast prevents that.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string TomlWriter::key_text(std::string_view key) {
    // An empty key cannot be bare and is written as "". A key with a dot is quoted too, since a
    // bare a.b would mean key b inside table a.
    bool bare = !key.empty();
    for (char c : key) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-')) {
            bare = false;
            break;
        }
    }
    return bare ? std::string(key) : quote_string(key);
}

namespace {
// to_chars gives the shortest digits that read back to the same value of type F.
template <class F>
std::string shortest_float(F value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    std::string s(buf, res.ptr);
    // Without a point or exponent TOML would read an integer, so 1 becomes "1.0" while 1e+30 stays
    // as it is.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}
}  // namespace

std::string TomlWriter::float_text(double value) {
    return shortest_float(value);
}
// Kept apart from the double form because widening first would expose extra digits: 0.1f gives
// "0.1", not "0.10000000149011612".
std::string TomlWriter::float_text(float value) {
    return shortest_float(value);
}

void TomlWriter::section_break() {
    if (!out_.empty()) out_ += '\n';
}

// Each part is quoted on its own, so {"a", "b.c"} gives a."b.c" and the dot inside a name does not
// add a level.
static std::string header_path(const std::vector<std::string_view>& path) {
    std::string s;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) s += '.';
        s += TomlWriter::key_text(path[i]);
    }
    return s;
}

void TomlWriter::table(const std::vector<std::string_view>& path) {
    section_break();
    out_ += "[" + header_path(path) + "]\n";
}

void TomlWriter::array_table(const std::vector<std::string_view>& path) {
    section_break();
    out_ += "[[" + header_path(path) + "]]\n";
}

void TomlWriter::line(std::string_view key, std::string_view value) {
    out_ += key_text(key);
    out_ += " = ";
    out_ += value;
    out_ += '\n';
}

// The value goes in without quoting or checking; the caller must pass finished TOML text.
void TomlWriter::raw_value(std::string_view key, std::string_view value_text) {
    line(key, value_text);
}

void TomlWriter::raw_values(const std::vector<std::pair<std::string, std::string>>& entries) {
    for (const auto& [key, value] : entries) line(key, value);
}

void TomlWriter::string(std::string_view key, std::string_view value) {
    line(key, quote_string(value));
}
void TomlWriter::boolean(std::string_view key, bool value) {
    line(key, value ? "true" : "false");
}
void TomlWriter::integer(std::string_view key, std::int64_t value) {
    line(key, std::to_string(value));
}

util::Status TomlWriter::unsigned_integer(std::string_view key, std::uint64_t value) {
    // TOML integers are taken as signed 64-bit: 9223372036854775807 is written, one more returns
    // an error and leaves out_ untouched.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return util::err("整数超出 TOML 可表示范围: " + std::string(key) + " = " + std::to_string(value));
    line(key, std::to_string(value));
    return {};
}

void TomlWriter::floating(std::string_view key, double value) {
    line(key, float_text(value));
}
void TomlWriter::floating(std::string_view key, float value) {
    line(key, float_text(value));
}

void TomlWriter::string_array(std::string_view key, const std::vector<std::string>& values,
                              ArrayLayout layout) {
    if (layout == ArrayLayout::Expanded && values.size() >= 2) {
        std::string v = "[\n";
        // Every item ends in a comma, the last included, which TOML allows in arrays. Arrays of
        // zero or one item stay on one line even when Expanded is asked for.
        for (const auto& item : values) v += "    " + quote_string(item) + ",\n";
        v += "]";
        line(key, v);
        return;
    }
    std::string v = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) v += ", ";
        v += quote_string(values[i]);
    }
    v += "]";
    line(key, v);
}

void TomlWriter::empty_array(std::string_view key) {
    line(key, "[]");
}

void TomlWriter::string_pairs(const std::map<std::string, std::string>& values) {
    // std::map iterates in key order, so the output does not depend on the order of insertion.
    for (const auto& [k, v] : values) string(k, v);
}

}  // namespace util
