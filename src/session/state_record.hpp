#pragma once
// The `state.json` record and a session folder's record (internal to the session module). Its
// writer is `session_info_json` and its file reader `read_session_info` (session.hpp).
#include <filesystem>
#include <optional>
#include <string_view>

#include "session/session.hpp"
#include "util/result.hpp"

namespace session {

// The lenient reader of a `state.json` text; an empty text gives the default record.
// `damaged`, when given, is set when the text holds something that is not a JSON object.
SessionInfo parse_session_info(std::string_view text, std::string_view id, bool* damaged = nullptr);

// Before a save replaces a `state.json` this process read as damaged, keeps its text beside it as
// `state.json.bak`.
util::Status keep_damaged_record(const std::filesystem::path& state);

// The record of a session folder that is known to exist: `state.json` when present (or held by this
// thread's open batch), the message count from the log when the record gives none.
// `has_state` and `has_log` are what the caller found when it looked at the two files; without
// them the folder is looked at.
std::optional<SessionInfo> read_folder(const std::filesystem::path& dir, std::string_view id, bool has_state,
                                       bool has_log);
std::optional<SessionInfo> read_folder(const std::filesystem::path& dir, std::string_view id);

}  // namespace session
