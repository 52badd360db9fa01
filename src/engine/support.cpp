/*
 * Cleans texts and ids, caches text files and keeps track of running tasks. Pet ids and task types
 * pass through one character filter and are then cut by whole characters. The file cache and the
 * set of running task ids are process-wide, each behind its own mutex and reached through an
 * accessor. A file's modification time decides whether its cached text is still used, and a guard
 * object holds an id in the running set until it is destroyed or assigned over. The tool-id and
 * pruning functions work on tables owned by the caller.
 */
#include "engine/support.hpp"

#include <algorithm>
#include <mutex>

#include "config/settings.hpp"
#include "llm/llm.hpp"
#include "util/text.hpp"

namespace engine {

namespace {

constexpr std::size_t kPetIdChars = 32;
constexpr std::size_t kTaskTypeChars = 24;
constexpr std::size_t kMaxTaskTypes = 12;
constexpr std::size_t kPetProviderChars = 64;
constexpr std::size_t kPetModelChars = 128;
constexpr int kMaxIdSuffix = 999;
constexpr std::size_t kMaintenanceTableLimit = 2048;
constexpr auto kMaintenanceStaleAfter = std::chrono::seconds(1800);

// Steps shared by pet ids and task types: clean the characters, then trim "_" and "-".
std::string clean_id_characters(std::string_view text) {
    std::string_view t = util::trim(text);
    std::string out;
    out.reserve(t.size());
    bool in_blank_run = false;
    for (std::size_t p = 0; p < t.size();) {
        char32_t c = util::decode_utf8(t, p);
        if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            out += static_cast<char>(c);
            in_blank_run = false;
        } else if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
            // A dropped character does not end a blank run, so "a 中 b" becomes "a_b" with a single
            // underscore.
            if (!in_blank_run) out += '_';
            in_blank_run = true;
        }
    }
    auto trim_char = [&out](char c) {
        std::size_t first = out.find_first_not_of(c);
        if (first == std::string::npos) {
            out.clear();
            return;
        }
        out.erase(out.find_last_not_of(c) + 1);
        out.erase(0, first);
    };
    // The order matters, as each trim runs once: "_-a-_" becomes "a", but "-_a" becomes "_a".
    trim_char('_');
    trim_char('-');
    return out;
}

// What was last seen at a path. A missing file is remembered too, with exists false, which tells
// it apart from an empty one.
struct CachedTextFile {
    std::string content;
    std::optional<config::settings::FileTime> modified;
    bool exists = false;
};

struct TextFileCache {
    std::mutex mutex;
    std::unordered_map<std::string, CachedTextFile> entries;
};

TextFileCache& text_file_cache() {
    static TextFileCache cache;
    return cache;
}

struct RunningScheduledTasks {
    std::mutex mutex;
    std::unordered_set<std::string> ids;
};

RunningScheduledTasks& scheduled_task_executions() {
    static RunningScheduledTasks running;
    return running;
}

}  // namespace

std::string trim_to_max_chars(std::string_view text, std::size_t max) {
    std::string_view t = util::trim(text);
    std::size_t p = 0;
    // Here n counts characters while p counts bytes, so the cut falls between characters: "中文a"
    // with max 2 ends at p = 6.
    for (std::size_t n = 0; n < max && p < t.size(); ++n) util::decode_utf8(t, p);
    return std::string(t.substr(0, p));
}

std::optional<config::types::ApiProtocol> parse_api_protocol(std::string_view text) {
    using config::types::ApiProtocol;
    std::string t = util::ascii_lower(util::trim(text));
    if (t == "anthropic") return ApiProtocol::Anthropic;
    if (t == "openai") return ApiProtocol::OpenAI;
    if (t == "gemini") return ApiProtocol::Gemini;
    if (t == "openai_response" || t == "openai response") return ApiProtocol::OpenAIResponse;
    return std::nullopt;
}

std::string sanitize_pet_agent_id(std::string_view text) {
    return trim_to_max_chars(clean_id_characters(text), kPetIdChars);
}

std::optional<std::string> unique_pet_agent_id(std::string_view raw, std::unordered_set<std::string>& taken) {
    std::string base = sanitize_pet_agent_id(raw);
    if (base.empty()) return std::nullopt;
    // The insert tests and claims the id in one step. With "cat" and "cat-2" taken, a further
    // "cat" becomes "cat-3".
    if (taken.insert(base).second) return base;
    for (int n = 2; n <= kMaxIdSuffix; ++n) {
        std::string candidate = trim_to_max_chars(base + "-" + std::to_string(n), kPetIdChars);
        if (taken.insert(candidate).second) return candidate;
    }
    return std::nullopt;
}

std::vector<std::string> normalize_pet_task_types(const std::vector<std::string>& types) {
    std::vector<std::string> out;
    for (const std::string& raw : types) {
        if (out.size() >= kMaxTaskTypes) break;
        std::string cleaned = clean_id_characters(raw);
        if (cleaned.empty()) continue;
        // Cut before the comparison, so types that differ only after their 24th character count as
        // repeats.
        cleaned = trim_to_max_chars(cleaned, kTaskTypeChars);
        if (std::find(out.begin(), out.end(), cleaned) != out.end()) continue;
        out.push_back(std::move(cleaned));
    }
    return out;
}

PetModelBinding normalize_pet_model_binding(std::string_view provider_id, std::string_view protocol,
                                            std::string_view model_id) {
    std::string provider = trim_to_max_chars(provider_id, kPetProviderChars);
    std::string model = trim_to_max_chars(model_id, kPetModelChars);
    auto parsed = parse_api_protocol(protocol);
    if (provider.empty() || model.empty() || !parsed) return {};
    return {std::move(provider), std::string(config::types::protocol_stored_text(*parsed)), std::move(model)};
}

void normalize_tool_call_ids(std::vector<llm::ToolCall>& calls, std::string_view request_id,
                             std::uint64_t round, std::unordered_set<std::string>& used_ids) {
    std::size_t position = 0;
    for (llm::ToolCall& call : calls) {
        // Calls that have an id are counted too: a blank second call in round 3 of request "r"
        // becomes "r-tool-3-2".
        ++position;
        std::string base = util::trim_copy(call.id);
        if (base.empty())
            base =
                std::string(request_id) + "-tool-" + std::to_string(round) + "-" + std::to_string(position);
        // Suffixes are added to base, not to the last try, so three calls named "a" become "a",
        // "a-2" and "a-3".
        std::string candidate = base;
        for (std::uint64_t n = 2; used_ids.count(candidate) != 0; ++n)
            candidate = base + "-" + std::to_string(n);
        used_ids.insert(candidate);
        call.id = std::move(candidate);
    }
}

util::Result<std::optional<std::string>> read_cached_text_file(const std::filesystem::path& path) {
    // The time is taken before the text. If the file changes in between, the new text is stored
    // under the older time, and the next call sees a different time and reads again.
    auto time = config::settings::file_modified_at(path);
    if (!time) return util::err("读取文件元信息失败 " + path.string() + ": " + time.error());
    const std::optional<config::settings::FileTime>& modified = *time;
    TextFileCache& cache = text_file_cache();
    {
        // The block frees the lock before the disk read, so a slow file does not hold up other
        // lookups.
        std::lock_guard lock(cache.mutex);
        auto it = cache.entries.find(path.string());
        if (it != cache.entries.end() && it->second.modified == modified) {
            if (!it->second.exists) return std::optional<std::string>();
            return std::optional<std::string>(it->second.content);
        }
        if (!modified) {
            cache.entries[path.string()] = CachedTextFile{};
            return std::optional<std::string>();
        }
    }
    auto text = config::settings::read_text_file(path);
    if (!text) return util::err("读取文件失败 " + path.string() + ": " + text.error());
    if (!util::is_valid_utf8(*text))
        return util::err("读取文件失败 " + path.string() + ": stream did not contain valid UTF-8");
    std::lock_guard lock(cache.mutex);
    cache.entries[path.string()] = CachedTextFile{*text, modified, true};
    return std::optional<std::string>(std::move(*text));
}

void refresh_cached_text_file(const std::filesystem::path& path, std::string_view content) {
    // Read after the write, so that the time belongs to the new text. When it cannot be read none
    // is stored, and a later lookup that finds a time reads the file again.
    auto time = config::settings::file_modified_at(path);
    std::optional<config::settings::FileTime> modified = time ? *time : std::nullopt;
    TextFileCache& cache = text_file_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries[path.string()] = CachedTextFile{std::string(content), modified, true};
}

std::optional<ScheduledTaskExecutionGuard> ScheduledTaskExecutionGuard::acquire(std::string_view task_id) {
    std::string id = util::trim_copy(task_id);
    if (id.empty()) return std::nullopt;
    RunningScheduledTasks& running = scheduled_task_executions();
    std::lock_guard lock(running.mutex);
    if (!running.ids.insert(id).second) return std::nullopt;
    // The temporary guard is moved into the optional and destroyed while the lock is still held.
    // Its release must therefore return on the empty id before locking, or this thread would lock
    // the same mutex twice.
    return ScheduledTaskExecutionGuard(std::move(id));
}

ScheduledTaskExecutionGuard::ScheduledTaskExecutionGuard(ScheduledTaskExecutionGuard&& other) noexcept
    : task_id_(std::move(other.task_id_)) {
    // A moved-from string has unspecified content; clearing it ensures that the old guard cannot
    // release the id its successor holds.
    other.task_id_.clear();
}

ScheduledTaskExecutionGuard& ScheduledTaskExecutionGuard::operator=(
    ScheduledTaskExecutionGuard&& other) noexcept {
    if (this != &other) {
        // The id held so far must leave the running set before it is overwritten, or it could not
        // be acquired again.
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
    RunningScheduledTasks& running = scheduled_task_executions();
    std::lock_guard lock(running.mutex);
    running.ids.erase(task_id_);
    task_id_.clear();
}

void prune_memory_soul_maintenance_tracking(
    const std::unordered_set<std::string>& running,
    std::unordered_map<std::string, std::chrono::steady_clock::time_point>& started,
    std::chrono::steady_clock::time_point now) {
    if (started.size() <= kMaintenanceTableLimit) return;
    std::erase_if(started, [&](const auto& entry) {
        // A running target stays however long ago it started; an idle one goes in this pass only
        // when older than 1800 s.
        return running.count(entry.first) == 0 && now - entry.second > kMaintenanceStaleAfter;
    });
    if (started.size() <= kMaintenanceTableLimit) return;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> idle;
    for (const auto& [target, at] : started)
        if (running.count(target) == 0) idle.emplace_back(at, target);
    std::sort(idle.begin(), idle.end());
    for (const auto& entry : idle) {
        // Of 2100 entries with 30 running and none stale, the 52 oldest idle ones go. If the
        // running ones alone exceed the limit, the table stays above it.
        if (started.size() <= kMaintenanceTableLimit) break;
        started.erase(entry.second);
    }
}

}  // namespace engine
