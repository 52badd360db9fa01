/*
 * Parses relay JSON into a generic value and then reads single fields from it with type checks. A
 * caller runs `parse` first, then `expect_object`, then one reader per field; the readers look
 * members up by key and rely on the value being an object. The optional, defaulted and required
 * readers differ in how they treat an absent or null member, and failures come back as error
 * results that name the field.
 */
#include "remote_chat/strict_json.hpp"

#include <set>
#include <vector>

namespace remote_chat::strict_json {

namespace {

std::string backticked(std::string_view key) {
    return "`" + std::string(key) + "`";
}

util::Error wrong_type(std::string_view key, const app::Json& value, const char* expected) {
    return util::err("invalid type for " + backticked(key) + ": " + std::string(value.type_name()) +
                     ", expected " + expected);
}

// Success always carries a value; the optional return type lets `optional_i64` pass the result
// straight on. A fraction such as 1.5 is a type error.
util::Result<std::optional<std::int64_t>> read_i64(std::string_view key, const app::Json& v) {
    if (v.is_number_integer()) {
        // Values above the signed maximum are held as unsigned by the parser, and converting them
        // would wrap to a negative number. 9223372036854775807 passes and 9223372036854775808 is
        // refused.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return util::err("invalid value for " + backticked(key) + ": integer out of range for i64");
        return std::optional<std::int64_t>(v.get<std::int64_t>());
    }
    return wrong_type(key, v, "i64");
}

}  // namespace

util::Result<app::Json> parse(std::string_view text) {
    // One set of seen keys per object that is still open, innermost last. The same key may
    // therefore occur in a parent and its child, or in two sibling objects, but not twice in one
    // object.
    std::vector<std::set<std::string>> keys;
    std::optional<std::string> duplicate;
    auto callback = [&](int, app::Json::parse_event_t event, app::Json& parsed) {
        switch (event) {
            case app::Json::parse_event_t::object_start:
                keys.emplace_back();
                break;
            case app::Json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case app::Json::parse_event_t::key:
                // Keeps the first repeated key for the error. Parsing goes on regardless, so a
                // syntax error later in the text is reported in place of the duplicate.
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && !duplicate)
                    duplicate = parsed.get<std::string>();
                break;
            default:
                break;
        }
        return true;
    };
    app::Json value;
    try {
        value = app::Json::parse(text.begin(), text.end(), callback);
    } catch (const std::exception& e) {
        return util::err(e.what());
    }
    if (duplicate) return util::err("duplicate field " + backticked(*duplicate));
    return value;
}

util::Status expect_object(const app::Json& value, std::string_view what) {
    if (!value.is_object())
        return util::err("invalid type: " + std::string(value.type_name()) + ", expected struct " +
                         std::string(what));
    return {};
}

// Treats null like an absent member. The pointer refers into `object` and is valid only while that
// value lives unchanged.
const app::Json* optional_member(const app::Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

util::Result<std::optional<std::string>> optional_text(const app::Json& object, std::string_view key) {
    const app::Json* v = optional_member(object, key);
    if (v == nullptr) return std::optional<std::string>();
    if (!v->is_string()) return wrong_type(key, *v, "a string");
    return std::optional<std::string>(v->get<std::string>());
}

// Uses `find` directly rather than `optional_member`, because null must reach the type check and
// fail instead of becoming "".
util::Result<std::string> defaulted_text(const app::Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return std::string();
    if (!it->is_string()) return wrong_type(key, *it, "a string");
    return it->get<std::string>();
}

util::Result<std::string> required_text(const app::Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return util::err("missing field " + backticked(key));
    if (!it->is_string()) return wrong_type(key, *it, "a string");
    return it->get<std::string>();
}

util::Result<std::optional<std::int64_t>> optional_i64(const app::Json& object, std::string_view key) {
    const app::Json* v = optional_member(object, key);
    if (v == nullptr) return std::optional<std::int64_t>();
    return read_i64(key, *v);
}

util::Result<std::int64_t> defaulted_i64(const app::Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return std::int64_t{0};
    // Dereferencing below needs no test, since `read_i64` gives either an error or a present
    // value.
    auto v = VX_TRY(read_i64(key, *it));
    return *v;
}

util::Result<std::int64_t> required_i64(const app::Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return util::err("missing field " + backticked(key));
    auto v = VX_TRY(read_i64(key, *it));
    return *v;
}

}  // namespace remote_chat::strict_json
