/*
 * Opens and stops a streamed turn. Opening settles the request id before validation, so the log
 * lines of a refused input carry it too, and returns either the start or the envelope to answer
 * with. Stopping trims the id the same way, so surrounding blanks do not keep it from matching.
 */
#include "engine/turn_entry.hpp"

#include "engine/stream_cancellation.hpp"
#include "engine/tool_approval.hpp"
#include "logging/logging.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace engine {

namespace {
constexpr std::string_view kEntryLogTarget = "vexalo_work_lib::commands::chat_stream";
}

std::variant<StreamTurnStart, app::ApiResponse> begin_chat_stream_turn(
    const ChatAssistantRequest& request) {
    std::string request_id;
    if (request.request_id) request_id = util::trim_copy(*request.request_id);
    // A missing id and one made only of blanks both arrive here empty.
    if (request_id.empty()) request_id = util::uuid_v4();
    // Logs the size of the message, not its text.
    logging::info(kEntryLogTarget, "开始处理聊天流请求",
                  {{"request_id", request_id},
                   {"mode", request.mode},
                   {"role", request.role.value_or("")},
                   {"session_id", request.session_id.value_or("")},
                   {"content_len", request.content.size()}});
    auto validated = validate_chat_input(request);
    if (!validated.ok()) {
        logging::warn(kEntryLogTarget, "聊天输入验证失败", {{"request_id", request_id}});
        return app::ApiResponse::error_text(validated.error());
    }
    return StreamTurnStart{std::move(request_id), std::move(validated).value()};
}

app::ApiResponse cancel_chat_assistant_stream(const std::string& request_id) {
    std::string id = util::trim_copy(request_id);
    if (id.empty()) return app::ApiResponse::error_text("request_id 不能为空");
    clear_runtime_command_approval(id);
    cancel_stream_request(id);
    return app::ApiResponse::success();
}

}  // namespace engine
