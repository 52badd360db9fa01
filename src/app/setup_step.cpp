#include "app/setup_step.hpp"

#include "commands/scheduled_task.hpp"

namespace app {

// The scheduler (scheduled-task runner, heartbeat runner) and the character store (pending memory
// maintenance) add their calls here, in that order.
void setup_step() {
    commands::scheduled_task::init_scheduled_task_runner();
    commands::scheduled_task::init_heartbeat_runner();
}

}  // namespace app
