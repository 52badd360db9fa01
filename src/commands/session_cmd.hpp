#pragma once
// The session commands of the page: the list and detail views, forks, the task list, and the desktop
// helpers (links, folders, settings pane, working folder, clipboard).
#include <optional>
#include <string>

#include "app/json.hpp"
#include "platform/platform.hpp"
#include "session/session.hpp"
#include "util/result.hpp"

namespace app {
class CommandTable;
}

namespace commands {
void register_session_cmd_commands(app::CommandTable& table);
}

namespace commands::session_cmd {

// The row of the session list: the record without pid and compression, fork fields only when set.
app::OrderedJson session_info_to_list_item(const session::SessionInfo& info);
// The record inside a detail answer: the row plus pid, and the compression when there is one.
app::OrderedJson session_detail_info(const session::SessionInfo& info);

// Runs a prepared program and words its failure: not found, not started, or a non-zero exit.
util::Status run_open_command(const std::string& label, const platform::ProgramStart& command,
                              const std::optional<std::string>& hint = std::nullopt);
// Checks a web link (http only to loopback hosts, https anywhere) and opens its normalised form.
util::Status open_external_url(const std::string& url);
// The check alone: the normalised link, or the error text.
util::Result<std::string> check_external_url(const std::string& url);

}  // namespace commands::session_cmd
