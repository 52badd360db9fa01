#pragma once
// HTTP status codes as error texts show them.
#include <string>
#include <string_view>

namespace util::http_status {

// The standard reason phrase of `status` ("Too Many Requests" for 429); empty for a code without one
// here.
std::string_view reason_phrase(long status);

// The number and its reason phrase, "429 Too Many Requests"; the number alone when it has no phrase.
std::string status_text(long status);

}  // namespace util::http_status
