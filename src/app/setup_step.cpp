#include "app/setup_step.hpp"

#include "engine/memory_maintenance.hpp"
#include "engine/scheduled_runs.hpp"

namespace app {

// The scheduled-task loop, the heartbeat loop, then the replay of pending memory maintenance.
void setup_step() {
    engine::scheduled::init_scheduled_task_runner();
    engine::scheduled::init_heartbeat_runner();
    engine::run_pending_maintenance_compensation();
}

}  // namespace app
