#pragma once
// The memory and persona maintenance after a finished exchange: a pending marker in the session
// folder at once, then, once the session has been quiet, the rule-based extraction and a "fast"
// model rewrite of the character's memory index, notes and soul.md. One worker runs the queued
// exchanges, oldest first, one after another; at most four runs in flight in all, one per session;
// retryable model errors get up to five attempts. Markers left behind are run again at the next
// start (the compensation).
//
// The conversation engine owns the services this needs (the character's core files, the persona
// text, the text-file cache, the blocking pool, the retry classification); it installs them once
// with `install_maintenance_hooks` before handing over the first exchange.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "session/session.hpp"
#include "util/result.hpp"

namespace memory {

// The waits of the maintenance. These are the defaults; tests shorten them.
struct MaintenanceTimings {
    std::chrono::milliseconds poll{10'000};       // between checks of a queued exchange
    std::chrono::milliseconds quiet{300'000};     // the session must be quiet this long
    std::chrono::milliseconds retry_base{5'000};  // wait after attempt n: retry_base × 2^(n−1)
};
MaintenanceTimings maintenance_timings();
void set_maintenance_timings(const MaintenanceTimings& timings);

struct CharacterCoreFiles {
    std::filesystem::path memory_index_path;
    std::filesystem::path soul_path;
    std::string memory_index;
    std::string soul;
};

struct MaintenanceHooks {
    // The character's index and soul.md (made to exist first); blank or absent id: the default.
    std::function<CharacterCoreFiles(const std::optional<std::string>& character_id)> load_core_files;
    // The persona text for the character (global persona settings without a record).
    std::function<std::string(const std::optional<std::string>& character_id)> persona_text;
    // The freshly written text of a file, for the engine's text-file cache.
    std::function<void(const std::filesystem::path& path, std::string_view text)> refresh_cache;
    // Runs work on the pool for blocking work.
    std::function<void(std::function<void()>)> spawn_blocking;
    // Whether a model error may pass with a later attempt.
    std::function<bool(std::string_view error)> is_retryable;
    // Bounds the start table under the in-flight lock.
    std::function<void(const std::unordered_set<std::string>& running,
                       std::unordered_map<std::string, std::chrono::steady_clock::time_point>& started)>
        prune;
};
void install_maintenance_hooks(MaintenanceHooks hooks);

// One finished exchange as the engine hands it over.
struct MaintenanceExchange {
    std::string mode;
    std::string session_id;
    std::string user_content;
    std::string assistant_reply;
    std::optional<std::string> workspace_id;
    std::optional<std::string> character_id;
};

// Marker written, debounce entry queued, worker started. Never fails, never calls a model.
void schedule_debounced_memory_soul_maintenance(const MaintenanceExchange& exchange);

// True while exchanges are queued or a maintenance run is going on. A test waits for false before its
// home folder goes, so that no run of its exchanges lands in the next test's.
bool maintenance_queue_busy();

// The start-up pass over every session's marker; returns at once after starting the workers.
void run_pending_maintenance_compensation();

// Enters the session into the in-flight set; false when blank, already running, or four run.
bool try_begin_memory_soul_maintenance(std::string_view session_id);
// Leaves the in-flight set (for a session begun with `try_begin_memory_soul_maintenance`).
void end_memory_soul_maintenance(std::string_view session_id);

// One maintenance run: the model's decision applied to the character's files.
util::Status run_memory_soul_maintenance(std::string_view mode, std::string_view session_id,
                                         const std::vector<session::HistoryMessage>& history,
                                         std::string_view user_text, std::string_view reply_text,
                                         const std::optional<std::string>& character_id);

// The model's decision, read from its answer: a JSON object, a fenced one, or the text between the
// first "{" and the last "}". Unreadable: duplicate keys, a null flag, a detail missing a key.
struct MemoryDetailUpdate {
    std::string slug;
    std::string content;
};
struct MemorySoulMaintenanceOutput {
    bool memory_updated = false;
    bool soul_updated = false;
    std::optional<std::string> memory_content;
    std::optional<std::string> memory_index_content;
    std::optional<std::vector<MemoryDetailUpdate>> memory_details;
    std::optional<std::string> soul_content;
};
util::Result<MemorySoulMaintenanceOutput> read_maintenance_decision(std::string_view response);

// The system and user messages of a run (exposed for benchmarks and tests).
extern const std::string_view kMaintenanceSystemPrompt;
std::string build_maintenance_user_message(std::string_view mode, std::string_view session_id,
                                           const std::vector<session::HistoryMessage>& history,
                                           std::string_view user_text, std::string_view reply_text,
                                           const std::optional<std::string>& character_id,
                                           const CharacterCoreFiles& files);

// The first 1200 characters, nothing appended.
std::string truncate_str(std::string_view text);
// What a queued run reads of a reply, so the queue does not hold a long answer whole: its first
// 1201 characters (the run cuts at 1200 and marks a cut when there are more), and when those are
// all white space while the reply is not, its first other character as well (the run skips a blank
// reply).
std::string maintenance_reply_excerpt(std::string_view reply);
// The newest assistant reply and the user message before it (each cut by `truncate_str`).
std::pair<std::string, std::string> extract_last_exchange(
    const std::vector<session::HistoryMessage>& messages);

}  // namespace memory
