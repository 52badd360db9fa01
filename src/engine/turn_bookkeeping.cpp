/*
 * Keeps the engine's small tables. The text cache and the set of running task ids are
 * function-local statics behind locks of their own, shared by the whole process. Reads and
 * refreshes meet in the cache under the same path string, while a guard puts its id into the set
 * when acquired and takes it out on release. Id normalisation and pruning hold no state here and
 * change only what the caller passes in.
 */
#include "engine/turn_bookkeeping.hpp"

#include <algorithm>
#include <mutex>

#include "config/settings.hpp"
#include "llm/llm.hpp"
#include "util/guarded.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"

namespace engine {

namespace {

constexpr std::size_t kMaintenanceTableLimit = 2048;
constexpr auto kMaintenanceStaleAfter = std::chrono::seconds(1800);

struct CachedTextFile {
    std::string content;
    std::optional<config::settings::FileTime> modified;
    bool exists = false;
};

// Files by path.
using TextFileCache = util::Guarded<std::unordered_map<std::string, CachedTextFile>>;

TextFileCache& text_file_cache() {
    static TextFileCache cache;
    return cache;
}

// The ids of the scheduled tasks running now.
using RunningScheduledTasks = util::Guarded<std::unordered_set<std::string>>;

RunningScheduledTasks& scheduled_task_executions() {
    static RunningScheduledTasks running;
    return running;
}

}  // namespace

void normalize_tool_call_ids(std::vector<llm::ToolCall>& calls, std::string_view request_id,
                             std::uint64_t round, std::unordered_set<std::string>& used_ids) {
    std::size_t position = 0;
    for (llm::ToolCall& call : calls) {
        // Counts from 1 and also advances for calls that bring an id, so a blank second call in
        // round 3 of request "r" becomes "r-tool-3-2".
        ++position;
        std::string base = util::trim_copy(call.id);
        if (base.empty())
            base =
                std::string(request_id) + "-tool-" + std::to_string(round) + "-" + std::to_string(position);
        std::string candidate = base;
        // Each suffix is tested against the ids already taken: with "a" and "a-2" used, another
        // "a" becomes "a-3".
        for (std::uint64_t n = 2; used_ids.count(candidate) != 0; ++n)
            candidate = base + "-" + std::to_string(n);
        used_ids.insert(candidate);
        call.id = std::move(candidate);
    }
}

util::Result<std::optional<std::string>> read_cached_text_file(const std::filesystem::path& path) {
    // The time is taken before the text. If a write falls between the two, newer text is stored
    // under the older time and the next call reads again; the reverse order could keep old text
    // under the new time.
    const std::optional<config::settings::FileTime> modified = VX_TRY_PREFIXED(
        "读取文件元信息失败 " + path.string() + ": ", config::settings::file_modified_at(path));
    TextFileCache& cache = text_file_cache();
    {
        auto entries = cache.lock();
        auto it = entries->find(path.string());
        // An entry stored for a missing file matches as well, because two empty times compare
        // equal; `exists` then tells the cases apart.
        if (it != entries->end() && it->second.modified == modified) {
            if (!it->second.exists) return std::optional<std::string>();
            return std::optional<std::string>(it->second.content);
        }
        if (!modified) {
            (*entries)[path.string()] = CachedTextFile{};
            return std::optional<std::string>();
        }
    }
    // The lock is not held during the read, so a slow disk does not block other paths. Two threads
    // may read the same file, and the later store wins.
    std::string text = VX_TRY_PREFIXED("读取文件失败 " + path.string() + ": ", util::read_file(path));
    if (!util::is_valid_utf8(text))
        return util::err("读取文件失败 " + path.string() + ": stream did not contain valid UTF-8");
    (*cache.lock())[path.string()] = CachedTextFile{text, modified, true};
    return std::optional<std::string>(std::move(text));
}

void refresh_cached_text_file(const std::filesystem::path& path, std::string_view content) {
    auto time = config::settings::file_modified_at(path);
    // A failed time lookup is stored as no time, so a later read that finds a time sees a mismatch
    // and goes to the disk.
    std::optional<config::settings::FileTime> modified = time ? *time : std::nullopt;
    (*text_file_cache().lock())[path.string()] = CachedTextFile{std::string(content), modified, true};
}

std::optional<ScheduledTaskExecutionGuard> ScheduledTaskExecutionGuard::acquire(std::string_view task_id) {
    std::string id = util::trim_copy(task_id);
    if (id.empty()) return std::nullopt;
    // The insert tests and claims the id in one step under the lock, so two callers cannot both
    // get it.
    if (!scheduled_task_executions().with([&](auto& ids) { return ids.insert(id).second; })) return std::nullopt;
    return ScheduledTaskExecutionGuard(std::move(id));
}

ScheduledTaskExecutionGuard::ScheduledTaskExecutionGuard(ScheduledTaskExecutionGuard&& other) noexcept
    : task_id_(std::move(other.task_id_)) {
    // A moved-from string may still hold text, and the other guard's destructor would then release
    // the id this one now owns.
    other.task_id_.clear();
}

ScheduledTaskExecutionGuard& ScheduledTaskExecutionGuard::operator=(
    ScheduledTaskExecutionGuard&& other) noexcept {
    if (this != &other) {
        // The id held so far must leave the set before it is overwritten, or it would count as
        // running for good.
        release();
        task_id_ = std::move(other.task_id_);
        other.task_id_.clear();
    }
    return *this;
}

ScheduledTaskExecutionGuard::~ScheduledTaskExecutionGuard() {
    release();
}

void ScheduledTaskExecutionGuard::release() {
    if (task_id_.empty()) return;
    scheduled_task_executions().with([&](auto& ids) { ids.erase(task_id_); });
    task_id_.clear();
}

void prune_memory_soul_maintenance_tracking(
    const std::unordered_set<std::string>& running,
    std::unordered_map<std::string, std::chrono::steady_clock::time_point>& started,
    std::chrono::steady_clock::time_point now) {
    if (started.size() <= kMaintenanceTableLimit) return;
    std::erase_if(started, [&](const auto& entry) {
        return running.count(entry.first) == 0 && now - entry.second > kMaintenanceStaleAfter;
    });
    if (started.size() <= kMaintenanceTableLimit) return;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> idle;
    for (const auto& [target, at] : started)
        if (running.count(target) == 0) idle.emplace_back(at, target);
    // Oldest start first. With 2070 entries left after the first pass, the 22 oldest idle ones go;
    // if too few are idle, the table stays above the limit.
    std::sort(idle.begin(), idle.end());
    for (const auto& entry : idle) {
        if (started.size() <= kMaintenanceTableLimit) break;
        started.erase(entry.second);
    }
}

}  // namespace engine
