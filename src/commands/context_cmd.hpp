#pragma once
// The context commands: condensing the older part of a session's log into one summary by a model
// call (`compress_session_context`, run by engine/summaries.hpp), and the token usage that the
// compression leaves behind (`get_session_context_info`, answered by the session store).
#include <cstdint>
#include <optional>
#include <string>

#include "app/envelope.hpp"
#include "app/json.hpp"
#include "util/result.hpp"

namespace commands::context {

struct CompressContextRequest {
    std::string session_id;
    std::optional<std::uint32_t> keep_recent_pairs;
};

// The `req` of compress_session_context: an object (other keys ignored) or an array of exactly two
// elements, session_id then keep_recent_pairs (null allowed).
util::Result<CompressContextRequest> read_compress_context_request(const app::Json& value);

// Runs the whole compression; every failure is an error inside the envelope.
app::ApiResponse compress_session_context(const CompressContextRequest& req);

}  // namespace commands::context
