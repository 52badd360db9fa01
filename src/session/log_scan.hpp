#pragma once
// A pass over a session's message log one message at a time (internal to the session module):
// for readers that need a sum over the whole log and must not hold it in memory.
#include <functional>
#include <string_view>

#include "session/session.hpp"

namespace session {

// Calls `on` with each message of the log in order, as `read_session_messages` would list them;
// stops early when `on` gives false. A missing or unreadable log gives no message.
void for_each_session_message(std::string_view id, const std::function<bool(SessionMessage&&)>& on);

}  // namespace session
