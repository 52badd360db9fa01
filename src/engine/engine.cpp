// The engine's interface: the sinks, the outcome's envelope, and the entry points that hand a
// request to the turn, the single answer and the registries of stops and answers.
#include "engine/engine.hpp"

#include "clarification/clarification.hpp"
#include "engine/stream_cancellation.hpp"
#include "util/text.hpp"

namespace engine {

TurnOutcome chat_once(const ChatAssistantRequest& request) {
    return chat_assistant(request);
}

util::Status cancel_turn(std::string_view request_id) {
    std::string id = util::trim_copy(request_id);
    if (id.empty()) return util::err("request_id 不能为空");
    clear_runtime_command_approval(id);
    cancel_stream_request(id);
    return {};
}

util::Status answer_approval(std::string_view request_id, std::string_view call_id, ApprovalDecision decision,
                             ToolApprovalScope scope) {
    return set_tool_approval(std::string(request_id), std::string(call_id), decision, scope);
}

util::Status answer_clarification(std::string_view request_id, std::string_view call_id, std::string answer) {
    return clarification::submit_clarification_response(request_id, call_id, std::move(answer));
}

util::Status answer_pet_clarification(std::string_view request_id, std::string_view call_id,
                                      std::string answer) {
    return clarification::submit_pet_clarification_response(request_id, call_id, std::move(answer));
}

}  // namespace engine
