// The page's answers to tool calls waiting for approval. Failures are answered inside the envelope
// (ok false with the text), like every other command.
#include "app/dispatch.hpp"
#include "commands/register.hpp"
#include "engine/engine.hpp"
#include "util/text.hpp"

namespace commands {

namespace {

struct TrimmedIds {
    std::string request_id;
    std::string call_id;
};

// Both ids are trimmed before the empty check, so one made up of blanks is refused as well. The
// request id is checked first and is the one reported when both are empty. Callers must use the
// returned copies, not their raw arguments.
util::Result<TrimmedIds> read_ids(const std::string& request_id, const std::string& call_id) {
    TrimmedIds ids{util::trim_copy(request_id), util::trim_copy(call_id)};
    if (ids.request_id.empty()) return util::err("request_id 不能为空");
    if (ids.call_id.empty()) return util::err("call_id 不能为空");
    return ids;
}

// The ids and the scope are all checked before the engine is told anything, so bad input leaves
// the waiting call unanswered.
util::Status approve_tool_call(const std::string& request_id, const std::string& call_id,
                               const std::optional<std::string>& scope_input) {
    auto ids = VX_TRY(read_ids(request_id, call_id));
    auto scope = VX_TRY(engine::tool_approval_scope_from_input(scope_input));
    return engine::answer_approval(ids.request_id, ids.call_id, engine::ApprovalDecision::Approve, scope);
}

// A rejection carries no scope, so the engine's default for that argument applies.
util::Status reject_tool_call(const std::string& request_id, const std::string& call_id) {
    auto ids = VX_TRY(read_ids(request_id, call_id));
    return engine::answer_approval(ids.request_id, ids.call_id, engine::ApprovalDecision::Reject);
}

}  // namespace

void register_tool_approval_commands(app::CommandTable& table) {
    using app::args;
    using namespace app::arg;
    // The keys are camelCase as the page sends them, and their order must follow the handler's
    // parameters.
    table.add_sync("approve_tool_call", args(text("requestId"), text("callId"), opt_text("scope")),
                   approve_tool_call);
    table.add_sync("reject_tool_call", args(text("requestId"), text("callId")), reject_tool_call);
}

}  // namespace commands
