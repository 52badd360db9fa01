#pragma once
// The `execute_code` tool as the conversation engine runs it: the arguments of the model's call,
// the configured time limit, and the sandbox run turned into the tool's answer.
#include <string>

#include "app/args.hpp"
#include "tools/tools.hpp"

namespace engine {

// Runs the call's JavaScript in the embedded engine or hands its Python to the page. Blocks until
// the run has ended; the output of every run is the SandboxResult's JSON.
tools::ToolResult exec_sandbox_code(const app::AppHandle& app, const std::string& arguments);

}  // namespace engine
