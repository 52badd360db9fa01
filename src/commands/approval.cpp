// The page's answers to questions a turn is waiting on: clarification answers for the turn's own
// questions and for those of pet sub-agents.
#include "app/dispatch.hpp"
#include "engine/engine.hpp"
#include "util/text.hpp"

namespace commands::approval {

namespace {

using Submit = util::Status (*)(std::string_view, std::string_view, std::string);

// Shared path of both reply commands, which differ only in the submit function they pass. The
// inputs are checked in order and the first blank one decides the error text, so with both ids
// blank the page hears only about request_id. submit runs only when all three hold more than
// whitespace.
app::ApiResponse respond(const std::string& request_id, const std::string& call_id,
                         const std::string& response, Submit submit) {
    std::string_view rid = util::trim(request_id);
    if (rid.empty()) return app::ApiResponse::error_text("request_id 不能为空");
    std::string_view cid = util::trim(call_id);
    if (cid.empty()) return app::ApiResponse::error_text("call_id 不能为空");
    std::string_view text = util::trim(response);
    if (text.empty()) return app::ApiResponse::error_text("回复内容不能为空");
    // The ids go on as trimmed views into the caller's strings, which live until this call
    // returns. The reply text is copied because submit takes a std::string of its own.
    return app::ApiResponse::from(submit(rid, cid, std::string(text)));
}

}  // namespace

app::ApiResponse respond_to_clarification(const std::string& request_id, const std::string& call_id,
                                          const std::string& response) {
    return respond(request_id, call_id, response, engine::answer_clarification);
}

app::ApiResponse respond_to_pet_clarification(const std::string& request_id, const std::string& call_id,
                                              const std::string& response) {
    return respond(request_id, call_id, response, engine::answer_pet_clarification);
}

}  // namespace commands::approval

namespace commands {

void register_clarification_commands(app::CommandTable& table) {
    using app::arg::text;
    // The position in this list is the index the lambda reads: requestId is 0, callId 1 and
    // response 2. All three are text, so a changed order would still compile and hand over the
    // wrong values.
    table.add_sync("respond_to_clarification", {text("requestId"), text("callId"), text("response")},
                   [](const app::Args& a) {
                       return approval::respond_to_clarification(a.text(0), a.text(1), a.text(2));
                   });
    table.add_sync("respond_to_pet_clarification", {text("requestId"), text("callId"), text("response")},
                   [](const app::Args& a) {
                       return approval::respond_to_pet_clarification(a.text(0), a.text(1), a.text(2));
                   });
}

}  // namespace commands
