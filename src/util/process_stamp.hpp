#pragma once
// Which process holds a claim: its id and its start time (in clock ticks since boot), so that a
// claim of a process that has ended is known as such even when its id was given to another one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

struct ProcessStamp {
    std::int64_t pid = 0;
    std::uint64_t started = 0;
    bool operator==(const ProcessStamp&) const = default;
};

// This process's stamp.
ProcessStamp own_process_stamp();
// "<pid>-<start>", the form kept in claims and claim file names; read back by `parse_process_stamp`.
std::string process_stamp_text(const ProcessStamp& stamp);
std::optional<ProcessStamp> parse_process_stamp(std::string_view text);
// Whether the process of `stamp` still runs: its id exists and started at the same tick.
bool process_is_alive(const ProcessStamp& stamp);

}  // namespace util
