#pragma once
// libcurl's process-wide initialisation. curl_global_init must run before the first handle is made
// and must not run twice at once, so every place that makes a libcurl handle asks here first.
#include <string>

#include "util/result.hpp"

namespace network {

// Initialises libcurl on the first call (later callers wait for it) and gives that outcome on
// every call; the error is libcurl's own text.
util::Status curl_ready();

// The text for the failure of a transfer: libcurl's error buffer, else its text for `code`. A
// header line of the answer larger than libcurl takes (100 KB) fails as "Out of memory" (newer
// versions name it "Too large response headers"); while the head has not all arrived, that is
// said as what it is: the answer's header was too large.
std::string transfer_failure_text(int code, const char* error_buffer, bool head_complete);

inline constexpr const char* kHeaderTooLargeText = "服务器返回的响应头过大（超过 100 KB）";

}  // namespace network
