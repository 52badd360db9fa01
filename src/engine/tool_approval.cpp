#include "engine/tool_approval.hpp"

#include <cstdlib>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "app/json.hpp"
#include "file_manager/file_manager.hpp"
#include "network/local_address.hpp"
#include "shell_rules/shell_rules.hpp"
#include "tools/confinement.hpp"
#include "tools/paths.hpp"
#include "tools/tools.hpp"
#include "util/excerpt.hpp"
#include "util/text.hpp"
#include "web_tools/web_tools.hpp"

namespace engine {

namespace {

struct ToolApprovalKey {
    std::string request_id;
    std::string call_id;
    bool operator==(const ToolApprovalKey&) const = default;
};

struct KeyHash {
    std::size_t operator()(const ToolApprovalKey& k) const {
        std::size_t h = std::hash<std::string>{}(k.request_id);
        return h ^ (std::hash<std::string>{}(k.call_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

struct PendingToolApproval {
    std::string tool_name;
    std::optional<std::string> command;
    std::filesystem::path command_folder;
    std::vector<std::filesystem::path> grant_dirs;
    std::function<void()> on_answer;
};

// What "the same command" means for a run-scoped approval: the same text in the same folder, so
// `rm -rf ./*` approved in a scratch folder does not run unasked in a project's root.
std::string same_command_key(const std::string& command, const std::filesystem::path& folder) {
    return folder.native() + '\0' + command;
}

struct RuntimeCommandApproval {
    std::unordered_set<std::string> approved_commands;  // same_command_key
    bool allow_all_commands = false;
};

struct ToolApprovalState {
    // Guards pending, decisions and runtime_command_approvals.
    std::mutex mutex;
    std::unordered_map<ToolApprovalKey, PendingToolApproval, KeyHash> pending;
    std::unordered_map<ToolApprovalKey, bool, KeyHash> decisions;
    std::unordered_map<std::string, RuntimeCommandApproval> runtime_command_approvals;
};

ToolApprovalState& state() {
    static ToolApprovalState s;
    return s;
}

constexpr std::size_t kMaxApprovalRuleChars = 512;

constexpr std::string_view kProtectedReason = "命令涉及受保护的设置或密钥文件";
constexpr std::string_view kLocalFetchReason = "访问本机或内网地址";
constexpr std::string_view kUnresolvedFetchReason = "经代理访问本机无法解析的地址，无法确认其不在本机或内网";
constexpr std::string_view kDangerousReason = "该命令被识别为危险命令：";
// What the reason line quotes of the recognised part; the card shows the whole command beside it.
constexpr std::size_t kRecognisedChars = 200;

// The part of a dangerous command the danger test recognises: the first simple command of the line
// that is dangerous on its own, or the whole line when only the combination is (a download piped
// into a shell, "cd / && rm -rf *").
std::string recognised_danger(const std::string& command) {
    for (const std::string& segment : shell_rules::split_shell_command_segments(command))
        if (shell_rules::is_dangerous_run_command_with_depth(segment, 0)) return segment;
    return command;
}

// The reason line of a dangerous command: what the danger test recognised ("递归删除主目录"),
// then the part of the line it stands for.
std::string dangerous_reason(const std::string& command) {
    const std::string part = util::excerpt(recognised_danger(command), kRecognisedChars);
    if (auto what = shell_rules::dangerous_command_description(command))
        return std::string(kDangerousReason) + *what + "（" + part + "）";
    return std::string(kDangerousReason) + part;
}

// Whether the command's text names a protected root: belt and braces beside the confinement, so the
// user sees such a command even where the mode would let it run.
bool names_protected_root(const std::string& command) {
    std::vector<std::string> paths;
    for (const auto& root : tools::confinement::protected_roots()) paths.push_back(root.string());
    std::vector<std::string> names = {"master_key.bin", "providers.toml", "config.toml", ".vexalo/settings"};
    if (const char* key_file = std::getenv("VEXALO_MASTER_KEY_FILE"); key_file != nullptr && *key_file != '\0') {
        std::string name = std::filesystem::path(key_file).filename().string();
        if (!name.empty()) names.push_back(name);
    }
    const char* home = std::getenv("HOME");
    return shell_rules::command_names_protected_path(command, paths, names, home != nullptr ? home : "");
}

// Why a web_fetch waits beyond the mode: its address is, or resolves to, a loopback or private
// address, or, through a proxy, it names a host this program cannot resolve. Nothing otherwise.
std::optional<std::string_view> fetch_reason(std::string_view arguments) {
    app::Json doc = app::Json::parse(arguments, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto it = doc.find("url");
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    std::string_view url = util::trim(it->get_ref<const std::string&>());
    auto dest = network::parse_destination(url);
    if (!dest || (dest->scheme != "http" && dest->scheme != "https")) return std::nullopt;  // refused by the tool
    auto local = network::destination_is_local(url);
    if (local && *local) return kLocalFetchReason;
    auto judged = web_tools::fetch_destination_is_local(url);
    if (judged && *judged) return kUnresolvedFetchReason;
    return std::nullopt;
}

bool fetches_local(std::string_view arguments) {
    return fetch_reason(arguments).has_value();
}

// The `path` a writing tool was given, trimmed; nothing when absent or blank.
std::optional<std::string> written_path(std::string_view arguments) {
    app::Json doc = app::Json::parse(arguments, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto it = doc.find("path");
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    std::string t = util::trim_copy(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
}

// Whether the written path names a file that exists now (a path relative to the working folder is
// judged when the tool runs, which then refuses to replace a file unasked).
bool overwrites_existing(std::string_view arguments) {
    std::optional<std::string> path = written_path(arguments);
    if (!path) return false;
    std::string p = *path;
    if (p == "~" || p.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home == nullptr) return false;
        p = std::string(home) + p.substr(1);
    }
    std::error_code ec;
    return std::filesystem::path(p).is_absolute() && std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// A confined command whose covers cannot all be built waits for the user in every mode: the
// approval mode was chosen on the promise that protected places stay out of reach.
std::optional<std::string> uncovered(std::string_view arguments) {
    if (!parse_run_command(arguments) || !tools::confinement::available()) return std::nullopt;
    return tools::confinement::uncovered_reason();
}

util::Status record_decision(const ToolApprovalKey& key, ApprovalDecision decision, ToolApprovalScope scope,
                             std::function<void()>& wake);

tools::ApprovalRule approval_rule(std::string_view tool_name) {
    const tools::ToolRow* row = tools::find_tool(tool_name);
    return row != nullptr ? row->approval : tools::ApprovalRule::Table;
}

constexpr std::string_view kBidiReason =
    "命令含有双向文本控制字符，显示顺序可能与实际执行的不同（卡片中已逐个标出，如 ⟨U+202E⟩）";

// Whether the text holds a bidirectional control (embeddings, overrides, isolates, marks): drawn,
// they can make a command read in another order than the shell reads it.
bool has_bidi_controls(std::string_view text) {
    std::size_t pos = 0;
    const std::string s(text);
    while (pos < s.size()) {
        bool valid = true;
        const char32_t c = util::decode_utf8(s, pos, &valid);
        if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F ||
            c == 0x061C)
            return true;
    }
    return false;
}

bool is_dangerous(const std::optional<std::string>& command) {
    return command && shell_rules::is_dangerous_run_command_with_depth(*command, 0);
}

// Authorises every folder or none: a folder that fails after earlier ones were granted puts the
// stored lists back as they were before this approval.
util::Status grant_folders(const std::vector<std::filesystem::path>& dirs) {
    if (dirs.empty()) return {};
    auto before = file_manager::load_roots_store();
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        util::Status s = file_manager::register_runtime_authorized_directory(dirs[i]);
        if (s.ok()) continue;
        if (i > 0 && before.ok()) (void)file_manager::save_roots_store(*before);
        return util::prefixed("记录运行时目录授权失败（" + file_manager::path_to_string(dirs[i]) + "）：",
                              s.take_error());
    }
    return {};
}

}  // namespace

util::Result<ToolApprovalScope> tool_approval_scope_from_input(const std::optional<std::string>& input) {
    if (!input) return ToolApprovalScope::Once;
    std::string_view t = util::trim(*input);
    if (t.empty() || t == "once") return ToolApprovalScope::Once;
    if (t == "run_same_command") return ToolApprovalScope::RunSameCommand;
    if (t == "run_all_commands") return ToolApprovalScope::RunAllCommands;
    return util::err("不支持的审批范围: " + util::excerpt(t));
}

std::optional<std::string> parse_run_command(std::string_view arguments) {
    app::Json doc = app::Json::parse(arguments, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto it = doc.find("command");
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    std::string t = util::trim_copy(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
}

bool tool_call_needs_user_approval(std::string_view request_id, std::string_view tool_name,
                                   std::string_view arguments, std::string_view approval_mode,
                                   const config::unified::GeneralConfig& general, bool force,
                                   const std::filesystem::path& command_folder) {
    if (force) return true;
    const tools::ApprovalRule rule = approval_rule(tool_name);
    if (rule == tools::ApprovalRule::ShellCommand && uncovered(arguments)) return true;
    if (rule == tools::ApprovalRule::WritesPath && overwrites_existing(arguments)) return true;
    // The legacy "manual" mode treats every tool as one that needs approval.
    if (approval_mode != "manual") {
        if (approval_mode == "auto_all") return false;
        if (rule == tools::ApprovalRule::LocalFetch && fetches_local(arguments)) return true;
        // A file written where the model chose waits as write_file does.
        if (rule == tools::ApprovalRule::WritesPath && written_path(arguments))
            return tools::tool_requires_approval("write_file");
        if (!tools::tool_requires_approval(tool_name)) return false;
    }
    if (rule != tools::ApprovalRule::ShellCommand) return true;
    std::optional<std::string> command = parse_run_command(arguments);
    if (!command) return true;
    if (shell_rules::is_dangerous_run_command_with_depth(*command, 0)) return true;
    // Shown on a card, escaped, whatever waived the command otherwise.
    if (has_bidi_controls(*command)) return true;
    if (names_protected_root(*command)) return true;
    // Unconfined, no grant and no rule lets a command run unseen.
    if (!tools::confinement::available()) return true;
    if (general.auto_allow_all_commands) return false;

    // Only other spellings of "auto_all" get this far with that mode; the rule list applies to them.
    shell_rules::ApprovalConfig mode =
        shell_rules::normalize_to_three_approval_config(approval_mode, general.auto_allow_all_commands);
    if (mode.approval_mode != "auto_read" || mode.auto_allow_all_commands) {
        for (const std::string& raw : general.default_allowed_commands) {
            std::string_view rule = util::trim(raw);
            if (rule.empty() || util::count_code_points(rule) > kMaxApprovalRuleChars) continue;
            if (shell_rules::command_matches_rule(*command, rule)) return false;
        }
    }

    ToolApprovalState& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.runtime_command_approvals.find(std::string(request_id));
    if (it == s.runtime_command_approvals.end()) return true;
    if (it->second.allow_all_commands) return false;
    return !it->second.approved_commands.contains(same_command_key(*command, command_folder));
}

std::filesystem::path command_folder_of(std::string_view tool_name, std::string_view arguments,
                                        const std::optional<std::string>& session_dir) {
    if (approval_rule(tool_name) != tools::ApprovalRule::ShellCommand) return {};
    app::Json args = app::Json::parse(arguments, nullptr, false);
    if (args.is_discarded() || !args.is_object()) return {};
    auto dir = tools::resolve_command_working_directory(args, session_dir);
    if (!dir || !*dir) return {};
    auto canonical = file_manager::canonicalize_for_comparison(**dir);
    return canonical ? *canonical : std::filesystem::path{};
}

std::optional<std::string> tool_call_approval_reason(std::string_view tool_name, std::string_view arguments,
                                                    std::string_view approval_mode) {
    const tools::ApprovalRule rule = approval_rule(tool_name);
    if (rule == tools::ApprovalRule::ShellCommand) {
        if (auto reason = uncovered(arguments)) return reason;
    }
    if (rule == tools::ApprovalRule::WritesPath && overwrites_existing(arguments))
        return "将覆盖已有文件：" + written_path(arguments).value_or("");
    if (approval_mode == "auto_all") return std::nullopt;
    if (rule == tools::ApprovalRule::LocalFetch) {
        if (auto reason = fetch_reason(arguments)) return std::string(*reason);
        return std::nullopt;
    }
    if (rule != tools::ApprovalRule::ShellCommand) return std::nullopt;
    std::optional<std::string> command = parse_run_command(arguments);
    if (!command) return std::nullopt;
    if (shell_rules::is_dangerous_run_command_with_depth(*command, 0))
        return dangerous_reason(*command);
    if (has_bidi_controls(*command)) return std::string(kBidiReason);
    if (names_protected_root(*command)) return std::string(kProtectedReason);
    if (!tools::confinement::available()) return std::string(tools::confinement::kUnavailableReason);
    return std::nullopt;
}

std::optional<std::string> approval_card_reason(std::string_view tool_name, std::string_view arguments,
                                                std::string_view approval_mode,
                                                const tools::ToolPathAccessRequirement& access) {
    std::vector<std::string> lines;
    if (auto reason = tool_call_approval_reason(tool_name, arguments, approval_mode))
        lines.push_back(*reason);
    auto joined = [](const std::vector<std::filesystem::path>& paths) {
        std::string out;
        for (const auto& p : paths) {
            if (!out.empty()) out += "、";
            out += file_manager::path_to_string(p);
        }
        return out;
    };
    std::vector<std::filesystem::path> own, wider;
    for (const auto& dir : access.directories) {
        bool above = false;
        for (const auto& w : access.wider_directories) above = above || file_manager::paths_equal(w, dir);
        (above ? wider : own).push_back(dir);
    }
    if (!own.empty()) lines.push_back("允许后将授权目录：" + joined(own) + "（可在文件权限中撤销）");
    if (!wider.empty())
        lines.push_back(std::string(kWiderGrantLine) + joined(wider) +
                        "（比所访问的文件所在目录更大，其中全部内容今后都将放行；可在文件权限中撤销）");
    if (!access.once_paths.empty())
        lines.push_back(std::string(kOnceOnlyLine) + joined(access.once_paths) +
                        "（所在目录是根目录、系统顶层目录或用户主目录，不能整体授权）");
    if (lines.empty()) return std::nullopt;
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += "\n";
        out += line;
    }
    return out;
}

util::Status register_pending_tool_approval(const std::string& call_id, const std::string& request_id,
                                            const std::string& tool_name, std::string_view arguments,
                                            std::vector<std::filesystem::path> grant_dirs,
                                            std::function<void()> on_answer,
                                            std::filesystem::path command_folder) {
    ToolApprovalKey key{request_id, call_id};
    PendingToolApproval entry{tool_name, parse_run_command(arguments), std::move(command_folder),
                              std::move(grant_dirs), std::move(on_answer)};
    ToolApprovalState& s = state();
    std::lock_guard lock(s.mutex);
    s.pending[key] = std::move(entry);
    // A stale answer for an earlier call under the same ids must not answer this one.
    s.decisions.erase(key);
    return {};
}

std::optional<bool> take_tool_approval(const std::string& request_id, const std::string& call_id) {
    ToolApprovalKey key{request_id, call_id};
    ToolApprovalState& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.decisions.find(key);
    if (it == s.decisions.end()) return std::nullopt;
    bool decision = it->second;
    s.decisions.erase(it);
    s.pending.erase(key);
    return decision;
}

void clear_tool_approval(const std::string& request_id, const std::string& call_id) {
    ToolApprovalKey key{request_id, call_id};
    ToolApprovalState& s = state();
    std::lock_guard lock(s.mutex);
    s.pending.erase(key);
    s.decisions.erase(key);
}

util::Status set_tool_approval(const std::string& request_id, const std::string& call_id,
                               ApprovalDecision decision, ToolApprovalScope scope) {
    ToolApprovalKey key{request_id, call_id};
    std::function<void()> wake;
    util::Status recorded = record_decision(key, decision, scope, wake);
    // Outside the registry's lock: the waiter takes the answer under its own lock, then this one.
    if (recorded.ok() && wake) wake();
    return recorded;
}

namespace {

util::Status record_decision(const ToolApprovalKey& key, ApprovalDecision decision, ToolApprovalScope scope,
                             std::function<void()>& wake) {
    const std::string& request_id = key.request_id;
    ToolApprovalState& s = state();
    // Held across the folder registrations: the approval registry's lock comes first, then the
    // file-access settings' own locks, and nothing takes them the other way round.
    std::lock_guard lock(s.mutex);
    auto it = s.pending.find(key);
    if (it == s.pending.end()) return util::err("该工具调用不在待审批列表中，可能已过期");
    PendingToolApproval entry = it->second;

    const bool approved = decision == ApprovalDecision::Approve;
    if (approved) {
        const bool widens = approval_rule(entry.tool_name) == tools::ApprovalRule::ShellCommand &&
                            scope != ToolApprovalScope::Once;
        if (widens && is_dangerous(entry.command))
            return util::err("危险命令必须逐次人工审批，不能跳过后续审核");
        if (auto granted = grant_folders(entry.grant_dirs); !granted) return granted;
        if (widens) {
            RuntimeCommandApproval& runtime = s.runtime_command_approvals[request_id];
            if (scope == ToolApprovalScope::RunAllCommands) {
                runtime.allow_all_commands = true;
            } else if (entry.command) {
                runtime.approved_commands.insert(same_command_key(*entry.command, entry.command_folder));
            }
        }
    }
    s.decisions[key] = approved;
    wake = entry.on_answer;
    return {};
}

}  // namespace

void clear_runtime_command_approval(const std::string& request_id) {
    ToolApprovalState& s = state();
    std::lock_guard lock(s.mutex);
    s.runtime_command_approvals.erase(request_id);
    for (auto it = s.pending.begin(); it != s.pending.end();) {
        if (it->first.request_id == request_id) {
            s.decisions.erase(it->first);
            it = s.pending.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace engine
