// The open batch of each thread and the commit of what it holds.
#include "session/record_batch.hpp"

#include <filesystem>
#include <utility>
#include <vector>

namespace session {

// The two halves of a save around its write, once its text is made (records.cpp, task_record.cpp):
// the file's path with its folder made, then what follows a write (the caches, the error text).
util::Result<std::filesystem::path> session_info_file(const SessionInfo& info);
void session_info_written(const SessionInfo& info);
util::Error session_info_write_error(const config::settings::ReplaceFailure& failure);
util::Result<std::filesystem::path> task_runtime_file(std::string_view id);
util::Status task_runtime_written(std::string_view id, const TaskRuntimeInfo& info,
                                  const std::filesystem::path& path, util::Status written);

namespace {

// Batches on one thread nest: this points at the innermost, and each batch keeps the one it
// covered in `outer_`. Lookups check this batch alone, so an outer batch for another id, or even
// the same id, isn't consulted while an inner one is open.
thread_local RecordBatch* open_batch = nullptr;

}  // namespace

// `outer_` must take the old `open_batch` before the body overwrites it. The thread keeps the
// object's address, so a batch has to stay where it was built.
RecordBatch::RecordBatch(std::string_view session_id) : id_(session_id), outer_(open_batch) {
    open_batch = this;
}

RecordBatch::~RecordBatch() {
    // Runs with the default `FolderFlush::Flush`, so leaving the scope can wait on the disk.
    if (open_) (void)commit();
}

RecordBatch::Written RecordBatch::commit(config::settings::FolderFlush folder) {
    Written out;
    // A second call, such as the destructor's after an explicit commit, writes nothing and returns
    // two default statuses.
    if (!open_) return out;
    open_ = false;
    // Unlinked first: the writes below are saves like any other.
    if (open_batch == this) open_batch = outer_;
    std::vector<config::settings::FileReplacement> files;
    // Either record may be absent, so each remembers its own place in `files`: with only a task
    // held, `task_at` is 0 and `state_at` stays empty.
    std::optional<std::size_t> state_at, task_at;
    if (state_) {
        // A path that can't be prepared drops this record alone; the task is still tried.
        if (auto path = session_info_file(state_->info); !path.ok()) {
            out.state = path.take_error();
        } else {
            state_at = files.size();
            files.push_back({std::move(path).value(), state_->text});
        }
    }
    if (task_) {
        if (auto path = task_runtime_file(id_); !path.ok()) {
            out.task = path.take_error();
        } else {
            task_at = files.size();
            files.push_back({std::move(path).value(), task_->text});
        }
    }
    if (!files.empty()) {
        auto failures = config::settings::replace_files_together(files, folder);
        if (state_at) {
            // `failures` runs parallel to `files`; an empty entry means that file was replaced.
            if (const auto& f = failures[*state_at]) {
                out.state = session_info_write_error(*f);
            } else {
                session_info_written(state_->info);
            }
        }
        if (task_at) {
            util::Status written;
            if (const auto& f = failures[*task_at]) written = config::settings::atomic_write_error(*f);
            // Called after a failed write too, with the error in `written`, whereas the state's
            // follow-up runs on success alone.
            out.task = task_runtime_written(id_, task_->info, files[*task_at].path, std::move(written));
        }
    }
    state_.reset();
    task_.reset();
    return out;
}

const std::string* RecordBatchAccess::held_state_text(std::string_view id) {
    RecordBatch* b = open_batch;
    // The pointer leads into the batch itself: the next held state or the commit ends its life.
    return b && b->id_ == id && b->state_ ? &b->state_->text : nullptr;
}

const TaskRuntimeInfo* RecordBatchAccess::held_task(std::string_view id) {
    RecordBatch* b = open_batch;
    return b && b->id_ == id && b->task_ ? &b->task_->info : nullptr;
}

bool RecordBatchAccess::hold_state(const SessionInfo& info, const std::string& text) {
    RecordBatch* b = open_batch;
    if (!b || b->id_ != info.id) return false;
    // Replaces any earlier held save whole, so the text and the info always come from the same
    // save.
    b->state_ = RecordBatch::HeldState{info, text};
    return true;
}

bool RecordBatchAccess::hold_task(std::string_view id, const TaskRuntimeInfo& info, const std::string& text) {
    RecordBatch* b = open_batch;
    if (!b || b->id_ != id) return false;
    b->task_ = RecordBatch::HeldTask{info, text};
    return true;
}

}  // namespace session
