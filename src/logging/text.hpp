#pragma once
// Text helpers of the logging module: UTF-8 checks for names and paths that come from the file
// system or the environment.
#include <string>
#include <string_view>

namespace logging {

bool is_valid_utf8(std::string_view bytes);
// Each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace logging
