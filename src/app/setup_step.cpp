#include "app/setup_step.hpp"

namespace app {

// The scheduler (scheduled-task runner, heartbeat runner) and the character store (pending memory
// maintenance) add their calls here, in that order.
void setup_step() {}

}  // namespace app
