#pragma once
// The outcome of one tool call as the model sees it.
#include <optional>
#include <string>

namespace tools {

struct ToolResult {
    std::string output;
    std::optional<std::string> error;
    bool success = false;
};

}  // namespace tools
