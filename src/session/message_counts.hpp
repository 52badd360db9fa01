#pragma once
// The count cache of the message logs, inside the session module: what the appender tells it.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

namespace session {

// After this process appended `lines` whole message lines to a log that ended with a line break:
// the log's count, when it was counted in the state it had just before the append (`before`), is
// carried on to the state after it (`after`), so counting it again reads none of the new bytes.
void count_on_append(const std::filesystem::path& log_path, const struct stat& before,
                     const struct stat& after, std::uint32_t lines);

}  // namespace session
