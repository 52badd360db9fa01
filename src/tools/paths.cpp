// Path texts of the tools' arguments to paths, the policy's answer as a message for the model, and
// the protected core files.
#include "tools/paths.hpp"
#include "home/home.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "character/character.hpp"
#include "file_manager/file_manager.hpp"
#include "tools/arguments.hpp"
#include "tools/tools.hpp"
#include "util/text.hpp"

namespace tools {

namespace {

// Turns the path texts in tool arguments into paths and answers whether a tool may use them.
// resolve_path expands the home folder and joins relative texts to a working directory;
// check_path_authorized words file_manager's decision as a message, and core_file_refusal combines
// a tool's row with the test for core files. resolve_command_working_directory builds on
// resolve_path to choose a command's folder. The functions keep no state, but the home folder is
// read from HOME at each use, and an unset or empty HOME counts as unknown.
std::optional<fs::path> user_home() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return fs::path(home);
}

// An uncanonicalisable path is compared as given, so the core-file test always gets an answer.
fs::path comparison_or_self(const fs::path& p) {
    auto c = canonicalize_for_comparison(p);
    return c ? *c : p;
}

// Returns what remains of path after base, by whole components: /r/x/y below /r gives {"x", "y"}.
// Equal and unrelated paths both give an empty list.
std::vector<std::string> components_below(const fs::path& base, const fs::path& path) {
    std::vector<std::string> b, p;
    for (const auto& c : base) if (c != "/" && !c.empty()) b.push_back(c.native());
    for (const auto& c : path) if (c != "/" && !c.empty()) p.push_back(c.native());
    if (p.size() < b.size()) return {};
    for (std::size_t i = 0; i < b.size(); ++i)
        if (b[i] != p[i]) return {};
    return {p.begin() + static_cast<std::ptrdiff_t>(b.size()), p.end()};
}

}  // namespace

fs::path resolve_path(std::string_view raw, const std::optional<std::string>& working_directory) {
    std::string text = util::trim_copy(raw);
    if (text == "~") {
        if (auto home = user_home()) return *home;
    } else if (text.starts_with("~/")) {
        // Plain text is appended, since operator/ would discard the home folder if the rest began
        // with "/".
        if (auto home = user_home()) return fs::path(home->native() + "/" + text.substr(2));
    }
    fs::path p(text);
    if (p.is_absolute() || !working_directory) return p;
    return fs::path(*working_directory) / p;
}

util::Status check_path_authorized(const fs::path& path) {
    file_manager::AccessCheckResult r = file_manager::check_path_access(path);
    switch (r.kind) {
        case file_manager::AccessCheckResult::Allowed: return {};
        case file_manager::AccessCheckResult::NeedsAuthorization:
            return util::err("未授权：" + file_manager::path_to_string(r.path) +
                             " 不在默认授权目录内，请在执行时手动确认，或前往 设置 > 文件权限");
        default: return util::err(r.message);
    }
}

fs::path find_existing_ancestor(const fs::path& path) { return file_manager::find_existing_ancestor(path); }

util::Result<fs::path> canonicalize_for_comparison(const fs::path& path) {
    return file_manager::canonicalize_for_comparison(path);
}

bool is_prompt_injected_core_file(const fs::path& path) {
    fs::path p = comparison_or_self(path);
    fs::path work = home::get_vexalo_dir();
    for (const fs::path& core : {work / "memory" / "memory.md", work / "memory" / "entries.json", work / "soul.md"})
        if (file_manager::paths_equal(p, comparison_or_self(core))) return true;
    fs::path characters = comparison_or_self(character::characters_root());
    std::vector<std::string> rest = components_below(characters, p);
    // Two components are needed: the character's folder, then the protected name. Anything deeper
    // under "memory" matches as well.
    return rest.size() >= 2 && (rest[1] == "memory" || rest[1] == "soul.md");
}

std::optional<std::string> core_file_refusal(std::string_view tool, const fs::path& path) {
    const ToolRow* row = find_tool(tool);
    // A tool without a refusal text is let through before the path is looked at.
    if (row == nullptr || row->core_file_refusal == nullptr) return std::nullopt;
    if (!is_prompt_injected_core_file(path)) return std::nullopt;
    return std::string(row->core_file_refusal);
}

util::Result<std::optional<fs::path>> resolve_command_working_directory(const app::Json& args,
                                                                        const std::optional<std::string>& session_dir) {
    auto arg = VX_TRY(optional_text_arg(args, "working_directory"));
    // An explicit folder has to exist, or the call fails; the session folder below is merely
    // skipped when unusable. stat follows links, so a link to a folder is accepted.
    if (arg && !util::is_blank(*arg)) {
        fs::path p = resolve_path(util::trim(*arg), session_dir);
        struct stat st;
        if (::stat(p.c_str(), &st) != 0) return util::err("working_directory 不存在: " + file_manager::path_to_string(p));
        if (!S_ISDIR(st.st_mode)) return util::err("working_directory 不是目录: " + file_manager::path_to_string(p));
        return std::optional<fs::path>(p);
    }
    if (session_dir) {
        struct stat st;
        if (::stat(session_dir->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::optional<fs::path>(fs::path(*session_dir));
    }
    if (auto home = user_home()) return std::optional<fs::path>(*home);
    // An empty optional is a success: no folder is known, and the caller decides what that means.
    return std::optional<fs::path>();
}

}  // namespace tools
