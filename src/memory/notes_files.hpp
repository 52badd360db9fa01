#pragma once
// The memory folder's notes files (memory.md and the daily notes) as the memory tab reads them:
// one file's text and the list of files, the main file always first. Read only; the folder is
// created when missing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace memory {

// The text of a notes file: blank or "main" names memory.md, ".md" is added when missing; a name
// with a path separator or ".." is refused ("记忆文件名不合法"). A missing file reads as "".
util::Result<std::string> read_notes_file(const std::optional<std::string>& name);

struct NotesFileItem {
    std::string name;
    const char* kind = "daily";  // "main" for memory.md
    std::uint64_t size_bytes = 0;
    std::optional<std::string> updated_at;  // local "%Y-%m-%d %H:%M:%S"
    std::filesystem::path path;
};
// memory.md first (listed even before it exists), then the other .md files, newest name first.
util::Result<std::vector<NotesFileItem>> list_notes_files();

}  // namespace memory
