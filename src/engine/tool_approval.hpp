#pragma once
// Tool approvals of agent turns: whether a tool call must wait for the user, the process-wide
// registry of waiting calls and the user's answers, and the per-turn command approvals that let
// later shell commands of the same turn pass without asking again.
//
// The registry is passive. The turn asks for the decision, registers the call with a waker, waits
// for the answer and clears what it leaves behind; the page answers through `set_tool_approval`. Nothing of
// it is written to disk.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/unified.hpp"
#include "tools/tools.hpp"
#include "util/result.hpp"

namespace engine {

enum class ApprovalDecision { Approve, Reject };

enum class ToolApprovalScope {
    Once,            // this call only
    RunSameCommand,  // and every later call of the turn that runs the same shell command
    RunAllCommands,  // and every later non-dangerous shell command of the turn
};

// Blank or absent → Once; "once", "run_same_command", "run_all_commands" (exact case); anything
// else "不支持的审批范围: " + the trimmed text.
util::Result<ToolApprovalScope> tool_approval_scope_from_input(const std::optional<std::string>& input);

// The trimmed "command" text of a call's JSON arguments; nothing when absent, not text or blank.
std::optional<std::string> parse_run_command(std::string_view arguments);

// True when the call must wait for the user. `force` (folders need authorising) always asks; the
// exact mode "auto_all" asks nothing else; otherwise the tool table decides, and a shell command
// passes only when it is not dangerous and is waived by `auto_allow_all_commands` or by a runtime
// approval of the request.
// `command_folder`: the canonical folder a shell command runs in (command_folder_of); a runtime
// approval of the same command counts only for the same folder.
bool tool_call_needs_user_approval(std::string_view request_id, std::string_view tool_name,
                                   std::string_view arguments, std::string_view approval_mode,
                                   const config::unified::GeneralConfig& general, bool force,
                                   const std::filesystem::path& command_folder = {});

// The canonical folder a `run_command` call would run in: its working_directory, else the session's
// folder, else the home folder. Empty when the call names no command or the folder cannot be found.
std::filesystem::path command_folder_of(std::string_view tool_name, std::string_view arguments,
                                        const std::optional<std::string>& session_dir);

// Why the call waits when that is more than the mode's ordinary answer: commands that cannot be
// confined, a dangerous command ("该命令被识别为危险命令：" and the part recognised), a command
// naming a protected root, a fetch of a local address. Nothing otherwise.
std::optional<std::string> tool_call_approval_reason(std::string_view tool_name, std::string_view arguments,
                                                    std::string_view approval_mode);

// The reason lines of a waiting card: tool_call_approval_reason, then a line for each way the
// approval reaches folders: "允许后将授权目录：" for folders it grants for good,
// kWiderGrantLine for granted folders above the entry's own folder, kOnceOnlyLine for paths whose
// folder is too wide to grant (the approval covers that one call).
std::optional<std::string> approval_card_reason(std::string_view tool_name, std::string_view arguments,
                                                std::string_view approval_mode,
                                                const tools::ToolPathAccessRequirement& access);

inline constexpr std::string_view kWiderGrantLine = "允许后将授权上级目录：";
inline constexpr std::string_view kOnceOnlyLine = "仅允许本次调用，不授权任何目录：";

// Puts the call into the waiting list (replacing an entry under the same ids and dropping an answer
// recorded for it). `grant_dirs` are authorised when the call is approved.
// `on_answer` runs (on the answering thread, outside the registry's lock) once an answer is recorded.
util::Status register_pending_tool_approval(const std::string& call_id, const std::string& request_id,
                                            const std::string& tool_name, std::string_view arguments,
                                            std::vector<std::filesystem::path> grant_dirs,
                                            std::function<void()> on_answer = {},
                                            std::filesystem::path command_folder = {});

// The user's answer once it has come (true approved, false rejected); the waiting entry goes with
// it. Nothing while the call still waits.
std::optional<bool> take_tool_approval(const std::string& request_id, const std::string& call_id);

// Forgets the waiting entry and its answer: the turn gave up waiting.
void clear_tool_approval(const std::string& request_id, const std::string& call_id);

// Records the user's answer for a waiting call. An approval first authorises the call's folders and
// only when all of them are granted widens the turn's command approvals and records the answer, so
// a failed approval leaves nothing granted.
util::Status set_tool_approval(const std::string& request_id, const std::string& call_id,
                               ApprovalDecision decision, ToolApprovalScope scope);

// Removes the turn's command approvals and every call of the request still waiting.
void clear_runtime_command_approval(const std::string& request_id);

// Held by a streamed turn for its whole life: its end clears the request's approvals.
class ToolApprovalRequestGuard {
  public:
    explicit ToolApprovalRequestGuard(std::string request_id) : request_id_(std::move(request_id)) {}
    ~ToolApprovalRequestGuard() { clear_runtime_command_approval(request_id_); }
    ToolApprovalRequestGuard(const ToolApprovalRequestGuard&) = delete;
    ToolApprovalRequestGuard& operator=(const ToolApprovalRequestGuard&) = delete;

  private:
    std::string request_id_;
};

}  // namespace engine
