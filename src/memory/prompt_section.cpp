// The structured-memory block of a turn's system prompt.
#include "memory/addon.hpp"

namespace memory {

util::Result<std::optional<MemoryPromptSection>> StructuredMemoryAddon::build_prompt_section(
    const MemoryPromptContext&) const {
    return std::optional<MemoryPromptSection>{};
}

}  // namespace memory
