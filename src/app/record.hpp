#pragma once
// Records of the command interface, declared once as field tables. A record type declares its
// table through a `record_fields(app::RecordTag<R>)` function found beside it (argument-dependent
// lookup), listing its fields in order:
//
//   constexpr auto record_fields(app::RecordTag<CreateTaskRequest>) {
//       using R = CreateTaskRequest;
//       return app::table<R>("CreateTaskRequest", app::field<&R::title>("title"),
//                            app::field<&R::cron>("cron"));
//   }
//
// From the one table come the request reader (`read_record<R>`: JsonFields, so its texts are the
// readers' texts, "missing field `cron`", "invalid type: …, expected struct CreateTaskRequest"),
// the answer writer (`to_answer_json`: keys in table order) and the page's TypeScript type of the
// record (`ts_type`, used by the generator of web/src/bridge/command_types.ts).
//
// Reading, by the member's type: `std::optional<T>` takes absent or null as "not given"; a plain
// member is required unless the field says `.keep_default()` (absent or null keeps the member's
// initial value; `.refuse_null("u8")` still refuses a null; `.list_refusal(text)` gives a list of
// records its own text for a value that is not an array). Members may be text, bool, unsigned
// integers, double, text lists and text maps, `app::Json` (any value), other records and lists of
// records. Writing: an empty optional is written as null unless the field says `.omit_empty()`;
// `app::computed<R>("key", fn)` writes a value derived from the record (write only).
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/json.hpp"
#include "app/json_fields.hpp"
#include "util/result.hpp"

namespace app {

template <class R>
struct RecordTag {};

// A type with a field table.
template <class R>
concept Record = requires { record_fields(RecordTag<R>{}); };

namespace rec {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
    using type = T;
};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {
    using type = T;
};

template <class T>
struct is_or_empty : std::false_type {};

template <class M>
struct member_ptr;
template <class C, class T>
struct member_ptr<T C::*> {
    using record = C;
    using type = T;
};

template <auto... Path>
struct last_member;
template <auto P>
struct last_member<P> {
    using type = typename member_ptr<decltype(P)>::type;
};
template <auto P, auto... Rest>
    requires(sizeof...(Rest) > 0)
struct last_member<P, Rest...> : last_member<Rest...> {};

template <class T>
constexpr T& walk(T& v) {
    return v;
}
template <auto P, auto... Rest, class T>
constexpr auto& walk(T& v) {
    return walk<Rest...>(v.*P);
}

}  // namespace rec

// One field: its key and the member (a path of member pointers: `field<&R::changes, &C::title>`).
template <class R, class V, auto... Path>
struct Field {
    using record_type = R;
    using value_type = V;
    static constexpr bool writes = true;
    static constexpr bool reads = true;
    std::string_view key;
    bool kept = false;                 // reading: absent or null keeps the member's initial value
    std::string_view null_refused{};   // reading (with kept): a null is refused, naming this type
    bool omit = false;                 // writing: an empty optional is left out
    std::string_view not_a_list{};     // reading a list of records: the refusal of a value not an array

    static V& get(R& r) { return rec::walk<Path...>(r); }
    static const V& get(const R& r) { return rec::walk<Path...>(r); }

    constexpr Field keep_default() const {
        Field f = *this;
        f.kept = true;
        return f;
    }
    constexpr Field refuse_null(std::string_view expected) const {
        Field f = *this;
        f.kept = true;
        f.null_refused = expected;
        return f;
    }
    constexpr Field omit_empty() const {
        Field f = *this;
        f.omit = true;
        return f;
    }
    // A list of records whose refusal of a value that is not an array is its own text.
    constexpr Field list_refusal(std::string_view text) const {
        Field f = *this;
        f.not_a_list = text;
        return f;
    }
};

template <auto First, auto... Rest>
constexpr auto field(std::string_view key) {
    using R = typename rec::member_ptr<decltype(First)>::record;
    using V = typename rec::last_member<First, Rest...>::type;
    return Field<R, V, First, Rest...>{key};
}

// A value written from the record, not read.
template <class R, class V>
struct Computed {
    using record_type = R;
    using value_type = V;
    static constexpr bool writes = true;
    static constexpr bool reads = false;
    std::string_view key;
    V (*fn)(const R&);
    bool omit = false;  // writing: an empty optional is left out

    constexpr Computed omit_empty() const {
        Computed c = *this;
        c.omit = true;
        return c;
    }
};

template <class R, class V>
constexpr Computed<R, V> computed(std::string_view key, V (*fn)(const R&)) {
    return {key, fn};
}

template <class R, class... F>
struct Table {
    std::string_view name;
    std::tuple<F...> fields;
    bool positional = false;  // the reader also takes the array of the values in field order

    // The request may come as the array of its field values in table order.
    constexpr Table positional_form() const {
        Table t = *this;
        t.positional = true;
        return t;
    }
};

template <class R, class... F>
constexpr Table<R, F...> table(std::string_view name, F... fields) {
    static_assert((std::is_same_v<typename F::record_type, R> && ...),
                  "every field of a record's table must be a member of that record");
    return {name, std::tuple<F...>(fields...)};
}

template <Record R>
constexpr auto table_of() {
    return record_fields(RecordTag<R>{});
}

// An answer value that is written as an empty object `{}` when there is none (an older form that
// the page reads so), else as the T.
template <class T>
struct OrEmpty {
    std::optional<T> value;
};

template <class T>
util::Result<T> read_record(const Json& value);

namespace rec {

template <class T>
struct is_or_empty<OrEmpty<T>> : std::true_type {
    using type = T;
};

template <class T>
inline constexpr bool is_unsigned_number =
    std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

template <class T>
std::optional<T> read_optional(JsonFields& f, std::string_view key);

// A list of records: not an array is "invalid type, expected a sequence"; an element's problem is
// the list's problem, and reading stops at it.
template <class T>
std::optional<std::vector<T>> read_record_list(JsonFields& f, std::string_view key, const Json& list) {
    if (!list.is_array()) {
        f.fail(key, "invalid type, expected a sequence");
        return std::nullopt;
    }
    std::vector<T> out;
    out.reserve(list.size());
    for (const Json& item : list) {
        util::Result<T> r = read_record<T>(item);
        if (!r) {
            f.fail(key, r.error());
            return std::nullopt;
        }
        out.push_back(std::move(*r));
    }
    return out;
}

template <class T>
std::optional<T> read_optional(JsonFields& f, std::string_view key) {
    if constexpr (std::is_same_v<T, std::string>) {
        return f.opt_text(key);
    } else if constexpr (std::is_same_v<T, bool>) {
        return f.opt_boolean(key);
    } else if constexpr (is_unsigned_number<T>) {
        auto v = f.opt_unsigned(key, std::numeric_limits<T>::max());
        if (!v) return std::nullopt;
        return static_cast<T>(*v);
    } else if constexpr (std::is_same_v<T, double>) {
        return f.opt_number(key);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return f.opt_text_list(key);
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
        if (f.opt_value(key) == nullptr) return std::nullopt;
        return f.text_map(key);
    } else if constexpr (std::is_same_v<T, Json>) {
        const Json* v = f.opt_value(key);
        if (v == nullptr) return std::nullopt;
        return *v;
    } else if constexpr (Record<T>) {
        const Json* v = f.opt_value(key);
        if (v == nullptr) return std::nullopt;
        util::Result<T> r = read_record<T>(*v);
        if (!r) {
            f.fail(key, r.error());
            return std::nullopt;
        }
        return std::move(*r);
    } else if constexpr (is_vector<T>::value && Record<typename is_vector<T>::type>) {
        const Json* v = f.opt_value(key);
        if (v == nullptr) return std::nullopt;
        return read_record_list<typename is_vector<T>::type>(f, key, *v);
    } else {
        static_assert(sizeof(T) == 0, "this member type has no JSON reader: give the field a supported type");
    }
}

template <class T>
T read_required(JsonFields& f, std::string_view key) {
    if constexpr (std::is_same_v<T, std::string>) {
        return f.text(key);
    } else if constexpr (std::is_same_v<T, bool>) {
        return f.boolean(key);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return f.text_list(key);
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
        return f.text_map(key);
    } else {
        if (f.value(key) == nullptr) return T{};
        return read_optional<T>(f, key).value_or(T{});
    }
}

template <class R, class Fd>
void read_field(JsonFields& f, const Fd& fd, R& r) {
    if constexpr (Fd::reads) {
        using V = typename Fd::value_type;
        V& member = Fd::get(r);
        if (!fd.not_a_list.empty()) {
            const Json* v = f.opt_value(fd.key);  // nothing once a problem is kept
            if (v != nullptr && !v->is_array()) f.fail(fd.key, std::string(fd.not_a_list));
        }
        if constexpr (is_optional<V>::value) {
            member = read_optional<typename is_optional<V>::type>(f, fd.key);
        } else if (fd.kept) {
            if (!fd.null_refused.empty()) f.refuse_null(fd.key, fd.null_refused);
            if (auto v = read_optional<V>(f, fd.key)) member = std::move(*v);
        } else {
            member = read_required<V>(f, fd.key);
        }
    }
}

template <class R>
const std::span<const std::string_view> positional_order() {
    static constexpr auto t = table_of<R>();
    static constexpr auto keys = std::apply(
        [](const auto&... fd) { return std::array<std::string_view, sizeof...(fd)>{fd.key...}; }, t.fields);
    return keys;
}

}  // namespace rec

// Reads a request record by its table, with the JsonFields texts.
template <class T>
util::Result<T> read_record(const Json& value) {
    static_assert(Record<T>, "read_record needs a record with a field table (record_fields)");
    static constexpr auto t = table_of<T>();
    T r{};
    auto read_all = [&](JsonFields& f) {
        std::apply([&](const auto&... fd) { (rec::read_field(f, fd, r), ...); }, t.fields);
        if (!f.ok()) return util::Result<T>(f.error());
        return util::Result<T>(std::move(r));
    };
    if constexpr (t.positional) {
        JsonFields f(value, t.name, rec::positional_order<T>());
        return read_all(f);
    } else {
        JsonFields f(value, t.name);
        return read_all(f);
    }
}

// ---- writing

template <class T>
OrderedJson to_answer_json(const T& value);

namespace rec {

template <class R, class Fd>
void write_field(OrderedJson::object_t& out, const Fd& fd, const R& r) {
    if constexpr (Fd::reads) {
        using V = typename Fd::value_type;
        const V& v = Fd::get(r);
        if constexpr (is_optional<V>::value) {
            if (!v && fd.omit) return;
        }
        out.emplace_back(std::string(fd.key), to_answer_json(v));
    } else {
        auto v = fd.fn(r);
        if constexpr (is_optional<decltype(v)>::value) {
            if (!v && fd.omit) return;
        }
        out.emplace_back(std::string(fd.key), to_answer_json(v));
    }
}

}  // namespace rec

// The JSON of an answer value: a record by its table (keys in table order), lists as arrays, an
// empty optional as null.
template <class T>
OrderedJson to_answer_json(const T& value) {
    if constexpr (Record<T>) {
        static constexpr auto t = table_of<T>();
        OrderedJson out = OrderedJson::object();
        auto& fields = out.template get_ref<OrderedJson::object_t&>();
        fields.reserve(std::tuple_size_v<decltype(t.fields)>);
        std::apply([&](const auto&... fd) { (rec::write_field(fields, fd, value), ...); }, t.fields);
        return out;
    } else if constexpr (rec::is_optional<T>::value) {
        return value ? to_answer_json(*value) : OrderedJson();
    } else if constexpr (rec::is_or_empty<T>::value) {
        return value.value ? to_answer_json(*value.value) : OrderedJson::object();
    } else if constexpr (rec::is_vector<T>::value && !std::is_same_v<T, std::vector<std::string>>) {
        OrderedJson out = OrderedJson::array();
        auto& items = out.template get_ref<OrderedJson::array_t&>();
        items.reserve(value.size());
        for (const auto& item : value) items.push_back(to_answer_json(item));
        return out;
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
        return OrderedJson();
    } else {
        return OrderedJson(value);
    }
}

// ---- the page's types

// The TypeScript declarations collected while describing commands: one interface per record form.
class TsTypes {
  public:
    enum class Dir { In, Out };  // a request (read) or an answer (written)
    // The type's name; declares the record's interface the first time. A record used in both
    // directions must have the same interface in both (else declare two records).
    std::string record(std::string_view name, Dir dir, std::string (*body)(TsTypes&, Dir));
    std::string declarations() const;

  private:
    std::map<std::string, std::string, std::less<>> decls_;
    std::map<std::string, std::string, std::less<>> pending_;  // being described (a nested cycle)
};

template <class T>
std::string ts_type(TsTypes& ts, TsTypes::Dir dir);

namespace rec {

std::string ts_key(std::string_view key);
std::string ts_union_null(const std::string& type);
std::string ts_list(const std::string& type);

template <class Fd>
std::string ts_field(TsTypes& ts, TsTypes::Dir dir, const Fd& fd) {
    using V = typename Fd::value_type;
    std::string line = "  " + ts_key(fd.key);
    if (dir == TsTypes::Dir::In) {
        if constexpr (!Fd::reads) {
            return {};
        } else if constexpr (is_optional<V>::value) {
            return line + "?: " + ts_union_null(ts_type<typename is_optional<V>::type>(ts, dir)) + ";\n";
        } else {
            if (fd.kept && fd.null_refused.empty()) return line + "?: " + ts_union_null(ts_type<V>(ts, dir)) + ";\n";
            if (fd.kept) return line + "?: " + ts_type<V>(ts, dir) + ";\n";
            return line + ": " + ts_type<V>(ts, dir) + ";\n";
        }
    } else {
        if constexpr (is_optional<V>::value) {
            if (fd.omit) return line + "?: " + ts_type<typename is_optional<V>::type>(ts, dir) + ";\n";
        }
        return line + ": " + ts_type<V>(ts, dir) + ";\n";
    }
}

template <class T>
std::string ts_record_body(TsTypes& ts, TsTypes::Dir dir) {
    static constexpr auto t = table_of<T>();
    std::string body = "{\n";
    std::apply([&](const auto&... fd) { ((body += ts_field(ts, dir, fd)), ...); }, t.fields);
    body += "}";
    return body;
}

}  // namespace rec

// The TypeScript type of a value as the page sends it (In) or receives it (Out).
template <class T>
std::string ts_type(TsTypes& ts, TsTypes::Dir dir) {
    if constexpr (Record<T>) {
        static constexpr auto t = table_of<T>();
        return ts.record(t.name, dir, &rec::ts_record_body<T>);
    } else if constexpr (rec::is_optional<T>::value) {
        return rec::ts_union_null(ts_type<typename rec::is_optional<T>::type>(ts, dir));
    } else if constexpr (rec::is_or_empty<T>::value) {
        return ts_type<typename rec::is_or_empty<T>::type>(ts, dir) + " | Record<string, never>";
    } else if constexpr (rec::is_vector<T>::value) {
        return rec::ts_list(ts_type<typename rec::is_vector<T>::type>(ts, dir));
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        return "string";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "boolean";
    } else if constexpr (std::is_arithmetic_v<T>) {
        return "number";
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
        return "Record<string, string>";
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
        return "null";
    } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, OrderedJson>) {
        return "unknown";
    } else {
        static_assert(sizeof(T) == 0, "this type has no page type: give it a field table");
    }
}

}  // namespace app
