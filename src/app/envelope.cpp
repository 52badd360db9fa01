#include "app/envelope.hpp"

#include "util/json_string.hpp"
#include "util/text.hpp"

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

}  // namespace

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
