#pragma once
// A quick reader for the JSON of Feishu events, which are read on the connection's thread for every
// pushed frame. It handles the common form only (objects, arrays, text without \u escapes,
// integers, true, false, null) and gives up on anything else — other numbers, \u escapes, invalid
// UTF-8, a repeated key, deep nesting, any syntax error — so that the caller falls back to the
// strict reader, which then decides and words the error. What it returns equals what the strict
// reader returns for the same text.
#include <optional>
#include <string_view>

#include "app/json.hpp"

namespace remote_chat::protocol {

std::optional<app::Json> fast_parse_event_json(std::string_view text);

}  // namespace remote_chat::protocol
