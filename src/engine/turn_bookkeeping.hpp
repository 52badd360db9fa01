#pragma once
// Small services shared by the engine's files: unique ids for the tool calls of a turn, a
// text-file cache checked against modification times, the set of scheduled tasks that are running,
// and the bound of the maintenance start table.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/types.hpp"
#include "util/result.hpp"

namespace llm {
struct ToolCall;
}

namespace engine {

// Gives every call a non-empty id unique within the turn: a blank id becomes
// "<request>-tool-<round>-<position>", a repeated one takes "-2", "-3", … `used_ids` is the turn's.
void normalize_tool_call_ids(std::vector<llm::ToolCall>& calls, std::string_view request_id,
                             std::uint64_t round, std::unordered_set<std::string>& used_ids);

// The file's text through the process-wide cache, read again only when its modification time
// changed; nothing when the file does not exist.
util::Result<std::optional<std::string>> read_cached_text_file(const std::filesystem::path& path);
// Puts text just written to `path` into the cache under the file's current time.
void refresh_cached_text_file(const std::filesystem::path& path, std::string_view content);

// While a guard lives its (trimmed) task id counts as running; the end of the guard releases it.
class ScheduledTaskExecutionGuard {
  public:
    // Nothing for a blank id or one that is running already.
    static std::optional<ScheduledTaskExecutionGuard> acquire(std::string_view task_id);

    ScheduledTaskExecutionGuard(ScheduledTaskExecutionGuard&& other) noexcept;
    ScheduledTaskExecutionGuard& operator=(ScheduledTaskExecutionGuard&& other) noexcept;
    ScheduledTaskExecutionGuard(const ScheduledTaskExecutionGuard&) = delete;
    ScheduledTaskExecutionGuard& operator=(const ScheduledTaskExecutionGuard&) = delete;
    ~ScheduledTaskExecutionGuard();

    const std::string& task_id() const { return task_id_; }

  private:
    explicit ScheduledTaskExecutionGuard(std::string task_id) : task_id_(std::move(task_id)) {}
    void release();
    std::string task_id_;  // empty once moved from
};

// Bounds the maintenance start table (the caller holds the maintenance lock): above 2048 entries,
// entries of targets that are not running and started over 1800 s ago go first, then the oldest
// of the remaining idle ones until 2048 are left. Running targets are never dropped.
void prune_memory_soul_maintenance_tracking(
    const std::unordered_set<std::string>& running,
    std::unordered_map<std::string, std::chrono::steady_clock::time_point>& started,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace engine
