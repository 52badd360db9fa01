#include "app/envelope.hpp"

namespace app {

namespace {

// Writes `value` compactly at the end of `out`, as `value.dump()` would, without a string between.
void dump_into(const OrderedJson& value, std::string& out) {
    nlohmann::detail::serializer<OrderedJson> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                                     nlohmann::detail::error_handler_t::strict);
    writer.dump(value, false, false, 0);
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
            out.reserve(64);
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
