// The page's answers to tool calls waiting for approval. Failures are answered inside the envelope
// (ok false with the text), like every other command.
#include "app/dispatch.hpp"
#include "commands/register.hpp"
#include "engine/engine.hpp"
#include "sandbox/sandbox.hpp"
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
    auto scope = engine::tool_approval_scope_from_input(args.opt_text(2));
    if (!scope) return app::ApiResponse::error_text(scope.error());
    return app::ApiResponse::from(
        engine::answer_approval(ids->request_id, ids->call_id, engine::ApprovalDecision::Approve, *scope));
}

app::ApiResponse reject_tool_call(const app::Args& args) {
    auto ids = read_ids(args.text(0), args.text(1));
    if (!ids) return app::ApiResponse::error_text(ids.error());
    return app::ApiResponse::from(
        engine::answer_approval(ids->request_id, ids->call_id, engine::ApprovalDecision::Reject));
}

app::ApiResponse sandbox_python_result(const app::Args& args) {
    std::string exec_id = util::trim_copy(args.text(0));
    if (exec_id.empty()) return app::ApiResponse::error_text("exec_id 不能为空");
    return app::ApiResponse::from(
        sandbox::submit_python_result(exec_id, args.record<sandbox::SandboxResult>(1)));
}

}  // namespace

void register_tool_approval_commands(app::CommandTable& table) {
    table.add_sync("approve_tool_call",
                   {app::arg::text("requestId"), app::arg::text("callId"), app::arg::opt_text("scope")},
                   approve_tool_call);
    table.add_sync("reject_tool_call", {app::arg::text("requestId"), app::arg::text("callId")},
                   reject_tool_call);
    table.add_sync("sandbox_python_result",
                   {app::arg::text("execId"),
                    app::arg::record<sandbox::SandboxResult>("result", sandbox::read_sandbox_result)},
                   sandbox_python_result);
}

}  // namespace commands
