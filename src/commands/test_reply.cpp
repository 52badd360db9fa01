#include "commands/test_reply.hpp"

namespace commands {

app::OrderedJson connection_test_reply(bool success, const std::string& message,
                                       const std::optional<std::string>& response_text,
                                       const std::optional<std::string>& error_detail) {
    using app::OrderedJson;
    OrderedJson j = OrderedJson::object();
    j["success"] = success;
    j["message"] = message;
    j["response_text"] = response_text ? OrderedJson(*response_text) : OrderedJson(nullptr);
    j["error_detail"] = error_detail ? OrderedJson(*error_detail) : OrderedJson(nullptr);
    return j;
}

}  // namespace commands
