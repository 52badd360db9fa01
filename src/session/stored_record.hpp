#pragma once
// Stored JSON records (state.json, task.json, the message line and the answer segments it carries,
// the memory-maintenance marker) declared once as field tables. The relay log and the trace lines,
// read as strictly as requests, use the command interface's tables (app/record.hpp) instead. One table gives the reader, the writer (keys in table order) and
// the list of known keys that tells a newer version's fields apart (unknown_fields.hpp).
//
//   constexpr auto step_fields = stored::table<TaskStep>(
//       stored::field("label", &TaskStep::label, stored::read_text).required().strict(),
//       stored::field("done", &TaskStep::done, stored::read_bool).required().strict());
//
// Files on disk are read more forgivingly than requests: each field names its own reading rule
// (`read(value, member)` gives false for a value it cannot use and then leaves the member as it
// was). A field that is `.required()` makes an absent key spoil the record; a `.strict()` one makes
// an unusable value spoil it; otherwise the member keeps its default. Writing uses the field's
// writer (a fourth argument, needed for members other than texts, booleans, numbers and text
// lists), or else the answers' JSON of the member (an empty optional as null);
// `.left_out_when(fn)` leaves the key out of the file when fn says so.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/json.hpp"
#include "app/record.hpp"

namespace session::stored {

template <class R, class V>
struct Field {
    using record_type = R;
    using value_type = V;
    std::string_view key;
    V R::*member;
    bool (*read)(const app::Json& value, V& out);     // nullptr: not read by the table
    app::OrderedJson (*write)(const V& value) = nullptr;  // nullptr: the member's answer JSON
    bool (*left_out)(const V& value) = nullptr;           // writing: the key is left out when true
    bool is_required = false;
    bool is_strict = false;

    constexpr Field required() const {
        Field f = *this;
        f.is_required = true;
        return f;
    }
    constexpr Field strict() const {
        Field f = *this;
        f.is_strict = true;
        return f;
    }
    constexpr Field left_out_when(bool (*fn)(const V&)) const {
        Field f = *this;
        f.left_out = fn;
        return f;
    }
};

// Members written as they are: texts, booleans, numbers, lists of texts, and optionals of those.
template <class V>
inline constexpr bool is_plain = std::is_same_v<V, std::string> || std::is_arithmetic_v<V> ||
                                 std::is_same_v<V, std::vector<std::string>>;
template <class V>
inline constexpr bool is_plain<std::optional<V>> = is_plain<V>;

// The rules' types follow the member's (a rule may be nullptr).
template <class V>
using ReadRule = std::type_identity_t<bool (*)(const app::Json&, V&)>;
template <class V>
using WriteRule = std::type_identity_t<app::OrderedJson (*)(const V&)>;

template <class R, class V>
constexpr Field<R, V> field(std::string_view key, V R::*member, ReadRule<V> read) {
    static_assert(is_plain<V>, "this member has no plain JSON form: give the field its writer");
    return {key, member, read};
}
// A field with its own writer.
template <class R, class V>
constexpr Field<R, V> field(std::string_view key, V R::*member, ReadRule<V> read, WriteRule<V> write) {
    return {key, member, read, write};
}

template <class R, class... F>
struct Table {
    std::tuple<F...> fields;

    // The keys in table order: every key this version knows in the record.
    constexpr std::array<std::string_view, sizeof...(F)> keys() const {
        return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(F)>{f.key...}; },
                          fields);
    }
};

template <class R, class... F>
constexpr Table<R, F...> table(F... fields) {
    static_assert((std::is_same_v<typename F::record_type, R> && ...),
                  "every field of a stored record's table must be a member of that record");
    return {std::tuple<F...>(fields...)};
}

// Reads the object `doc` into `out` by the table; false when the record is spoilt (a required key
// absent, a strict field's value unusable). `doc` must be an object.
template <class R, class... F>
bool read(const Table<R, F...>& t, const app::Json& doc, R& out) {
    bool ok = true;
    auto one = [&](const auto& f) {
        if (!ok || f.read == nullptr) return;
        auto it = doc.find(f.key);
        if (it == doc.end()) {
            if (f.is_required) ok = false;
            return;
        }
        if (!f.read(*it, out.*(f.member)) && f.is_strict) ok = false;
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, t.fields);
    return ok;
}

// The record's object by the table, keys in table order.
template <class R, class... F>
app::OrderedJson write(const Table<R, F...>& t, const R& r) {
    app::OrderedJson out = app::OrderedJson::object();
    auto& fields = out.template get_ref<app::OrderedJson::object_t&>();
    fields.reserve(sizeof...(F));
    auto one = [&](const auto& f) {
        const auto& v = r.*(f.member);
        if (f.left_out != nullptr && f.left_out(v)) return;
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (is_plain<V>) {
            fields.emplace_back(std::string(f.key), f.write != nullptr ? f.write(v) : app::to_answer_json(v));
        } else {
            fields.emplace_back(std::string(f.key), f.write(v));
        }
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, t.fields);
    return out;
}

// A free-form value (sorted keys) in a record's object, its keys in the same order.
inline app::OrderedJson ordered_copy(const app::Json& v) {
    if (v.is_object()) {
        app::OrderedJson o = app::OrderedJson::object();
        for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = ordered_copy(it.value());
        return o;
    }
    if (v.is_array()) {
        app::OrderedJson a = app::OrderedJson::array();
        for (const auto& x : v) a.push_back(ordered_copy(x));
        return a;
    }
    switch (v.type()) {
        case app::Json::value_t::string:
            return v.get<std::string>();
        case app::Json::value_t::boolean:
            return v.get<bool>();
        case app::Json::value_t::number_unsigned:
            return v.get<std::uint64_t>();
        case app::Json::value_t::number_integer:
            return v.get<std::int64_t>();
        case app::Json::value_t::number_float:
            return v.get<double>();
        default:
            return nullptr;
    }
}

// ---- reading rules shared by the stored records

// A text, as it is.
inline bool read_text(const app::Json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}
// A text or null (null: none).
inline bool read_text_or_null(const app::Json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}
inline bool read_bool(const app::Json& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}
// A whole number from 0 up.
inline std::optional<std::uint64_t> unsigned_of(const app::Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}
// A whole number from 0 up (anything else: none).
inline bool read_optional_count(const app::Json& v, std::optional<std::uint64_t>& out) {
    auto n = unsigned_of(v);
    if (!n) return false;
    out = n;
    return true;
}

}  // namespace session::stored
