// The start of an agent turn's task written off the turn's thread, and the wait for it.
#include <condition_variable>
#include <exception>
#include <mutex>

#include "app/runtime.hpp"
#include "session/record_batch.hpp"
#include "session/task.hpp"

namespace session {

struct StartedTask::Shared {
    // Guards done and status; cv waits on it.
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    util::Status status;
};

StartedTask StartedTask::begin(std::string session_id, std::string mode, std::string user_message,
                               std::optional<std::string> project_path) {
    StartedTask started;
    started.shared_ = std::make_shared<Shared>();
    app::runtime::spawn_blocking([shared = started.shared_, id = std::move(session_id),
                                  mode = std::move(mode), message = std::move(user_message),
                                  path = std::move(project_path)] {
        util::Status status;
        try {
            RecordBatch records(id);
            status = start_task(id, mode, message, path);
            // The folder is left to the ending's commit, which flushes it after its own renames and
            // so puts these names on the disk too before the turn reports its end: a crash before
            // that leaves the records the turn started with, as it would while the turn runs.
            RecordBatch::Written written = records.commit(config::settings::FolderFlush::Later);
            // As the saves one by one would report it: the session record's failure first.
            if (status.ok())
                status = !written.state.ok() ? std::move(written.state) : std::move(written.task);
        } catch (const std::exception& e) {
            status = util::err(e.what());
        }
        std::lock_guard lock(shared->mutex);
        shared->status = std::move(status);
        shared->done = true;
        shared->cv.notify_all();
    });
    return started;
}

util::Status StartedTask::wait() {
    if (!shared_) return {};
    std::shared_ptr<Shared> shared = std::move(shared_);
    std::unique_lock lock(shared->mutex);
    shared->cv.wait(lock, [&] { return shared->done; });
    return std::move(shared->status);
}

StartedTask& StartedTask::operator=(StartedTask&& other) noexcept {
    if (this != &other) {
        (void)wait();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

StartedTask::~StartedTask() {
    (void)wait();
}

}  // namespace session
