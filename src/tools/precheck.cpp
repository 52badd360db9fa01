// Which folders a tool call would touch that the user has not authorised yet.
#include "file_manager/file_manager.hpp"
#include "tools/helpers.hpp"
#include "tools/tools.hpp"

namespace tools {

namespace {

namespace fs = std::filesystem;

struct Collector {
    ToolPathAccessRequirement answer;
    bool failed = false;

    void check(const fs::path& path) {
        if (failed) return;
        if (path.native().find('\0') != std::string::npos) {
            fail("路径不能包含空字符（U+0000）");
            return;
        }
        file_manager::AccessCheckResult r = file_manager::check_path_access(path);
        switch (r.kind) {
            case file_manager::AccessCheckResult::Allowed: return;
            case file_manager::AccessCheckResult::NeedsAuthorization:
                for (const auto& d : answer.directories)
                    if (file_manager::paths_equal(d, r.grant_dir)) return;
                answer.directories.push_back(r.grant_dir);
                return;
            default: fail(r.message);
        }
    }
    void fail(std::string message) {
        failed = true;
        answer.kind = ToolPathAccessRequirement::Error;
        answer.directories.clear();
        answer.message = std::move(message);
    }
};

std::optional<std::string> string_arg(const app::Json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
    return args[key].get<std::string>();
}

fs::path parent_ancestor(const fs::path& p) {
    fs::path parent = p.parent_path();
    return parent.empty() ? p : helpers::find_existing_ancestor(parent);
}

}  // namespace

ToolPathAccessRequirement detect_tool_path_access_requirement(std::string_view name, std::string_view arguments,
                                                              const std::optional<ToolExecutionContext>& context) {
    app::Json args;
    try {
        args = app::Json::parse(arguments);
    } catch (const std::exception&) {
        return {};
    }
    std::optional<std::string> wd = context ? context->working_directory : std::nullopt;
    Collector c;
    auto resolve = [&](const std::string& text) { return helpers::resolve_path(text, wd); };
    const ToolRow* row = find_tool(name);
    if (row == nullptr) return {};
    for (const PathArgument& argument : row->paths) {
        switch (argument.role) {
            case PathArgument::Target:
                if (auto p = string_arg(args, argument.key)) {
                    // A file the tool refuses whatever is authorised is refused now, before anyone is asked.
                    if (auto refused = helpers::core_file_refusal(name, resolve(*p)))
                        c.fail(*refused);
                    else
                        c.check(resolve(*p));
                }
                break;
            case PathArgument::Parent:
                if (auto p = string_arg(args, argument.key)) c.check(parent_ancestor(resolve(*p)));
                break;
            case PathArgument::WorkingDirectory:
                if (auto dir = helpers::resolve_command_working_directory(args, wd); !dir)
                    c.fail(dir.error());
                else if (*dir)
                    c.check(**dir);
                break;
        }
    }
    if (!c.failed && !c.answer.directories.empty()) c.answer.kind = ToolPathAccessRequirement::NeedsAuthorization;
    return c.answer;
}

}  // namespace tools
