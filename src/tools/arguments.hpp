#pragma once
// The tools' arguments as read from the model's call, and the texts the tools hand back to it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/json.hpp"
#include "util/result.hpp"

namespace tools {

// A required text argument: "缺少参数: <key>" when missing or not a string. Identifiers (paths,
// names, commands, ids) holding U+0000 are refused, since the system calls would cut them there.
util::Result<std::string> text_arg(const app::Json& args, std::string_view key, bool identifier = true);
// A text argument that may be missing; an identifier holding U+0000 is still refused.
util::Result<std::optional<std::string>> optional_text_arg(const app::Json& args, std::string_view key);
// A boolean that is not a JSON boolean counts as absent.
std::optional<bool> bool_arg(const app::Json& args, std::string_view key);

std::string format_size(std::uint64_t bytes);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);
// Bytes as text, every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tools
