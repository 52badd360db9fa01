#include "program/setup_step.hpp"

#include <atomic>

#include "app/runtime.hpp"
#include "program/startup.hpp"
#include "engine/memory_maintenance.hpp"
#include "engine/scheduled_runs.hpp"
#include "logging/logging.hpp"

namespace program {

namespace {

std::atomic<bool> setup_step_ran{false};

}  // namespace

// The scheduled-task loop, the heartbeat loop, then the replay of pending memory maintenance. The
// replay's look for pending work (a walk over every session folder) runs on the pool for blocking
// work too, so the step returns at once and the window's first frames and page load never wait on
// the disk. Each loop has its own once flag; the whole step has one too, so a second call (a second
// activation of the shell, a driver that also runs it) neither starts a loop nor replays the
// pending maintenance a second time while the first replay may still be running.
void setup_step() {
    if (setup_step_ran.exchange(true)) {
        logging::debug("vexalo_work_lib", "设置步骤已执行过，本次不再启动");
        return;
    }
    log_startup_step(11, "setup_step");
    engine::scheduled::init_scheduled_task_runner();
    log_startup_step(11, "init_scheduled_task_runner");
    engine::scheduled::init_heartbeat_runner();
    log_startup_step(11, "init_heartbeat_runner");
    app::runtime::spawn_blocking([] { engine::run_pending_maintenance_compensation(); });
    log_startup_step(11, "run_pending_maintenance_compensation");
}

}  // namespace program
