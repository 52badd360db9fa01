#pragma once
// The structured memory's write discipline over the entry table: the lock that serialises every
// read-decide-write sequence, the one-time import of the legacy `entries.json`, the dedupe lookup
// and the entry limit.
//
// The lock is a plain mutex, not re-entrant. `ensure_json_migrated` takes it itself, so every
// writer calls the import first and only then takes the lock; inside the locked region the import
// (called again by the dedupe lookup) returns at once on its flag.
#include <mutex>
#include <optional>
#include <string>

#include "memory/entry.hpp"
#include "util/result.hpp"

namespace memory {

// Held around a find-then-write of the structured memory entries, so two writers never both miss
// the same duplicate.
std::mutex& structured_memory_lock();

// Moves the legacy file's entries into the table once per process; later calls cost one atomic
// read. An error leaves the flag unset, so the next call tries again.
util::Status ensure_json_migrated();

// The most recently updated entry of the scope place (disabled ones included) whose content has
// this dedupe key and whose memory type is this one.
util::Result<std::optional<MemoryEntry>> find_by_dedupe_key(const std::string& key,
                                                            const std::string& memory_type,
                                                            const std::string& scope,
                                                            const std::optional<std::string>& workspace_id,
                                                            const std::optional<std::string>& session_id);

// Deletes the least recently updated entries beyond the limit. Delete failures are logged only.
util::Status enforce_entry_limit();

namespace detail {
// Forgets that the import ran, for tests that change the home folder within one process.
void forget_json_migrated();
}  // namespace detail

}  // namespace memory
