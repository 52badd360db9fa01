/*
 * Lets the agent list, read, write, edit, move, copy and delete files through functions that take
 * JSON arguments and answer with a ToolResult. Relative paths are resolved against the working
 * directory in the context. exec_update_file turns its JSON into UpdateFileEditInput values and
 * hands them to apply_update_file_edits, which works on strings alone and touches no file.
 */
#pragma once
// The file-system tools of the agent and the edit engine of update_file.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/json.hpp"
#include "tools/tools.hpp"
#include "util/result.hpp"

namespace tools::fs_tools {

ToolResult exec_list_directory(const app::Json& args, const ToolExecutionContext& context);
ToolResult exec_read_file(const app::Json& args, const ToolExecutionContext& context);
ToolResult exec_get_file_info(const app::Json& args, const ToolExecutionContext& context);
ToolResult exec_write_file(const app::Json& args, const ToolExecutionContext& context);
ToolResult exec_update_file(const app::Json& args, const ToolExecutionContext& context);
ToolResult exec_update_file_by_range(const app::Json& args, const ToolExecutionContext& context);
ToolResult exec_create_directory(const app::Json& args, const ToolExecutionContext& context);
ToolResult exec_delete_entry(const app::Json& args, const ToolExecutionContext& context);
ToolResult exec_move_entry(const app::Json& args, const ToolExecutionContext& context);
ToolResult exec_copy_entry(const app::Json& args, const ToolExecutionContext& context);

struct UpdateFileEditInput {
    std::string old_text;
    std::string new_text;
    // While this is false, old_text must match exactly one place.
    bool replace_all = false;
};

// All or nothing; each edit sees the text the edits before it left.
util::Result<std::pair<std::string, std::vector<std::uint64_t>>> apply_update_file_edits(
    const std::string& old_text, const std::vector<UpdateFileEditInput>& edits);

// A missing or null `key` gives an empty list, not an error.
util::Result<std::vector<std::string>> get_mac_modifiers(const app::Json& args, std::string_view key);

}  // namespace tools::fs_tools
