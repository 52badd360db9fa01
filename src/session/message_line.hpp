#pragma once
// The message line inside the session module: what the appender writes and the readers check,
// and the blank-line rule every reader and counter shares.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/json.hpp"
#include "session/session.hpp"
#include "util/result.hpp"

namespace session {

inline bool is_blank_byte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// A line of only blanks is no message and no loss.
bool is_blank_line(std::string_view line);

// The whole line of one message with its "\n", keys in byte order.
util::Result<std::string> message_line(std::string_view role, std::string_view content,
                                       std::string_view timestamp, const app::Json* extra);

// One message line in two parts around its content's JSON string: the keys before "content"
// (with its key) and the rest of the object with the line break. Keys in byte order, as the
// library writes the object.
struct LineAroundContent {
    std::string head;
    std::string tail;
};

util::Result<LineAroundContent> line_around_content(std::string_view role, std::string_view timestamp,
                                                    const app::Json* extra);

// Whether a line would read as a message, checked without building it: the same answer as
// read_log_line, several times faster, for lines a window reader only skips.
bool passes_line_rule(std::string_view raw);

// One line of the log as a message. Readers skip a line that is not UTF-8 and go on: one damaged
// line must not hide the rest of the log.
std::optional<SessionMessage> read_log_line(std::string_view line);

// A log opened as a stdio stream.
struct LogFileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using LogFile = std::unique_ptr<std::FILE, LogFileCloser>;

}  // namespace session
