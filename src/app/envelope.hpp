#pragma once
// The result envelope every command answers with: {"ok":…,"data":…,"error":…}, keys in that order.
#include <memory>
#include <optional>
#include <string>

#include "app/json.hpp"
#include "util/json_string.hpp"
#include "util/result.hpp"

namespace app {

struct ApiResponse {
    bool ok = true;
    OrderedJson data;  // null when absent
    std::optional<std::string> error;
    // The few commands that answer with their value alone, without the envelope.
    bool plain = false;
    // The data already written as compact JSON text, for a reply kept between calls; when set it is
    // written as it is in place of `data`.
    std::shared_ptr<const std::string> data_text{};
    // A string member of the data that the code which made it found to be valid UTF-8: its key and
    // what that reading found (util::check_json_text), so that a used-up response writes the body
    // around it without reading it first. Set only by code that checked that very text; a member
    // whose size is not the checked one is read again.
    struct CheckedString {
        std::string key;
        util::CheckedText text;
    };
    std::optional<CheckedString> checked_string{};

    static ApiResponse success(OrderedJson data = nullptr) { return {true, std::move(data), std::nullopt}; }
    // Success with data written beforehand; `text` must be what `data.dump()` would write.
    static ApiResponse success_text(std::shared_ptr<const std::string> text) {
        return {true, nullptr, std::nullopt, false, std::move(text)};
    }
    static ApiResponse plain_value(OrderedJson value) { return {true, std::move(value), std::nullopt, true}; }
    static ApiResponse error_text(std::string message) { return {false, nullptr, std::move(message)}; }
    static ApiResponse error_with_data(std::string message, OrderedJson data) {
        return {false, std::move(data), std::move(message)};
    }

    // Wraps an operation's outcome: value → ok with the value as data; error → ok false with the
    // error text, optionally behind a prefix such as "安装插件失败: ".
    template <class T>
    static ApiResponse from(const util::Result<T>& r, const std::string& prefix = {}) {
        if (!r.ok()) return error_text(prefix + r.error());
        if constexpr (std::is_same_v<T, void>) {
            return success();
        } else {
            return success(OrderedJson(r.value()));
        }
    }
    static ApiResponse from(const util::Status& r, const std::string& prefix = {}) {
        if (!r.ok()) return error_text(prefix + r.error());
        return success();
    }
};

// The compact reply body. Fails only when the data cannot be written (e.g. text that is not UTF-8).
util::Result<std::string> reply_body(const ApiResponse& response);
// The same body from a response that is used up: a long string of the data (a reply) becomes the
// body in its own buffer, so the answer is never held twice.
util::Result<std::string> reply_body(ApiResponse&& response);

}  // namespace app
