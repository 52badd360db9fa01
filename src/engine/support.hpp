#pragma once
// Small services shared by the command modules: cutting texts to a number of characters, reading
// a protocol name, cleaning the ids, task types and model bindings of pet sub-agents, unique ids
// for the tool calls of a turn, a text-file cache checked against modification times, the set of
// scheduled tasks that are running, and the bound of the maintenance start table.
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

// Trimmed of white space, then cut to its first `max` characters (Unicode scalar values).
std::string trim_to_max_chars(std::string_view text, std::size_t max);

// Trimmed, ASCII lower-cased: "anthropic", "openai", "gemini", "openai_response" or
// "openai response"; anything else gives nothing.
std::optional<config::types::ApiProtocol> parse_api_protocol(std::string_view text);

// Lower-case ASCII letters, digits, "-" and "_"; runs of blanks become one "_"; everything else is
// dropped; "_" then "-" trimmed at both ends; at most 32 characters. May be empty.
std::string sanitize_pet_agent_id(std::string_view text);

// The clean id, made unique among `taken` with "-2" … "-999", and added to `taken`. Nothing when
// the id comes out empty or every candidate is taken.
std::optional<std::string> unique_pet_agent_id(std::string_view raw, std::unordered_set<std::string>& taken);

// Cleaned like ids, at most 24 characters each, repeats and empties dropped, at most 12 kept.
std::vector<std::string> normalize_pet_task_types(const std::vector<std::string>& types);

struct PetModelBinding {
    std::string provider_id;
    std::string protocol;  // canonical stored text, or "" when the pet has no model of its own
    std::string model_id;
    bool operator==(const PetModelBinding&) const = default;
};
// All three values, or three empty texts when one is missing or the protocol is unknown.
PetModelBinding normalize_pet_model_binding(std::string_view provider_id, std::string_view protocol,
                                            std::string_view model_id);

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
