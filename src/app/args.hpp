#pragma once
// Argument specs of a command row and the values read for one call.
//
// The routing layer reads every argument of a row, in row order, before the handler runs; the first
// one that cannot be read rejects the call, so a handler only ever sees well-typed values.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/json.hpp"
#include "app/record.hpp"
#include "util/result.hpp"

namespace app {

enum class ArgType {
    Text,
    Bool,
    U32,
    TextList,
    Record,     // a request record (normally under `req`) read by the record's own reader
    Json,       // any JSON value, handed over as it is
    AppHandle,  // supplied by the shell, not read from the payload
    Channel,    // a streaming channel to the page, named in the payload by its id
};

using RecordReader = std::function<util::Result<std::any>(const Json&)>;

struct ArgSpec {
    std::string key;
    ArgType type = ArgType::Text;
    bool optional = false;
    RecordReader reader;  // ArgType::Record only
    const char* record_name = nullptr;
    // The value's page type (web/src/bridge/command_types.ts); a record read by a hand-written
    // reader has none and is `unknown` there.
    std::string (*ts)(TsTypes&) = nullptr;
};

// Handle on the application, supplied by the shell for the `app` argument.
struct AppHandle {
    // Asks the shell to restart the program once its event loop has ended.
    void request_restart() const;
    // The same, with the page's browser storage cleared first (the full reset).
    void request_fresh_restart() const;
};

// A streaming channel to the page: messages go through the same ordered outbox as events.
class Channel {
public:
    explicit Channel(std::uint64_t id) : id_(id) {}
    std::uint64_t id() const { return id_; }
    void send(const OrderedJson& message) const;

private:
    std::uint64_t id_;
};

// An argument spec that carries the type its handler parameter receives: a row declared with
// these (`app::args(arg::text("taskId"), …)`) calls its handler with the values, in order, and a
// handler whose parameters differ does not compile. It is also an ArgSpec, for rows that still take
// `const app::Args&`.
template <class T>
struct TypedArg {
    using value_type = T;
    ArgSpec spec;
    operator ArgSpec() const { return spec; }  // NOLINT: a typed spec fits an untyped row
};

namespace arg {

namespace detail {
template <class T>
std::string ts_in(TsTypes& ts) {
    return ts_type<T>(ts, TsTypes::Dir::In);
}
inline std::string ts_channel(TsTypes&) { return "{ __channel: number }"; }
template <class T>
TypedArg<T> typed(std::string key, ArgType type, bool optional, std::string (*ts)(TsTypes&)) {
    return {ArgSpec{std::move(key), type, optional, {}, nullptr, ts}};
}
}  // namespace detail

inline TypedArg<std::string> text(std::string key) {
    return detail::typed<std::string>(std::move(key), ArgType::Text, false, &detail::ts_in<std::string>);
}
inline TypedArg<std::optional<std::string>> opt_text(std::string key) {
    return detail::typed<std::optional<std::string>>(std::move(key), ArgType::Text, true,
                                                     &detail::ts_in<std::string>);
}
inline TypedArg<bool> boolean(std::string key) {
    return detail::typed<bool>(std::move(key), ArgType::Bool, false, &detail::ts_in<bool>);
}
inline TypedArg<std::optional<bool>> opt_boolean(std::string key) {
    return detail::typed<std::optional<bool>>(std::move(key), ArgType::Bool, true, &detail::ts_in<bool>);
}
inline TypedArg<std::uint32_t> u32(std::string key) {
    return detail::typed<std::uint32_t>(std::move(key), ArgType::U32, false, &detail::ts_in<std::uint32_t>);
}
inline TypedArg<std::optional<std::uint32_t>> opt_u32(std::string key) {
    return detail::typed<std::optional<std::uint32_t>>(std::move(key), ArgType::U32, true,
                                                       &detail::ts_in<std::uint32_t>);
}
inline TypedArg<std::vector<std::string>> text_list(std::string key) {
    return detail::typed<std::vector<std::string>>(std::move(key), ArgType::TextList, false,
                                                   &detail::ts_in<std::vector<std::string>>);
}
inline TypedArg<Json> json(std::string key) {
    return detail::typed<Json>(std::move(key), ArgType::Json, false, &detail::ts_in<Json>);
}
inline TypedArg<AppHandle> app_handle() {
    return detail::typed<AppHandle>("app", ArgType::AppHandle, false, nullptr);
}
inline TypedArg<Channel> channel(std::string key) {
    return detail::typed<Channel>(std::move(key), ArgType::Channel, false, &detail::ts_channel);
}

// A request record read by its field table (app/record.hpp).
template <class T>
TypedArg<T> record(std::string key) {
    static_assert(Record<T>, "arg::record<T>(key) needs a record with a field table (record_fields)");
    TypedArg<T> a = detail::typed<T>(std::move(key), ArgType::Record, false, &detail::ts_in<T>);
    a.spec.reader = [](const Json& value) -> util::Result<std::any> { return std::any(VX_TRY(read_record<T>(value))); };
    return a;
}
// The same, not given when absent or null.
template <class T>
TypedArg<std::optional<T>> opt_record(std::string key) {
    TypedArg<T> a = record<T>(std::move(key));
    a.spec.optional = true;
    return {a.spec};
}

// A request record read by `read(const Json&) -> util::Result<T>`, a reader whose texts a table
// cannot give. Its page type comes from T's table when it has one, else it is `unknown`. An
// optional record that is absent or null is not given.
template <class T, class Reader>
TypedArg<T> record(std::string key, Reader read, bool optional = false) {
    std::string (*ts)(TsTypes&) = nullptr;
    if constexpr (Record<T>) ts = &detail::ts_in<T>;
    TypedArg<T> a = detail::typed<T>(std::move(key), ArgType::Record, optional, ts);
    a.spec.reader = [read](const Json& value) -> util::Result<std::any> {
        return std::any(VX_TRY(read(value)));
    };
    return a;
}
template <class T, class Reader>
TypedArg<std::optional<T>> opt_record(std::string key, Reader read) {
    return {record<T>(std::move(key), read, true).spec};
}
}  // namespace arg

// The values read for one call, in row order. Accessors take the argument's position.
class Args {
public:
    const std::string& text(std::size_t i) const { return std::any_cast<const std::string&>(values_.at(i)); }
    std::optional<std::string> opt_text(std::size_t i) const { return opt<std::string>(i); }
    bool boolean(std::size_t i) const { return std::any_cast<bool>(values_.at(i)); }
    std::optional<bool> opt_boolean(std::size_t i) const { return opt<bool>(i); }
    std::uint32_t u32(std::size_t i) const { return std::any_cast<std::uint32_t>(values_.at(i)); }
    std::optional<std::uint32_t> opt_u32(std::size_t i) const { return opt<std::uint32_t>(i); }
    const std::vector<std::string>& text_list(std::size_t i) const {
        return std::any_cast<const std::vector<std::string>&>(values_.at(i));
    }
    const Json& json(std::size_t i) const { return std::any_cast<const Json&>(values_.at(i)); }
    template <class T>
    const T& record(std::size_t i) const {
        return std::any_cast<const T&>(values_.at(i));
    }
    template <class T>
    std::optional<T> opt_record(std::size_t i) const {
        return opt<T>(i);
    }
    const AppHandle& app() const {
        static const AppHandle handle;
        return handle;
    }
    const Channel& channel(std::size_t i) const { return std::any_cast<const Channel&>(values_.at(i)); }

    // The value of a typed spec (TypedArg<T>) at position `i`; the row's wrapper calls the
    // handler with these, so the types always match what the same spec read.
    template <class T>
    decltype(auto) get(std::size_t i) const {
        if constexpr (std::is_same_v<T, AppHandle>) {
            return app();
        } else if constexpr (rec::is_optional<T>::value) {
            return opt<typename T::value_type>(i);
        } else {
            return std::any_cast<const T&>(values_.at(i));
        }
    }

    // Used by the routing layer.
    void push(std::any v) { values_.push_back(std::move(v)); }
    std::size_t size() const { return values_.size(); }

private:
    template <class T>
    std::optional<T> opt(std::size_t i) const {
        const std::any& v = values_.at(i);
        if (!v.has_value()) return std::nullopt;
        return std::any_cast<const T&>(v);
    }
    std::vector<std::any> values_;
};

// Reads one argument from the payload; the error text names the key, the command and the reason.
util::Result<std::any> read_arg(const ArgSpec& spec, const Json& payload, std::string_view command);

}  // namespace app
