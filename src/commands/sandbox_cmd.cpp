// The sandbox's commands: the page's answer to a Python run it was asked to make (pyodide runs in
// the page; the waiting tool call takes the result).
#include "app/dispatch.hpp"
#include "commands/register.hpp"
#include "sandbox/sandbox.hpp"
#include "util/text.hpp"

namespace commands {

namespace {

util::Status sandbox_python_result(const std::string& exec, const sandbox::SandboxResult& result) {
    std::string exec_id = util::trim_copy(exec);
    if (exec_id.empty()) return util::err("exec_id 不能为空");
    return sandbox::submit_python_result(exec_id, result);
}

}  // namespace

void register_sandbox_commands(app::CommandTable& table) {
    using app::args;
    using namespace app::arg;
    table.add_sync("sandbox_python_result",
                   args(text("execId"), record<sandbox::SandboxResult>("result", sandbox::read_sandbox_result)),
                   sandbox_python_result);
}

}  // namespace commands
