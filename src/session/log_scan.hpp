#pragma once
// Passes over a session's files (internal to the session module): the message log one message at
// a time, for readers that need a sum over the whole log and must not hold it in memory, and the
// line loop under every forward reader of a log.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "session/session.hpp"

namespace session {

// Calls `on` with each message of the log in order, as `read_session_messages` would list them;
// stops early when `on` gives false. A missing or unreadable log gives no message.
void for_each_session_message(std::string_view id, const std::function<bool(SessionMessage&&)>& on);

// Reads a file forwards line by line through an 8 KiB buffer; `on_line` gets each line without its
// "\n" and returns false to stop. A read error ends the reading (the unfinished last line is not
// given) and is given back as its reason.
template <class F>
std::optional<std::string> for_each_line(std::FILE* f, F on_line) {
    char buf[8192];
    std::string line;
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        std::size_t start = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') continue;
            line.append(buf + start, i - start);
            if (!on_line(line)) return std::nullopt;
            line.clear();
            start = i + 1;
        }
        line.append(buf + start, n - start);
    }
    if (std::ferror(f)) return std::string(std::strerror(errno));
    if (!line.empty()) on_line(line);
    return std::nullopt;
}

}  // namespace session
