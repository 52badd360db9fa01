/*
 * Reads typed fields out of one JSON record, given as an object or, when a field order is
 * supplied, as an array matched by position. Each typed reader fetches its value through `find`,
 * checks the JSON type and returns an empty or default value on failure. The first failure is kept
 * in `error_` and makes every later `find` return nullptr, so the results mean nothing once an
 * error is set.
 */
#include "app/json_fields.hpp"

namespace app {

namespace {

// Renders a value for the "invalid type" and "invalid value" messages: scalars show their content,
// as in "integer `3`", while arrays and objects are named by kind only.
std::string describe(const app::Json& v) {
    switch (v.type()) {
        case app::Json::value_t::null:
            return "null";
        case app::Json::value_t::boolean:
            return "boolean `" + v.dump() + "`";
        case app::Json::value_t::string:
            return "string " + v.dump();
        case app::Json::value_t::array:
            return "sequence";
        case app::Json::value_t::object:
            return "map";
        case app::Json::value_t::number_float:
            return "floating point `" + v.dump() + "`";
        default:
            return "integer `" + v.dump() + "`";
    }
}

}  // namespace

JsonFields::JsonFields(const app::Json& value, std::string_view record_name)
    : JsonFields(value, record_name, {}) {}

// Without a field order there is no positional form, and an array is refused like any non-record.
JsonFields::JsonFields(const app::Json& value, std::string_view record_name,
                       std::span<const std::string_view> order)
    : record_name_(record_name), order_(order) {
    // Only the address is kept, so `value` must outlive this reader and the pointers `find` hands
    // out.
    if (value.is_object()) {
        object_ = &value;
    } else if (value.is_array() && !order.empty()) {
        array_ = &value;
    } else {
        error_ = "invalid type: " + describe(value) + ", expected struct " + std::string(record_name);
    }
}

// The index of `key` in the field order, which is also its array index; `order_.size()` when the
// key is not listed.
std::size_t JsonFields::position(std::string_view key) const {
    std::size_t i = 0;
    while (i < order_.size() && order_[i] != key) ++i;
    return i;
}

// Must not be reached after the constructor refused the value, as neither pointer is then set;
// `find` and `refuse_null` test `error_` first. An array shorter than the field order simply lacks
// its last fields.
const app::Json* JsonFields::lookup(std::string_view key) const {
    if (array_ != nullptr) {
        std::size_t i = position(key);
        return i < order_.size() && i < array_->size() ? &(*array_)[i] : nullptr;
    }
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
}

// An explicit null counts as absent for an optional field but is an error for a required one, with
// a text of its own.
const app::Json* JsonFields::find(std::string_view key, bool required) {
    if (error_) return nullptr;
    const app::Json* v = lookup(key);
    if (v == nullptr || v->is_null()) {
        if (!required) return nullptr;
        if (v != nullptr) {
            error_ = "`" + std::string(key) + "`: invalid type: null";
        } else if (array_ != nullptr) {
            // With order {id, name} and the array ["a"], a required `name` gives "invalid length
            // 1, expected struct … with 2 elements".
            error_ = "invalid length " + std::to_string(position(key)) + ", expected struct " +
                     std::string(record_name_) + " with " + std::to_string(order_.size()) + " elements";
        } else {
            error_ = "missing field `" + std::string(key) + "`";
        }
        return nullptr;
    }
    return v;
}

// Keeps the first error; later ones are dropped.
void JsonFields::fail(std::string_view key, const std::string& message) {
    if (!error_) error_ = "`" + std::string(key) + "`: " + message;
}

// For an optional field that may be left out but not be null: the opt_ readers take null as
// absent, so this separate call is what reports it.
void JsonFields::refuse_null(std::string_view key, std::string_view expected) {
    if (error_) return;
    const app::Json* v = lookup(key);
    if (v != nullptr && v->is_null()) fail_type(key, *v, expected);
}

void JsonFields::fail_type(std::string_view key, const app::Json& v, std::string_view expected) {
    fail(key, "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

std::string JsonFields::text(std::string_view key) {
    const app::Json* v = find(key, true);
    if (v == nullptr) return {};
    if (!v->is_string()) {
        fail_type(key, *v, "a string");
        return {};
    }
    return v->get<std::string>();
}

std::optional<std::string> JsonFields::opt_text(std::string_view key) {
    const app::Json* v = find(key, false);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) {
        fail_type(key, *v, "a string");
        return std::nullopt;
    }
    return v->get<std::string>();
}

bool JsonFields::boolean(std::string_view key) {
    const app::Json* v = find(key, true);
    if (v == nullptr) return false;
    if (!v->is_boolean()) {
        fail_type(key, *v, "a boolean");
        return false;
    }
    return v->get<bool>();
}

std::optional<bool> JsonFields::opt_boolean(std::string_view key) {
    const app::Json* v = find(key, false);
    if (v == nullptr) return std::nullopt;
    if (!v->is_boolean()) {
        fail_type(key, *v, "a boolean");
        return std::nullopt;
    }
    return v->get<bool>();
}

std::optional<std::uint64_t> JsonFields::opt_unsigned(std::string_view key, std::uint64_t max) {
    const app::Json* v = find(key, false);
    if (v == nullptr) return std::nullopt;
    // Names the narrowest unsigned type that holds `max`: 255 gives u8, 1000 gives u16, so 2000
    // against a max of 1000 is reported as "expected u16".
    const std::string expected = max <= UINT8_MAX    ? "u8"
                                 : max <= UINT16_MAX ? "u16"
                                 : max <= UINT32_MAX ? "u32"
                                                     : "u64";
    // Tested before is_number_integer, which is also true for unsigned numbers; read as int64, a
    // value above INT64_MAX would turn negative and be refused.
    if (v->is_number_unsigned()) {
        std::uint64_t n = v->get<std::uint64_t>();
        if (n <= max) return n;
        fail(key, "invalid value: " + describe(*v) + ", expected " + expected);
        return std::nullopt;
    }
    if (v->is_number_integer()) {
        // A value built as a signed integer (not from parsed text) may still be in range.
        std::int64_t n = v->get<std::int64_t>();
        // The sign is tested before the cast, since -1 cast to unsigned would pass a `max` of
        // UINT64_MAX.
        if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
        fail(key, "invalid value: " + describe(*v) + ", expected " + expected);
        return std::nullopt;
    }
    // Floating-point numbers end here too, so 3.0 is refused even though it is whole.
    fail_type(key, *v, expected);
    return std::nullopt;
}

std::optional<double> JsonFields::opt_number(std::string_view key) {
    const app::Json* v = find(key, false);
    if (v == nullptr) return std::nullopt;
    // Integers are accepted as well; beyond 2^53 the conversion to double may round them.
    if (!v->is_number()) {
        fail_type(key, *v, "f64");
        return std::nullopt;
    }
    return v->get<double>();
}

std::optional<std::vector<std::string>> JsonFields::opt_text_list(std::string_view key) {
    const app::Json* v = find(key, false);
    if (v == nullptr) return std::nullopt;
    if (!v->is_array()) {
        fail_type(key, *v, "a sequence");
        return std::nullopt;
    }
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const app::Json& item : *v) {
        // One item of another type discards the whole list; the error carries the list's key and
        // describes the item, not its index.
        if (!item.is_string()) {
            fail_type(key, item, "a string");
            return std::nullopt;
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::vector<std::string> JsonFields::text_list(std::string_view key) {
    // This first lookup reports a missing or null list, which opt_text_list would pass over
    // silently; the second call checks the types, and its failure becomes an empty list.
    if (find(key, true) == nullptr) return {};
    return opt_text_list(key).value_or(std::vector<std::string>{});
}

std::map<std::string, std::string> JsonFields::text_map(std::string_view key) {
    const app::Json* v = find(key, true);
    if (v == nullptr) return {};
    if (!v->is_object()) {
        fail_type(key, *v, "a map");
        return {};
    }
    std::map<std::string, std::string> out;
    for (auto it = v->begin(); it != v->end(); ++it) {
        // As with lists, one bad entry discards the whole map, and the error names the map's key
        // rather than the entry's.
        if (!it.value().is_string()) {
            fail_type(key, it.value(), "a string");
            return {};
        }
        out[it.key()] = it.value().get<std::string>();
    }
    return out;
}

// No type check: the caller gets a pointer into the input, or nullptr for an absent or null field.
const app::Json* JsonFields::opt_value(std::string_view key) {
    return find(key, false);
}

const app::Json* JsonFields::value(std::string_view key) {
    return find(key, true);
}

}  // namespace app
