#pragma once
// The desktop commands of the page: open a web link or the official website, open a folder in the
// file manager, a terminal or an editor, open the system's screen-recording settings, and write the
// clipboard. The link check and the program runner are shared with the tests.
#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "util/result.hpp"

namespace commands::desktop_cmd {

// Runs a prepared program and words its failure: not found, not started, or a non-zero exit.
util::Status run_open_command(const std::string& label, const platform::ProgramStart& command,
                              const std::optional<std::string>& hint = std::nullopt);
// Checks a web link (http only to loopback hosts, https anywhere) and opens its normalised form.
util::Status open_external_url(const std::string& url);
// The check alone: the normalised link, or the error text.
util::Result<std::string> check_external_url(const std::string& url);

}  // namespace commands::desktop_cmd
