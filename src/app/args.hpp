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
};

namespace arg {
inline ArgSpec text(std::string key) { return {std::move(key), ArgType::Text, false, {}, nullptr}; }
inline ArgSpec opt_text(std::string key) { return {std::move(key), ArgType::Text, true, {}, nullptr}; }
inline ArgSpec boolean(std::string key) { return {std::move(key), ArgType::Bool, false, {}, nullptr}; }
inline ArgSpec opt_boolean(std::string key) { return {std::move(key), ArgType::Bool, true, {}, nullptr}; }
inline ArgSpec u32(std::string key) { return {std::move(key), ArgType::U32, false, {}, nullptr}; }
inline ArgSpec opt_u32(std::string key) { return {std::move(key), ArgType::U32, true, {}, nullptr}; }
inline ArgSpec text_list(std::string key) { return {std::move(key), ArgType::TextList, false, {}, nullptr}; }
inline ArgSpec json(std::string key) { return {std::move(key), ArgType::Json, false, {}, nullptr}; }
inline ArgSpec app_handle() { return {"app", ArgType::AppHandle, false, {}, nullptr}; }
inline ArgSpec channel(std::string key) { return {std::move(key), ArgType::Channel, false, {}, nullptr}; }

// A request record read by `read(const Json&) -> util::Result<T>`. An optional record that is
// absent or null is not given.
template <class T, class Reader>
ArgSpec record(std::string key, Reader read, bool optional = false) {
    ArgSpec spec{std::move(key), ArgType::Record, optional, nullptr, nullptr};
    spec.reader = [read](const Json& value) -> util::Result<std::any> {
        return std::any(VX_TRY(read(value)));
    };
    return spec;
}
template <class T, class Reader>
ArgSpec opt_record(std::string key, Reader read) {
    return record<T>(std::move(key), read, true);
}
}  // namespace arg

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
