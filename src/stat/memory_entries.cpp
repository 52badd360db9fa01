// The two memory-table operations the data commands need: counting and clearing the structured
// memory entries. The memory system's own row operations live beside these.
#include "stat/stat.hpp"

using util::sqlite::Connection;

namespace stats {

util::Result<std::int64_t> count_memory_entries_db_filtered(bool include_disabled) {
    return with_conn([&](Connection& conn) -> util::Result<std::int64_t> {
        auto stmt = conn.prepare(include_disabled ? "SELECT COUNT(*) FROM memory_entries"
                                                  : "SELECT COUNT(*) FROM memory_entries WHERE enabled = 1");
        if (!stmt) return util::err("统计记忆数量失败: " + stmt.error());
        auto row = stmt->step();
        if (!row) return util::err("统计记忆数量失败: " + row.error());
        if (!*row) return util::err("统计记忆数量失败: 没有结果");
        return stmt->column_int64(0);
    });
}

util::Result<std::uint64_t> clear_memory_entries_db() {
    return with_conn([](Connection& conn) -> util::Result<std::uint64_t> {
        auto stmt = conn.prepare("DELETE FROM memory_entries");
        if (!stmt) return util::err("清空结构化记忆失败: " + stmt.error());
        if (auto r = stmt->run(); !r) return util::err("清空结构化记忆失败: " + r.error());
        return static_cast<std::uint64_t>(conn.changes());
    });
}

}  // namespace stats
