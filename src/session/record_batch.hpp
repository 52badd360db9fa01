#pragma once
// One write per record for a run of updates to one session. While a batch is open on a thread,
// that thread's saves of the session's `state.json` and `task.json` are held in memory as the exact
// text they would write, and its reads of those records see the held text; `commit` then writes
// each held record once, atomically, as the last save would have. The end of a turn saves both
// records twice (its closing task status, then the stored exchange): only the second versions reach
// the disk. The commit waits on the disk once for both: they are flushed together, renamed into
// place, and the session folder is flushed (config::settings::atomic_write_together), so that when
// `commit` returns both are on the disk under their names. A crash before that leaves the versions
// the turn started with, as a crash while the turn ran would.
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "session/session.hpp"
#include "session/task.hpp"
#include "util/result.hpp"

namespace session {

class RecordBatch {
  public:
    explicit RecordBatch(std::string_view session_id);
    // Commits what is still held; its failures then go unreported.
    ~RecordBatch();
    RecordBatch(const RecordBatch&) = delete;
    RecordBatch& operator=(const RecordBatch&) = delete;

    struct Written {
        util::Status state;  // state.json, with the texts `save_session_info` gives
        util::Status task;   // task.json, with the texts `save_task_runtime` gives
    };
    // Writes the held records (state.json renamed first) and closes the batch: later saves write at
    // once. With `FolderFlush::Later` the records are seen at once and are whole on the disk, but
    // their names reach it with the next flush of the session folder (see atomic_write_together).
    Written commit(config::settings::FolderFlush folder = config::settings::FolderFlush::Flush);

  private:
    friend struct RecordBatchAccess;
    struct HeldState {
        SessionInfo info;
        std::string text;
    };
    struct HeldTask {
        TaskRuntimeInfo info;
        std::string text;
    };
    std::string id_;
    std::optional<HeldState> state_;
    std::optional<HeldTask> task_;
    RecordBatch* outer_ = nullptr;
    bool open_ = true;
};

// The store's side of a batch: what this thread's open batch holds for `id` (nullptr when it holds
// nothing: the state as its text, read back like the file, the task as saved, as the task cache
// gives it), and holding a save (false when no open batch is for `id`).
struct RecordBatchAccess {
    static const std::string* held_state_text(std::string_view id);
    static const TaskRuntimeInfo* held_task(std::string_view id);
    static bool hold_state(const SessionInfo& info, const std::string& text);
    static bool hold_task(std::string_view id, const TaskRuntimeInfo& info, const std::string& text);
};

}  // namespace session
