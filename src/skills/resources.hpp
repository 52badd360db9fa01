#pragma once
// Files compiled into the program from src/skills/resources (the catalogue and the documents).
#include <cstddef>

namespace skills::resources {

struct EmbeddedFile {
    const char* name;
    const char* data;
    std::size_t size;
};

extern const EmbeddedFile kFiles[];
extern const std::size_t kFileCount;

}  // namespace skills::resources
