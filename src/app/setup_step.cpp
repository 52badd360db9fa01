#include "app/setup_step.hpp"

#include "commands/memory_maintenance.hpp"
#include "commands/scheduled_task.hpp"

namespace app {

// The scheduled-task loop, the heartbeat loop, then the replay of pending memory maintenance.
void setup_step() {
    commands::scheduled_task::init_scheduled_task_runner();
    commands::scheduled_task::init_heartbeat_runner();
    commands::run_pending_maintenance_compensation();
}

}  // namespace app
