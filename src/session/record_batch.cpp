// The open batch of each thread and the commit of what it holds.
#include "session/record_batch.hpp"

#include <utility>

namespace session {

// The writes a save does, once its text is made (records.cpp, task_record.cpp).
util::Status write_session_info_text(const SessionInfo& info, const std::string& text);
util::Status write_task_runtime_text(std::string_view id, const TaskRuntimeInfo& info,
                                     const std::string& text);

namespace {

thread_local RecordBatch* open_batch = nullptr;

}  // namespace

RecordBatch::RecordBatch(std::string_view session_id) : id_(session_id), outer_(open_batch) {
    open_batch = this;
}

RecordBatch::~RecordBatch() {
    if (open_) (void)commit();
}

RecordBatch::Written RecordBatch::commit() {
    Written out;
    if (!open_) return out;
    open_ = false;
    // Unlinked first: the writes below are saves like any other.
    if (open_batch == this) open_batch = outer_;
    if (state_) out.state = write_session_info_text(state_->info, state_->text);
    if (task_) out.task = write_task_runtime_text(id_, task_->info, task_->text);
    state_.reset();
    task_.reset();
    return out;
}

const std::string* RecordBatchAccess::held_state_text(std::string_view id) {
    RecordBatch* b = open_batch;
    return b && b->id_ == id && b->state_ ? &b->state_->text : nullptr;
}

const TaskRuntimeInfo* RecordBatchAccess::held_task(std::string_view id) {
    RecordBatch* b = open_batch;
    return b && b->id_ == id && b->task_ ? &b->task_->info : nullptr;
}

bool RecordBatchAccess::hold_state(const SessionInfo& info, const std::string& text) {
    RecordBatch* b = open_batch;
    if (!b || b->id_ != info.id) return false;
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
