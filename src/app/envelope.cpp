#include "app/envelope.hpp"

namespace app {

namespace {

// Writes `value` compactly at the end of `out`, as `value.dump()` would, without a string between.
void dump_into(const OrderedJson& value, std::string& out) {
    nlohmann::detail::serializer<OrderedJson> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                                     nlohmann::detail::error_handler_t::strict);
    writer.dump(value, false, false, 0);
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
