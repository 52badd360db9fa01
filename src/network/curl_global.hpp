#pragma once
// libcurl's process-wide initialisation. curl_global_init must run before the first handle is made
// and must not run twice at once, so every place that makes a libcurl handle asks here first.
#include "util/result.hpp"

namespace network {

// Initialises libcurl on the first call (later callers wait for it) and gives that outcome on
// every call; the error is libcurl's own text.
util::Status curl_ready();

}  // namespace network
