#pragma once
// Secrets out of error texts. Every secret the program decrypts or stores is remembered here for
// the life of the process, and every error text is made through hide() (util::err and its kin
// call it): a server that echoes the key it was sent, a URL with a key in its query, a header
// quoted back, never put a secret into what is shown, stored, logged, traced or counted.
#include <string>
#include <string_view>

namespace util::secret_text {

inline constexpr std::string_view kHidden = "[REDACTED]";

// Remembers `secret` (blank-trimmed; shorter than 8 characters is not a secret worth a search and
// would mangle ordinary words).
void remember(std::string_view secret);

// `text` with every remembered secret (as is, percent- and form-encoded) replaced, and the value
// after "Bearer ", "key=", "token=" and "secret=" hidden when it is 8 or more characters.
std::string hide(std::string text);

}  // namespace util::secret_text
