#pragma once
// The rules of the danger test on the words of one command: which programs destroy data or stop
// the machine, which programs run another command (wrappers, nested shells, interpreters, find,
// xargs, execution hooks of awk, sed, vim, git, tar, rsync, ssh, make, …), and the paths and
// devices that make a removal, a move, a sync, a change of permissions or a write destructive.
// Two readings feed it: the plain one (words split at white space, outer quotes removed) and the
// shell reading of shell_reading.hpp. The danger test is true when either finds a dangerous command.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shell_rules::danger {

// The plain reading: the fork bomb ":(){:|:&};:" with white space ignored, then every segment of
// split_shell_command_segments as words split at white space with outer quotes removed and
// lower-cased. Nested shells take all words after their "-c" and are opened only below depth 2.
bool plain_reading_is_dangerous(std::string_view command, std::uint8_t depth);

// The shell reading of a whole line. A line that cannot be read, an unknown program, a nested
// text that is not a literal or nesting deeper than the test follows counts as dangerous.
bool shell_reading_is_dangerous(std::string_view command, std::uint8_t depth);

// The danger test of is_dangerous_run_command_with_depth, answering what it recognised first (the
// innermost form: the wrapped program rather than its wrapper), or nothing for a safe command.
std::optional<std::string> describe(std::string_view command);

}  // namespace shell_rules::danger
