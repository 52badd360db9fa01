#pragma once
// A value or an error. Fallible operations return this instead of throwing across module
// boundaries; the error has a kind for code to act on and the user-facing text the module owns.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "util/secret_text.hpp"

namespace util {

enum class ErrorKind {
    Failed,     // anything that is not one of the kinds below
    Cancelled,  // stopped by the user or the caller
    TimedOut,   // a time limit passed
    // The proxy settings cannot be applied. Callers pass it on as it is rather than under their
    // own "request failed" context, since the cause is the settings, not the request.
    ProxyConfig,
    // A readable message that lacks a part needed to act on it (the ids to answer it by).
    IncompleteMessage,
    // A file of the data folder turned down by its open rule: reached through a symbolic link, or
    // not a regular file. Callers that hide the system's reason behind their own text keep this one.
    Refused,
};

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::Failed;
};

// Every error text is cleared of secrets as it is made (see secret_text.hpp).
inline Error err(std::string message) {
    return Error{secret_text::hide(std::move(message))};
}
inline Error cancelled(std::string message) {
    return Error{secret_text::hide(std::move(message)), ErrorKind::Cancelled};
}
inline Error timed_out(std::string message) {
    return Error{secret_text::hide(std::move(message)), ErrorKind::TimedOut};
}
inline Error proxy_config(std::string message) {
    return Error{secret_text::hide(std::move(message)), ErrorKind::ProxyConfig};
}
inline Error incomplete_message(std::string message) {
    return Error{secret_text::hide(std::move(message)), ErrorKind::IncompleteMessage};
}
inline Error refused(std::string message) {
    return Error{secret_text::hide(std::move(message)), ErrorKind::Refused};
}
// The error with context put before its text; the kind stays.
inline Error prefixed(std::string_view context, Error e) {
    e.message.insert(0, context);
    return e;
}

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { return std::get<1>(v_).message; }
    ErrorKind kind() const { return std::get<1>(v_).kind; }
    // Moves the error out, for passing it on unchanged: `return r.take_error();`
    Error take_error() { return std::move(std::get<1>(v_)); }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error e) : error_(std::move(e)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_->message; }
    ErrorKind kind() const { return error_->kind; }
    Error take_error() { return std::move(*error_); }

  private:
    std::optional<Error> error_;
};

using Status = Result<void>;

namespace detail {
template <class T>
T take_value(Result<T>&& r) {
    return std::move(r).value();
}
inline void take_value(Result<void>&&) {}
}  // namespace detail

}  // namespace util

// Passes an error on unchanged, else gives the value: `auto endpoint = VX_TRY(resolve(role));`,
// or `VX_TRY(save(record));` for a Status. Only inside a function that returns a Result.
#define VX_TRY(expr)                                                  \
    ({                                                                \
        auto vx_try_result_ = (expr);                                 \
        if (!vx_try_result_.ok()) return vx_try_result_.take_error(); \
        ::util::detail::take_value(std::move(vx_try_result_));        \
    })

// The same with context before the cause, as "what failed: cause", keeping the error's kind:
// `auto text = VX_TRY_PREFIXED("读取配置失败: ", read_file(path));`.
#define VX_TRY_PREFIXED(prefix, expr)                                                           \
    ({                                                                                          \
        auto vx_try_result_ = (expr);                                                           \
        if (!vx_try_result_.ok()) return ::util::prefixed(prefix, vx_try_result_.take_error()); \
        ::util::detail::take_value(std::move(vx_try_result_));                                  \
    })

namespace util {}  // namespace util
