#pragma once
// The relay's plain-record JSON reading: keys match exactly, unknown keys are ignored, a repeated
// key anywhere is an error; a field is optional (absent or null leaves it absent), defaulted
// (absent gives "" or 0, null is an error) or required (absent is an error); integers are signed
// 64-bit. Error texts name the field and the problem.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/json.hpp"
#include "util/result.hpp"

namespace remote_chat::strict_json {

// The whole text as one JSON value; a repeated key in any object fails.
util::Result<app::Json> parse(std::string_view text);

// `value` must be an object (`what` names the record in the error).
util::Status expect_object(const app::Json& value, std::string_view what);

util::Result<std::optional<std::string>> optional_text(const app::Json& object, std::string_view key);
util::Result<std::string> defaulted_text(const app::Json& object, std::string_view key);
util::Result<std::string> required_text(const app::Json& object, std::string_view key);
util::Result<std::optional<std::int64_t>> optional_i64(const app::Json& object, std::string_view key);
util::Result<std::int64_t> defaulted_i64(const app::Json& object, std::string_view key);
util::Result<std::int64_t> required_i64(const app::Json& object, std::string_view key);
// The member, or nothing when absent or null.
const app::Json* optional_member(const app::Json& object, std::string_view key);

}  // namespace remote_chat::strict_json
