#pragma once
// Running one synchronous agent tool for a turn or a pet: the call goes to the pool for blocking
// work and the caller waits for whichever comes first of its end, the turn's stop and the hard
// limit. A job given up is not waited for; it notices the stop flag (the command runner ends its
// process) or runs on, and its result is dropped.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/args.hpp"
#include "engine/sink.hpp"
#include "llm/llm.hpp"
#include "tools/tools.hpp"

namespace engine {

inline constexpr std::chrono::seconds kSyncToolHardLimit{60};

// The tool names of an offer in any protocol's wire form (OpenAI "function" records, Anthropic
// named records, Gemini "functionDeclarations"); empty without an offer. A model's call naming
// anything else is refused unrun: its answer is untrusted, whatever it was sent.
std::unordered_set<std::string> offered_tool_names(const llm::ToolDefinitions& offer);

// The result of a call that names a tool the turn (or the pet) was not offered.
std::string refused_tool_text(std::string_view name);

// Sleeps that a stop of the turn cuts short. The watch wakes the waiter on every change; only a
// change to true ends a sleep early.
class CancelWaiter {
  public:
    explicit CancelWaiter(const llm::CancelReceiver& cancel);
    ~CancelWaiter();
    CancelWaiter(const CancelWaiter&) = delete;
    CancelWaiter& operator=(const CancelWaiter&) = delete;

    // Waits until `deadline`, the turn's stop or `ready()` (checked under the waiter's lock, to be
    // paired with `notify`). Returns true when the turn is stopped.
    bool wait_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& ready = {});
    bool sleep_for(std::chrono::milliseconds duration) {
        return wait_until(std::chrono::steady_clock::now() + duration);
    }
    // Wakes a wait whose `ready` may have become true; may outlive the waiter and be called from any
    // thread. The state `ready` reads must be published before the call (atomics).
    std::function<void()> notifier() const;
    bool cancelled() const { return cancel_.get(); }

  private:
    struct Shared;
    llm::CancelReceiver cancel_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<llm::CancelReceiver::Subscription> subscription_;
};

enum class ToolRunEnd { Finished, Cancelled, TimedOut };

struct ToolRunOutcome {
    ToolRunEnd end = ToolRunEnd::Finished;
    tools::ToolResult result;
};

// `context.cancel_flag` is set when the run is stopped or passes `limit`. The failures made here:
// "用户取消了工具执行", "工具执行超时（60秒限制），已自动取消", "工具执行异常: " + the job's error.
ToolRunOutcome run_blocking_tool(std::string_view name, std::string_view arguments,
                                 const tools::ToolExecutionContext& context,
                                 const llm::CancelReceiver& cancel,
                                 std::chrono::milliseconds limit = kSyncToolHardLimit);

enum class ApprovalWait { Approved, Rejected, TimedOut, Stopped };

// Registers the call as waiting, sends "chat-stream-tool-pending" and waits, woken by the answer,
// until the user answers, `timeout_secs` pass or the turn is stopped; what it leaves waiting is cleared. A
// registration that fails counts as a time-out.
ApprovalWait await_tool_approval(TurnSink& sink, const std::string& request_id, const std::string& call_id,
                                 const std::string& tool_name, const std::string& arguments,
                                 std::vector<std::filesystem::path> grant_dirs, std::uint32_t timeout_secs,
                                 const llm::CancelReceiver& cancel,
                                 std::filesystem::path command_folder = {});

// The tools whose rows the engine itself awaits rather than dispatching them synchronously (run by
// WebSearch, WebFetch or Sandbox).
bool is_async_runner_tool(std::string_view name);
// `local_network_approved`: the user approved this call reaching a local address (web_fetch).
tools::ToolResult run_async_runner_tool(const app::AppHandle& app, std::string_view name,
                                        const std::string& arguments, bool local_network_approved = false);

// The tool message of a finished call: the output, or "工具执行失败: " + the error ("未知错误").
std::string tool_message_content(const tools::ToolResult& result);

}  // namespace engine
