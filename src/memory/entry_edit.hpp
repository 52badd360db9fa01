#pragma once
// The memory tab's edits of structured memory entries: a page of entries, a new entry (merged into
// the stored one with the same content key, type, scope, workspace and source session), a partial
// update and a deletion. Every edit runs the legacy import first; create and update hold the
// structured-memory lock across their lookup and write. Errors are Chinese texts.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "memory/entry.hpp"
#include "util/result.hpp"

namespace memory {

struct NewEntryRequest {
    std::optional<std::string> title;  // blank: from the content
    std::string content;
    std::vector<std::string> tags;
    std::optional<bool> enabled;        // absent: enabled
    std::optional<std::string> source;  // blank: "manual"
    std::optional<std::string> source_session_id;
    std::optional<std::string> memory_type;  // absent: "semantic"
    std::optional<std::string> scope;        // absent: "workspace" with a workspace, else "global"
    std::optional<std::string> workspace_id;
    std::optional<double> salience;    // bounded to 0…1; absent 0.6
    std::optional<double> confidence;  // bounded to 0…1; absent 0.7
};

// An absent field keeps the stored value.
struct EntryUpdate {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::string> content;
    std::optional<std::vector<std::string>> tags;
    std::optional<bool> enabled;
    std::optional<std::string> memory_type;
    std::optional<std::string> scope;
    std::optional<std::string> workspace_id;
    std::optional<double> salience;
    std::optional<double> confidence;
    std::optional<bool> invalidate;  // true: disabled and invalidated now; false: valid (and enabled)
};

struct EntryPage {
    std::vector<MemoryEntry> items;
    std::optional<std::uint64_t> next_cursor;  // none after the last page
    std::uint64_t total_count = 0;
};

// `limit` bounded to 1…5000 (absent: all from `cursor`).
util::Result<EntryPage> list_entries(bool include_disabled, std::optional<std::uint32_t> limit,
                                     std::optional<std::uint32_t> cursor);
// The stored entry: new (the store's entry limit then enforced) or the merged duplicate.
util::Result<MemoryEntry> create_or_merge_entry(const NewEntryRequest& request);
util::Result<MemoryEntry> update_entry(const EntryUpdate& update);
// "记忆不存在: " + id when there is none.
util::Status delete_entry(const std::string& id);

}  // namespace memory
