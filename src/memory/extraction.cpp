// Learning from a finished turn: at most one entry per turn, by fixed word rules.
#include "memory/addon.hpp"

namespace memory {

util::Status StructuredMemoryAddon::extract_from_turn(const MemoryTurnContext&) const {
    return {};
}

}  // namespace memory
