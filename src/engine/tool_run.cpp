/*
 * Runs a tool call so that its caller can stop waiting at a cancel or a deadline. CancelWaiter
 * does the sleeping: the cancel watch and the notifiers it hands out both wake one condition
 * variable, kept in shared state. run_blocking_tool sends the call to the blocking pool and waits
 * for its done flag, while await_tool_approval registers a request, announces it and waits for the
 * answer. Both look for a result once more after waking, before they report a stop or a time-out.
 * The remaining functions route calls to the web and sandbox runners, collect the offered tool
 * names and word the results.
 */
#include "engine/tool_run.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "app/runtime.hpp"
#include "engine/events.hpp"
#include "engine/sandbox_code.hpp"
#include "engine/tool_approval.hpp"
#include "logging/logging.hpp"
#include "web_tools/web_tools.hpp"

namespace engine {

// Held by shared_ptr from the waiter, the watch callback and each notifier, so a late wake still
// finds a live mutex and condition variable after the waiter is gone.
struct CancelWaiter::Shared {
    // Taken around a wake, so that cv's waiter cannot miss it; woke is read without it.
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> woke{false};
};

CancelWaiter::CancelWaiter(const llm::CancelReceiver& cancel)
    : cancel_(cancel), shared_(std::make_shared<Shared>()) {
    // Runs under the watch's own lock: it only flags and wakes.
    subscription_ = cancel_.on_change([shared = shared_] {
        // Set before the lock is taken and released: a waiter that has just found its condition
        // false still holds the mutex, so the notify cannot fall between that check and its sleep.
        shared->woke.store(true);
        { std::lock_guard lock(shared->mutex); }
        shared->cv.notify_all();
    });
}

CancelWaiter::~CancelWaiter() {
    subscription_.reset();
}

std::function<void()> CancelWaiter::notifier() const {
    // Leaves woke alone: the wake only makes the sleeping wait evaluate `ready` again.
    return [shared = shared_] {
        { std::lock_guard lock(shared->mutex); }
        shared->cv.notify_all();
    };
}

// `ready` may run several times in one wait, partly under the mutex, so it must give the same
// answer once true and must not call the notifier itself. A stop wins over a true `ready`; callers
// that prefer the result check it again afterwards.
bool CancelWaiter::wait_until(std::chrono::steady_clock::time_point deadline,
                              const std::function<bool()>& ready) {
    for (;;) {
        // Reading the value again on each pass also covers a change to true that lands just before
        // woke is cleared below: its flag is lost, but this read sees it.
        if (cancel_.get()) return true;
        {
            std::unique_lock lock(shared_->mutex);
            shared_->cv.wait_until(lock, deadline,
                                   [&] { return shared_->woke.load() || (ready && ready()); });
        }
        if (cancel_.get()) return true;
        if ((ready && ready()) || std::chrono::steady_clock::now() >= deadline) return false;
        // A change back to false, or the writer going away: keep sleeping.
        shared_->woke.store(false);
        // With the writer gone no stop can arrive, so only `ready` or the deadline can end the
        // rest of the sleep.
        if (cancel_.writer_closed()) {
            std::unique_lock lock(shared_->mutex);
            shared_->cv.wait_until(lock, deadline, [&] { return ready && ready(); });
            return false;
        }
    }
}

namespace {

// The job writes `result` before setting `done`, and the caller reads it only after seeing `done`,
// so the plain field needs no lock.
struct BlockingJob {
    std::atomic<bool> done{false};
    tools::ToolResult result;
};

}  // namespace

ToolRunOutcome run_blocking_tool(std::string_view name, std::string_view arguments,
                                 const tools::ToolExecutionContext& context,
                                 const llm::CancelReceiver& cancel, std::chrono::milliseconds limit) {
    CancelWaiter waiter(cancel);
    auto job = std::make_shared<BlockingJob>();
    // Everything is captured by value because the caller may return at the limit while the job
    // still runs; the views behind name and arguments could be gone by then.
    app::runtime::spawn_blocking([job, notify = waiter.notifier(), name = std::string(name),
                                  arguments = std::string(arguments), context] {
        // An exception becomes a failed result, so `done` is still set and the caller need not sit
        // out the limit.
        try {
            job->result = tools::execute_tool(name, arguments, context);
        } catch (const std::exception& e) {
            job->result = tools::ToolResult::fail(std::string("工具执行异常: ") + e.what());
        } catch (...) {
            job->result = tools::ToolResult::fail("工具执行异常: 未知异常");
        }
        // The release pairs with the acquire loads below and makes the finished result visible; it
        // must precede the notify, or the woken waiter could find nothing and sleep on.
        job->done.store(true, std::memory_order_release);
        notify();
    });

    auto set_stop_flag = [&] {
        if (context.cancel_flag) context.cancel_flag->store(true);
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool stopped = waiter.wait_until(deadline, [&] { return job->done.load(std::memory_order_acquire); });
    // Checked before `stopped`, so a job that finished just as the stop or the deadline came still
    // delivers its result.
    if (job->done.load(std::memory_order_acquire)) return {ToolRunEnd::Finished, job->result};
    set_stop_flag();
    if (stopped) return {ToolRunEnd::Cancelled, tools::ToolResult::fail("用户取消了工具执行")};
    return {ToolRunEnd::TimedOut,
            tools::ToolResult::fail("工具执行超时（" + std::to_string(kSyncToolHardLimit.count()) +
                                    "秒限制），已自动取消")};
}

ApprovalWait await_tool_approval(TurnSink& sink, const std::string& request_id, const std::string& call_id,
                                 const std::string& tool_name, const std::string& arguments,
                                 std::vector<std::filesystem::path> grant_dirs, std::uint32_t timeout_secs,
                                 const llm::CancelReceiver& cancel, std::filesystem::path command_folder) {
    CancelWaiter waiter(cancel);
    // Registered before the event goes out, so an answer sent in reaction to it finds the entry.
    if (!register_pending_tool_approval(call_id, request_id, tool_name, arguments, std::move(grant_dirs),
                                        waiter.notifier(), std::move(command_folder))
             .ok())
        return ApprovalWait::TimedOut;
    sink.event("chat-stream-tool-pending", to_json(ToolPendingEvent{request_id, call_id}));
    if (cancel.get()) {
        clear_tool_approval(request_id, call_id);
        return ApprovalWait::Stopped;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);
    std::optional<bool> decision;
    // Keeps the first answer in `decision`, since the wait and the check after it call this
    // repeatedly; later calls do not take again.
    auto answered = [&] {
        if (!decision) decision = take_tool_approval(request_id, call_id);
        return decision.has_value();
    };
    const bool stopped = waiter.wait_until(deadline, answered);
    // An answer that came with the stop or the deadline still counts.
    if (answered()) return *decision ? ApprovalWait::Approved : ApprovalWait::Rejected;
    clear_tool_approval(request_id, call_id);
    return stopped ? ApprovalWait::Stopped : ApprovalWait::TimedOut;
}

bool is_async_runner_tool(std::string_view name) {
    const tools::ToolRow* row = tools::find_tool(name);
    if (row == nullptr) return false;
    switch (row->run_by) {
        case tools::ToolRun::WebSearch:
        case tools::ToolRun::WebFetch:
        case tools::ToolRun::Sandbox:
            return true;
        default:
            return false;
    }
}

tools::ToolResult run_async_runner_tool(const app::AppHandle& app, std::string_view name,
                                        const std::string& arguments, bool local_network_approved) {
    // Each runner keeps its own limits (search and fetch time-outs, the sandbox's time limit).
    const tools::ToolRow* row = tools::find_tool(name);
    if (row != nullptr && row->run_by == tools::ToolRun::WebSearch)
        return web_tools::exec_web_search(arguments);
    if (row != nullptr && row->run_by == tools::ToolRun::WebFetch)
        return web_tools::exec_web_fetch(arguments, local_network_approved);
    // Takes whatever is neither search nor fetch, even a name without a row, so names should pass
    // is_async_runner_tool first.
    return exec_sandbox_code(app, arguments);
}

std::string tool_message_content(const tools::ToolResult& result) {
    if (result.success) return result.output;
    return "工具执行失败: " + (result.error ? *result.error : std::string("未知错误"));
}

std::unordered_set<std::string> offered_tool_names(const llm::ToolDefinitions& offer) {
    std::unordered_set<std::string> names;
    if (!offer) return names;
    auto add = [&names](const app::Json& record) {
        if (!record.is_object()) return;
        auto name = record.find("name");
        if (name != record.end() && name->is_string()) names.insert(name->get<std::string>());
    };
    for (const app::Json& t : *offer) {
        if (!t.is_object()) continue;
        // The first matching shape decides. A record {"functionDeclarations": [{"name": "a"},
        // {"name": "b"}]} adds a and b, while one whose "function" is not an object adds nothing,
        // even with a "name" beside it.
        if (auto f = t.find("function"); f != t.end()) {
            add(*f);
        } else if (auto decls = t.find("functionDeclarations"); decls != t.end() && decls->is_array()) {
            for (const app::Json& d : *decls) add(d);
        } else {
            add(t);
        }
    }
    return names;
}

std::string refused_tool_text(std::string_view name) {
    return "本轮未提供该工具，已拒绝调用 " + std::string(name);
}

}  // namespace engine
