#pragma once
// The session action commands' background work: the forced memory update that
// force_memory_update_cmd starts for one message of a session.
#include <optional>
#include <string>

namespace commands::session_action_cmd {

struct ForceMemoryUpdateJob {
    std::string session_id;
    std::string message_content;
    std::string message_role;
    std::optional<std::string> character_id;  // the session's, as recorded when the command ran
};

// Pairs the message with the newest stored message of the other side among the session's last 20
// and runs the memory update on that exchange. Reports only on standard error: a pair with a missing
// or blank side is skipped with one line there. Runs on its own detached thread in the program.
void force_memory_update_worker(const ForceMemoryUpdateJob& job);

}  // namespace commands::session_action_cmd
