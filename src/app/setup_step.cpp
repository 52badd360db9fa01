#include "app/setup_step.hpp"

#include "commands/memory_maintenance.hpp"

namespace app {

// The scheduler (scheduled-task runner, heartbeat runner) adds its calls before the replay of
// pending memory maintenance, which comes last.
void setup_step() {
    commands::run_pending_maintenance_compensation();
}

}  // namespace app
