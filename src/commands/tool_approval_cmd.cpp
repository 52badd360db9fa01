// The page's answers to tool calls waiting for approval. Failures are answered inside the envelope
// (ok false with the text), like every other command.
#include "app/dispatch.hpp"
#include "commands/register.hpp"
#include "commands/tool_approval.hpp"
#include "util/text.hpp"

namespace commands {

namespace {

struct TrimmedIds {
    std::string request_id;
    std::string call_id;
};

util::Result<TrimmedIds> read_ids(const std::string& request_id, const std::string& call_id) {
    TrimmedIds ids{util::trim_copy(request_id), util::trim_copy(call_id)};
    if (ids.request_id.empty()) return util::err("request_id 不能为空");
    if (ids.call_id.empty()) return util::err("call_id 不能为空");
    return ids;
}

app::ApiResponse approve_tool_call(const app::Args& args) {
    auto ids = read_ids(args.text(0), args.text(1));
    if (!ids) return app::ApiResponse::error_text(ids.error());
    auto scope = tool_approval_scope_from_input(args.opt_text(2));
    if (!scope) return app::ApiResponse::error_text(scope.error());
    return app::ApiResponse::from(set_tool_approval(ids->request_id, ids->call_id, true, *scope));
}

app::ApiResponse reject_tool_call(const app::Args& args) {
    auto ids = read_ids(args.text(0), args.text(1));
    if (!ids) return app::ApiResponse::error_text(ids.error());
    return app::ApiResponse::from(
        set_tool_approval(ids->request_id, ids->call_id, false, ToolApprovalScope::Once));
}

}  // namespace

void register_tool_approval_commands(app::CommandTable& table) {
    table.add_sync("approve_tool_call",
                   {app::arg::text("requestId"), app::arg::text("callId"), app::arg::opt_text("scope")},
                   approve_tool_call);
    table.add_sync("reject_tool_call", {app::arg::text("requestId"), app::arg::text("callId")},
                   reject_tool_call);
}

}  // namespace commands
