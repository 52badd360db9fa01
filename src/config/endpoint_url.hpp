#pragma once
// The checks of the endpoint addresses a user stores: a model provider's base URL and a speech
// vendor's endpoint. Callers trim. Errors are the settings page's Chinese texts.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace config::settings {

// Trimmed, then every trailing "/" removed: the form a base URL is checked and stored in.
std::string normalize_base_url(std::string_view url);
// Non-empty, an absolute URL, http or https.
util::Status validate_base_url(std::string_view url);
// Non-empty, an absolute URL, http(s) or ws(s).
util::Status validate_tts_endpoint_url(std::string_view url);

}  // namespace config::settings
