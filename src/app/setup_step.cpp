#include "app/setup_step.hpp"

#include "app/runtime.hpp"
#include "engine/memory_maintenance.hpp"
#include "engine/scheduled_runs.hpp"

namespace app {

// The scheduled-task loop, the heartbeat loop, then the replay of pending memory maintenance. The
// replay's look for pending work (a walk over every session folder) runs on the pool for blocking
// work too, so the step returns at once and the window's first frames and page load never wait on
// the disk.
void setup_step() {
    engine::scheduled::init_scheduled_task_runner();
    engine::scheduled::init_heartbeat_runner();
    runtime::spawn_blocking([] { engine::run_pending_maintenance_compensation(); });
}

}  // namespace app
