/*
 * Fills the four-field reply record in declaration order and converts it to ordered JSON through
 * the record's field table.
 */
#include "commands/test_reply.hpp"

namespace commands {

app::OrderedJson connection_test_reply(bool success, const std::string& message,
                                       const std::optional<std::string>& response_text,
                                       const std::optional<std::string>& error_detail) {
    return app::to_answer_json(ConnectionTestReply{success, message, response_text, error_detail});
}

}  // namespace commands
