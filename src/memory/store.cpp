// The structured-memory lock, the dedupe lookup and the entry limit.
#include "memory/store.hpp"

#include "logging/logging.hpp"
#include "stats/stat.hpp"

namespace memory {

namespace {
constexpr std::string_view kLogTarget = "vexalo_work_lib::memory";
}

std::mutex& structured_memory_lock() {
    static std::mutex lock;
    return lock;
}

util::Result<std::optional<MemoryEntry>> find_by_dedupe_key(const std::string& key,
                                                            const std::string& memory_type,
                                                            const std::string& scope,
                                                            const std::optional<std::string>& workspace_id,
                                                            const std::optional<std::string>& session_id) {
    using Found = std::optional<MemoryEntry>;
    VX_TRY(ensure_json_migrated());
    auto rows = VX_TRY(stats::list_memory_entries_for_scope_db(scope, workspace_id, session_id, true));
    for (const auto& row : rows) {
        if (normalize_memory_type(row.memory_type, "semantic") != memory_type) continue;
        if (normalize_dedupe_key(row.content) != key) continue;
        return Found{entry_from_row(row)};
    }
    return Found{};
}

util::Status enforce_entry_limit() {
    auto count = VX_TRY(stats::count_memory_entries_db_filtered(true));
    if (count <= static_cast<std::int64_t>(kEntryLimit)) return {};
    // The rows past the first 2000 of the newest-first order are exactly the ones to drop; reading
    // only them keeps a create at the limit from parsing the whole table.
    auto rows =
        VX_TRY(stats::list_memory_entries_db(true, std::nullopt, static_cast<std::uint32_t>(kEntryLimit)));
    std::int64_t excess = count - static_cast<std::int64_t>(kEntryLimit);
    for (auto it = rows.rbegin(); it != rows.rend() && excess > 0; ++it, --excess) {
        auto deleted = stats::delete_memory_entry_db(it->id);
        if (!deleted) {
            logging::warn(kLogTarget,
                          "enforce_entry_limit: 删除记忆条目 " + it->id + " 失败: " + deleted.error());
        }
    }
    return {};
}

}  // namespace memory
