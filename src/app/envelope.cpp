#include "app/envelope.hpp"

namespace app {

util::Result<std::string> reply_body(const ApiResponse& response) {
    try {
        if (response.plain) return response.data.dump();
        std::string out;
        out.reserve(64);
        out += response.ok ? "{\"ok\":true,\"data\":" : "{\"ok\":false,\"data\":";
        out += response.data.dump();
        out += ",\"error\":";
        out += response.error ? OrderedJson(*response.error).dump() : std::string("null");
        out += '}';
        return out;
    } catch (const std::exception& e) {
        return util::err(std::string("序列化应答失败: ") + e.what());
    }
}

}  // namespace app
