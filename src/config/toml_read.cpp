/*
 * Turns parsed TOML nodes into typed values and composes the error texts for input that does not
 * fit. read_record drives the work: it walks a field list and hands each value to that field's
 * reader, which may itself be a nested read_record or read_list, so error prefixes build up from
 * the inside out. The scalar readers check the node type first and write to their output only on
 * success. Keys outside a known list are carried along as one-line TOML text made by
 * inline_value_text.
 */
#include "config/toml_read.hpp"

#include <algorithm>
#include <limits>
#include <sstream>

#include "util/toml_writer.hpp"

namespace config::toml_read {

namespace {

// Arrays and tables are called "sequence" and "map" in messages, not by their TOML names.
std::string type_of(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "integer";
        case toml::node_type::floating_point:
            return "float";
        case toml::node_type::boolean:
            return "boolean";
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::table:
            return "map";
        case toml::node_type::date:
            return "date";
        case toml::node_type::time:
            return "time";
        case toml::node_type::date_time:
            return "datetime";
        default:
            return "value";
    }
}

// An integer where text is wanted gives "invalid type: integer, expected a string".
util::Error invalid_type(const toml::node& node, std::string_view expected) {
    return util::err("invalid type: " + type_of(node) + ", expected " + std::string(expected));
}

}  // namespace

// Arrays and tables recurse, so a nested value of any depth ends up inside its parent's text.
// Strings, floats and keys go through TomlWriter, which keeps their spelling the same as in text
// written key by key.
std::string inline_value_text(const toml::node& node) {
    using util::TomlWriter;
    switch (node.type()) {
        case toml::node_type::string:
            return TomlWriter::quote_string(node.as_string()->get());
        case toml::node_type::integer:
            return std::to_string(node.as_integer()->get());
        case toml::node_type::floating_point:
            return TomlWriter::float_text(node.as_floating_point()->get());
        case toml::node_type::boolean:
            return node.as_boolean()->get() ? "true" : "false";
        case toml::node_type::array: {
            std::string out = "[";
            const toml::array& a = *node.as_array();
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i > 0) out += ", ";
                out += inline_value_text(*a.get(i));
            }
            return out + "]";
        }
        case toml::node_type::table: {
            std::string out = "{";
            bool first = true;
            for (const auto& [key, value] : *node.as_table()) {
                // The first entry gets only a space and later ones a comma, so two entries give "{
                // a = 1, b = 2 }". The flag first still being true after the loop means an empty
                // table, written "{}".
                out += first ? " " : ", ";
                first = false;
                out += TomlWriter::key_text(key.str()) + " = " + inline_value_text(value);
            }
            return out + (first ? "}" : " }");
        }
        default: {
            // Dates and times: toml++ writes them in their TOML form.
            std::ostringstream os;
            // visit instantiates the lambda for every node type, so the choice has to be made at
            // compile time. A type that is not a date or time writes nothing and leaves the text
            // empty.
            node.visit([&os](const auto& v) {
                if constexpr (toml::is_date<decltype(v)> || toml::is_time<decltype(v)> ||
                              toml::is_date_time<decltype(v)>)
                    os << v;
            });
            return os.str();
        }
    }
}

// Keys are compared exactly, including case. A toml++ table iterates in key order, so the result
// is sorted by key and not in the order of the source text.
std::vector<std::pair<std::string, std::string>> unknown_entries(const toml::node& node,
                                                                 std::initializer_list<std::string_view> known) {
    std::vector<std::pair<std::string, std::string>> out;
    const toml::table* tbl = node.as_table();
    if (tbl == nullptr) return out;
    for (const auto& [key, value] : *tbl) {
        if (std::find(known.begin(), known.end(), key.str()) != known.end()) continue;
        out.emplace_back(std::string(key.str()), inline_value_text(value));
    }
    return out;
}

util::Status read_record(const toml::node& node, std::string_view struct_name,
                         std::initializer_list<Field> fields,
                         std::vector<std::pair<std::string, std::string>>& unknown) {
    // Cleared before anything else, so entries from an earlier call do not survive when the node
    // is an array or has no extra keys. The list is filled before the fields are read and
    // therefore stays filled even if reading them fails.
    unknown.clear();
    if (const toml::table* tbl = node.as_table()) {
        for (const auto& [key, value] : *tbl) {
            bool known = false;
            for (const Field& f : fields) known = known || f.key == key.str();
            if (!known) unknown.emplace_back(std::string(key.str()), inline_value_text(value));
        }
    }
    return read_record(node, struct_name, fields);
}

// Fields are read in list order and the first error ends the call, leaving the targets of earlier
// fields already changed. An absent optional field does not call its reader, so its target keeps
// the value the caller gave it; defaults must be set beforehand.
util::Status read_record(const toml::node& node, std::string_view struct_name,
                         std::initializer_list<Field> fields) {
    if (const toml::table* tbl = node.as_table()) {
        for (const Field& f : fields) {
            const toml::node* v = tbl->get(f.key);
            if (v == nullptr) {
                if (f.required) return util::err("missing field `" + std::string(f.key) + "`");
                continue;
            }
            // Each level puts its own key or index in front, so a bad speed in the second provider
            // reads "`providers`: [1]: `speed`: invalid type: string, expected f32".
            VX_TRY_PREFIXED("`" + std::string(f.key) + "`: ", f.read(*v));
        }
        return {};
    }
    if (const toml::array* arr = node.as_array()) {
        std::size_t pos = 0;
        for (const Field& f : fields) {
            // With two values for three required fields, the third field has pos 2 and the error
            // says "invalid length 2" and "3 elements". Missing optional fields are passed over,
            // and values beyond the last field are ignored.
            if (pos >= arr->size()) {
                if (f.required)
                    return util::err("invalid length " + std::to_string(pos) + ", expected struct " +
                                     std::string(struct_name) + " with " + std::to_string(fields.size()) +
                                     " elements");
                ++pos;
                continue;
            }
            VX_TRY_PREFIXED("[" + std::to_string(pos) + "]: ", f.read(*arr->get(pos)));
            ++pos;
        }
        return {};
    }
    return invalid_type(node, "struct " + std::string(struct_name));
}

util::Status read_string(const toml::node& node, std::string& out) {
    const auto* v = node.as_string();
    if (v == nullptr) return invalid_type(node, "a string");
    out = v->get();
    return {};
}

util::Status read_bool(const toml::node& node, bool& out) {
    const auto* v = node.as_boolean();
    if (v == nullptr) return invalid_type(node, "a boolean");
    out = v->get();
    return {};
}

util::Status read_u32(const toml::node& node, std::uint32_t& out) {
    const auto* v = node.as_integer();
    if (v == nullptr) return invalid_type(node, "u32");
    std::int64_t n = v->get();
    // Both bounds are tested before the cast, which would otherwise wrap: 4294967295 is accepted,
    // while 4294967296 would turn into 0.
    if (n < 0 || n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
        return util::err("invalid value: integer `" + std::to_string(n) + "`, expected u32");
    out = static_cast<std::uint32_t>(n);
    return {};
}

util::Status read_u64(const toml::node& node, std::uint64_t& out) {
    const auto* v = node.as_integer();
    if (v == nullptr) return invalid_type(node, "u64");
    std::int64_t n = v->get();
    // Only the lower bound needs a test, since each non-negative signed 64-bit number fits.
    // Without it, -1 would become 18446744073709551615.
    if (n < 0) return util::err("invalid value: integer `" + std::to_string(n) + "`, expected u64");
    out = static_cast<std::uint64_t>(n);
    return {};
}

util::Status read_f64(const toml::node& node, double& out) {
    if (const auto* f = node.as_floating_point()) {
        out = f->get();
        return {};
    }
    if (const auto* i = node.as_integer()) {
        out = static_cast<double>(i->get());
        return {};
    }
    return invalid_type(node, "f64");
}

util::Status read_f32(const toml::node& node, float& out) {
    double d = 0;
    // The error from read_f64 is replaced, because its text would name f64 as the expected type.
    if (auto s = read_f64(node, d); !s) return invalid_type(node, "f32");
    out = static_cast<float>(d);
    return {};
}

util::Status read_string_list(const toml::node& node, std::vector<std::string>& out) {
    return read_list(node, out, [](const toml::node& n, std::string& s) { return read_string(n, s); });
}

util::Status read_string_map(const toml::node& node, std::map<std::string, std::string>& out) {
    const toml::table* tbl = node.as_table();
    if (tbl == nullptr) return invalid_type(node, "a map");
    // Cleared only after the type check, so a node of the wrong type leaves the old map alone. A
    // value that is not a string stops the loop with the entries before it already stored.
    out.clear();
    for (auto&& [k, v] : *tbl) {
        std::string value;
        VX_TRY_PREFIXED("`" + std::string(k.str()) + "`: ", read_string(v, value));
        out.emplace(std::string(k.str()), std::move(value));
    }
    return {};
}

// The match is exact and case-sensitive, and out is set only when a word matches. Callers may turn
// the index into an enum value, which makes the order of words part of the contract.
util::Status read_word(const toml::node& node, std::initializer_list<std::string_view> words,
                       std::size_t& out) {
    const auto* v = node.as_string();
    if (v == nullptr) return invalid_type(node, "a string");
    std::size_t i = 0;
    for (std::string_view w : words) {
        if (v->get() == w) {
            out = i;
            return {};
        }
        ++i;
    }
    // Built only on failure; for the words a and b the message ends in "expected one of `a`, `b`".
    std::string list;
    i = 0;
    for (std::string_view w : words) {
        if (i) list += ", ";
        list += "`" + std::string(w) + "`";
        ++i;
    }
    return util::err("unknown variant `" + v->get() + "`, expected one of " + list);
}

util::Result<toml::table> parse_document(std::string_view text) {
    try {
        // Parse failures arrive as exceptions and leave as error results. The parse_error handler
        // must stand first, because that type derives from std::exception and the general handler
        // would lose the line and column.
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        std::ostringstream ss;
        ss << e.description() << " (line " << e.source().begin.line << ", column " << e.source().begin.column
           << ")";
        return util::err(ss.str());
    } catch (const std::exception& e) {
        return util::err(e.what());
    }
}

}  // namespace config::toml_read
