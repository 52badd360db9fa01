#pragma once
// The strict JSON reader of the DingTalk stream's hot path (every frame, then its data text): the
// same values, the same accepted texts and the same error texts as `strict_json::parse`, read by a
// scanner that copies each string once instead of char by char. A text it refuses goes through
// `strict_json::parse` again, so the error text is that reader's own.
#include <string_view>

#include "app/json.hpp"
#include "util/result.hpp"

namespace remote_chat::protocol {

util::Result<app::Json> read_dingtalk_json(std::string_view text);

}  // namespace remote_chat::protocol
