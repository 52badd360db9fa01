#include "app/envelope.hpp"

#include "util/json_string.hpp"
#include "util/text.hpp"

#include <utility>

namespace app {

namespace {

// The library's writer for one value; it throws on text that is not UTF-8.
void library_dump_into(const OrderedJson& value, std::string& out) {
    nlohmann::detail::serializer<OrderedJson> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                                     nlohmann::detail::error_handler_t::strict);
    writer.dump(value, false, false, 0);
}

void dump_string_into(const std::string& text, std::string& out) {
    if (util::is_valid_utf8(text)) {
        util::append_json_string(out, text);
    } else {
        library_dump_into(OrderedJson(text), out);
    }
}

// Writes `value` compactly at the end of `out`, as `value.dump()` would, without a string between.
// Strings, a long reply above all, are written by the hand-made escaper, which is several times
// faster than the library's byte-by-byte one and writes the same bytes.
void dump_into(const OrderedJson& value, std::string& out) {
    switch (value.type()) {
        case OrderedJson::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                dump_string_into(it.key(), out);
                out += ':';
                dump_into(it.value(), out);
            }
            out += '}';
            return;
        }
        case OrderedJson::value_t::array: {
            out += '[';
            bool first = true;
            for (const OrderedJson& item : value) {
                if (!first) out += ',';
                first = false;
                dump_into(item, out);
            }
            out += ']';
            return;
        }
        case OrderedJson::value_t::string:
            dump_string_into(value.get_ref<const std::string&>(), out);
            return;
        default:
            library_dump_into(value, out);
    }
}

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
// directly under it (a reply): the longest of them, valid UTF-8.
OrderedJson* long_string_member(OrderedJson& data) {
    if (!data.is_object()) return nullptr;
    OrderedJson* longest = nullptr;
    for (auto it = data.begin(); it != data.end(); ++it) {
        if (!it.value().is_string()) continue;
        const std::size_t size = it.value().get_ref<const std::string&>().size();
        if (size >= kLentStringMin && (!longest || size > longest->get_ref<const std::string&>().size()))
            longest = &it.value();
    }
    if (longest && !util::is_valid_utf8(longest->get_ref<const std::string&>())) return nullptr;
    return longest;
}

}  // namespace

util::Result<std::string> reply_body(ApiResponse&& response) {
    if (response.plain || response.data_text) return reply_body(std::as_const(response));
    OrderedJson* member = long_string_member(response.data);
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
            dump_string_into(it.key(), *at);
            *at += ':';
            if (&it.value() == member) {
                at = &tail;
            } else {
                dump_into(it.value(), *at);
            }
        }
        *at += "},\"error\":";
        *at += error;
        *at += '}';
        std::string text = std::move(member->get_ref<std::string&>());
        util::wrap_json_string_in_place(text, head, tail);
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
            dump_into(response.data, out);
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
