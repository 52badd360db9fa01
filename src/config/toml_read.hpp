#pragma once
// Record readers on top of toml++ shared by the settings stores. A record is read from a table (by
// key; unknown keys ignored) or from an array of its values in field order (the positional form).
// Errors name the key or position; an enumeration error lists the accepted words.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "util/result.hpp"

namespace config::toml_read {

struct Field {
    std::string_view key;
    bool required;
    std::function<util::Status(const toml::node&)> read;
};

// `struct_name` fills the length error: "invalid length N, expected struct <name> with M elements".
util::Status read_record(const toml::node& node, std::string_view struct_name,
                         std::initializer_list<Field> fields);

// As above, and the keys of the table `node` that none of `fields` reads go to `unknown` (see
// unknown_entries).
util::Status read_record(const toml::node& node, std::string_view struct_name,
                         std::initializer_list<Field> fields,
                         std::vector<std::pair<std::string, std::string>>& unknown);

// The keys of the table `node` that are not in `known` (a newer version's), each with its value
// written as one line of TOML (tables inline), by key; nothing for a record in the positional form.
// A store writes them back after its own keys, so that an older version's save loses nothing.
std::vector<std::pair<std::string, std::string>> unknown_entries(const toml::node& node,
                                                                 std::initializer_list<std::string_view> known);
// One value as TOML text on one line.
std::string inline_value_text(const toml::node& node);

util::Status read_string(const toml::node& node, std::string& out);
util::Status read_bool(const toml::node& node, bool& out);
util::Status read_u32(const toml::node& node, std::uint32_t& out);
// 0 to 9,223,372,036,854,775,807 (TOML integers are signed 64-bit).
util::Status read_u64(const toml::node& node, std::uint64_t& out);
// Integers are accepted and converted.
util::Status read_f64(const toml::node& node, double& out);
util::Status read_f32(const toml::node& node, float& out);
util::Status read_string_list(const toml::node& node, std::vector<std::string>& out);
util::Status read_string_map(const toml::node& node, std::map<std::string, std::string>& out);
// One of `words`, exactly; the index into `words`.
util::Status read_word(const toml::node& node, std::initializer_list<std::string_view> words,
                       std::size_t& out);

template <class T, class Reader>
util::Status read_list(const toml::node& node, std::vector<T>& out, Reader&& reader) {
    const toml::array* arr = node.as_array();
    if (arr == nullptr) return util::err("invalid type: expected a sequence");
    out.clear();
    out.reserve(arr->size());
    for (std::size_t i = 0; i < arr->size(); ++i) {
        T item{};
        VX_TRY_PREFIXED("[" + std::to_string(i) + "]: ", reader(*arr->get(i), item));
        out.push_back(std::move(item));
    }
    return {};
}

// The whole document; the error is the parser's message with its position.
util::Result<toml::table> parse_document(std::string_view text);

}  // namespace config::toml_read
