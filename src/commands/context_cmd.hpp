#pragma once
// The context commands: condensing the older part of a session's log into one summary by a model
// call (`compress_session_context`), and the token usage that the compression leaves behind
// (`get_session_context_info`, answered by the session store).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/envelope.hpp"
#include "app/json.hpp"
#include "session/session.hpp"
#include "util/result.hpp"

namespace commands::context {

struct CompressContextRequest {
    std::string session_id;
    std::optional<std::uint32_t> keep_recent_pairs;
};

// The `req` of compress_session_context: an object (other keys ignored) or an array of exactly two
// elements, session_id then keep_recent_pairs (null allowed).
util::Result<CompressContextRequest> read_compress_context_request(const app::Json& value);

// The text handed to the model for summarising the messages at positions [begin, split), behind the
// earlier summary when there is one, cut to its first 12000 characters.
struct CompressionTranscript {
    std::string text;
    // The position after the last message whose whole line is inside `text` (`split` when nothing
    // was cut away). Only the messages before it count as summarised: a message the cut dropped, or
    // cut short, was not seen by the model and must stay in the live context.
    std::size_t covered_end = 0;
};
CompressionTranscript build_compression_transcript(const std::vector<session::SessionMessage>& messages,
                                                   std::size_t begin, std::size_t split,
                                                   const session::ContextCompression* previous);

// Runs the whole compression; every failure is an error inside the envelope.
app::ApiResponse compress_session_context(const CompressContextRequest& req);

}  // namespace commands::context
