#pragma once
// A proxy's own refusal, said as the proxy's: the texts every HTTP caller gives for it.
#include <curl/curl.h>

#include <optional>
#include <string>

namespace network {

// A proxy's own refusal in words: a 407 (only a proxy asks for its login), or any answer of a proxy
// to CONNECT but a 2xx. Empty for other codes.
std::optional<std::string> proxy_refusal_text(long status, bool to_connect = false);
// The refusal of the proxy a failed transfer of `easy` went through (its answer to CONNECT), if any.
std::optional<std::string> proxy_connect_refusal(CURL* easy);

}  // namespace network
