// Which folders a tool call would touch that the user has not authorised yet.
#include <sys/stat.h>

#include "file_manager/file_manager.hpp"
#include "tools/paths.hpp"
#include "tools/tools.hpp"

namespace tools {

namespace {

namespace fs = std::filesystem;

// Works out, before a tool call runs, which folders the user must authorise first and which paths
// can be approved for this call alone. The arguments are parsed, the tool's row tells which of
// them are paths and in what role, and each resolved path goes through one shared Collector, which
// puts it to the file manager's policy. A failure is final: it empties the lists, and later checks
// add nothing. Only at the end, when nothing failed and a list has an entry, does the answer
// become NeedsAuthorization.
bool is_existing_directory(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Equality is the file manager's, not that of the path text, so arguments it holds to be the same
// folder give one entry.
bool contains(const std::vector<fs::path>& list, const fs::path& p) {
    for (const auto& x : list)
        if (file_manager::paths_equal(x, p)) return true;
    return false;
}

struct Collector {
    ToolPathAccessRequirement answer;
    bool failed = false;

    // `own_folder`: the folder of the entry the call names, when the path checked is not the entry
    // itself (the nearest existing folder above a destination); by default the path's own folder.
    void check(const fs::path& path, const std::optional<fs::path>& own_folder = std::nullopt) {
        if (failed) return;
        // A path handed on as a C string ends at its first NUL, so "/a\0b" would be looked up as
        // "/a", another path than the one named.
        if (path.native().find('\0') != std::string::npos) {
            fail("路径不能包含空字符（U+0000）");
            return;
        }
        file_manager::AccessCheckResult r = file_manager::check_path_access(path);
        switch (r.kind) {
            case file_manager::AccessCheckResult::Allowed: return;
            case file_manager::AccessCheckResult::NeedsAuthorization: {
                // A grant this wide would let every later call pass unseen: the approval allows
                // this call's own path only.
                if (file_manager::grant_too_wide(r.grant_dir)) {
                    if (!contains(answer.once_paths, r.path)) answer.once_paths.push_back(r.path);
                    return;
                }
                if (contains(answer.directories, r.grant_dir)) return;
                answer.directories.push_back(r.grant_dir);
                // The wider list holds the grants that reach beyond the call's own folder. For an
                // existing file /p/a/b.txt that folder is /p/a: a grant of /p goes into both
                // lists, a grant of /p/a only into `directories`.
                const fs::path folder = own_folder                      ? *own_folder
                                        : is_existing_directory(r.path) ? r.path
                                                                        : r.path.parent_path();
                if (!file_manager::paths_equal(folder, r.grant_dir))
                    answer.wider_directories.push_back(r.grant_dir);
                return;
            }
            // Every answer other than the two above counts as a refusal.
            default: fail(r.message);
        }
    }
    void fail(std::string message) {
        failed = true;
        answer.kind = ToolPathAccessRequirement::Error;
        answer.directories.clear();
        answer.wider_directories.clear();
        answer.once_paths.clear();
        answer.message = std::move(message);
    }
};

std::optional<std::string> string_arg(const app::Json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
    return args[key].get<std::string>();
}

// What the call names may not exist yet, so the policy is asked about a folder that does. A path
// without a parent is checked as it stands.
fs::path parent_ancestor(const fs::path& p) {
    fs::path parent = p.parent_path();
    return parent.empty() ? p : tools::find_existing_ancestor(parent);
}

}  // namespace

ToolPathAccessRequirement detect_tool_path_access_requirement(std::string_view name, std::string_view arguments,
                                                              const std::optional<ToolExecutionContext>& context) {
    app::Json args;
    try {
        args = app::Json::parse(arguments);
    } catch (const std::exception&) {
        // Nothing is asked for unreadable arguments; execute_tool parses the same text and reports
        // the error.
        return {};
    }
    std::optional<std::string> wd = context ? context->working_directory : std::nullopt;
    Collector c;
    auto resolve = [&](const std::string& text) { return tools::resolve_path(text, wd); };
    const ToolRow* row = find_tool(name);
    if (row == nullptr) return {};
    for (const PathArgument& argument : row->paths) {
        switch (argument.role) {
            case PathArgument::Target:
                if (auto p = string_arg(args, argument.key)) {
                    // A file the tool refuses whatever is authorised is refused now, before anyone is asked.
                    if (auto refused = tools::core_file_refusal(name, resolve(*p)))
                        c.fail(*refused);
                    else
                        c.check(resolve(*p));
                }
                break;
            case PathArgument::Parent:
                if (auto p = string_arg(args, argument.key)) {
                    const fs::path entry = resolve(*p);
                    std::optional<fs::path> folder;
                    // If the parent cannot be canonicalised, `folder` stays empty and check falls
                    // back on the ancestor's own folder.
                    if (!entry.parent_path().empty())
                        if (auto f = file_manager::canonicalize_for_comparison(entry.parent_path()))
                            folder = *f;
                    c.check(parent_ancestor(entry), folder);
                }
                break;
            case PathArgument::WorkingDirectory:
                // `!dir` means the folder could not be worked out; a good result holding no folder
                // asks for nothing.
                if (auto dir = tools::resolve_command_working_directory(args, wd); !dir)
                    c.fail(dir.error());
                else if (*dir)
                    c.check(**dir);
                break;
        }
    }
    if (!c.failed && (!c.answer.directories.empty() || !c.answer.once_paths.empty()))
        c.answer.kind = ToolPathAccessRequirement::NeedsAuthorization;
    return c.answer;
}

}  // namespace tools
