#include "app/envelope.hpp"

#include "app/json_write.hpp"
#include "util/json_string.hpp"
#include "util/text.hpp"

#include <utility>

namespace app {

namespace {

// About the length of `value` written compactly (strings without their escapes), so a large reply
// is written into one buffer of its size instead of one doubled many times over.
std::size_t approximate_dump_size(const OrderedJson& value) {
    switch (value.type()) {
        case OrderedJson::value_t::string:
            return value.get_ref<const std::string&>().size() + 2;
        case OrderedJson::value_t::object: {
            std::size_t n = 2;
            for (auto it = value.begin(); it != value.end(); ++it)
                n += it.key().size() + 4 + approximate_dump_size(it.value());
            return n;
        }
        case OrderedJson::value_t::array: {
            std::size_t n = 2;
            for (const OrderedJson& item : value) n += 1 + approximate_dump_size(item);
            return n;
        }
        default:
            return 24;
    }
}

// Long strings are written in their own buffer rather than copied into the body.
constexpr std::size_t kLentStringMin = 64 * 1024;

// The data member whose string the body is written around, when the data holds a long one
// directly under it (a reply): the longest of them, valid UTF-8, with the length of its literal.
// A member the response names as checked is taken at its word; any other is read once for both.
OrderedJson* long_string_member(OrderedJson& data, const std::optional<ApiResponse::CheckedString>& checked,
                                std::size_t& quoted) {
    if (!data.is_object()) return nullptr;
    OrderedJson* longest = nullptr;
    bool longest_checked = false;
    for (auto it = data.begin(); it != data.end(); ++it) {
        if (!it.value().is_string()) continue;
        const std::size_t size = it.value().get_ref<const std::string&>().size();
        if (size >= kLentStringMin && (!longest || size > longest->get_ref<const std::string&>().size())) {
            longest = &it.value();
            longest_checked = checked && it.key() == checked->key;
        }
    }
    if (!longest) return nullptr;
    const std::string& text = longest->get_ref<const std::string&>();
    // A checked length that no JSON string of this text can have is not taken.
    if (longest_checked && checked->text.size == text.size() &&
        checked->text.quoted_size >= text.size() + 2 && checked->text.quoted_size <= 6 * text.size() + 2) {
        quoted = checked->text.quoted_size;
        return longest;
    }
    const std::optional<std::size_t> size = util::json_string_size_if_utf8(text);
    if (!size) return nullptr;
    quoted = *size;
    return longest;
}

}  // namespace

util::Result<std::string> reply_body(ApiResponse&& response) {
    if (response.plain || response.data_text) return reply_body(std::as_const(response));
    std::size_t quoted = 0;
    OrderedJson* member = long_string_member(response.data, response.checked_string, quoted);
    if (!member) return reply_body(std::as_const(response));
    try {
        // The envelope as reply_body(const&) writes it, in the part before the long string and the
        // part after it; the string is then written between them in its own buffer.
        const std::string error = response.error ? OrderedJson(*response.error).dump() : std::string("null");
        std::string head = response.ok ? "{\"ok\":true,\"data\":{" : "{\"ok\":false,\"data\":{";
        std::string tail;
        std::string* at = &head;
        bool first = true;
        for (auto it = response.data.begin(); it != response.data.end(); ++it) {
            if (!first) *at += ',';
            first = false;
            write_json_string_into(it.key(), *at);
            *at += ':';
            if (&it.value() == member) {
                at = &tail;
            } else {
                write_json_into(it.value(), *at);
            }
        }
        *at += "},\"error\":";
        *at += error;
        *at += '}';
        std::string text = std::move(member->get_ref<std::string&>());
        util::wrap_json_string_in_place(text, head, tail, quoted);
        return text;
    } catch (const std::exception& e) {
        return util::err(std::string("序列化应答失败: ") + e.what());
    }
}

util::Result<std::string> reply_body(const ApiResponse& response) {
    try {
        if (response.plain) return response.data_text ? *response.data_text : response.data.dump();
        const std::string error = response.error ? OrderedJson(*response.error).dump() : std::string("null");
        std::string out;
        if (response.data_text) {
            out.reserve(response.data_text->size() + error.size() + 40);
            out += response.ok ? "{\"ok\":true,\"data\":" : "{\"ok\":false,\"data\":";
            out += *response.data_text;
        } else {
            out.reserve(approximate_dump_size(response.data) + error.size() + 40);
            out += response.ok ? "{\"ok\":true,\"data\":" : "{\"ok\":false,\"data\":";
            write_json_into(response.data, out);
        }
        out += ",\"error\":";
        out += error;
        out += '}';
        return out;
    } catch (const std::exception& e) {
        return util::err(std::string("序列化应答失败: ") + e.what());
    }
}

}  // namespace app
