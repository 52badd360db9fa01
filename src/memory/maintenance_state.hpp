#pragma once
// Inside the maintenance: the installed engine services, shared by the scheduling and the run.
#include "memory/maintenance.hpp"

namespace memory {

// The hooks installed by the engine; empty functions before that.
const MaintenanceHooks& maintenance_hooks();

}  // namespace memory
