#pragma once
// The two summarisers: inside a streamed turn, the older rounds of a long conversation replaced by a
// model's summary before the next round (`summarise_if_long`); and the context compression, the
// older part of a session's stored log condensed into one summary kept in the session record
// (`compress_session_context`). Both ask a model through the conversation's route and policy.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session/session.hpp"
#include "util/result.hpp"

namespace engine {

struct TurnInput;
struct TurnProgress;

// Before a round of an agent turn: when the conversation holds more messages than the settings
// allow, the older ones (cut where no tool call is parted from its results) become one summary
// message by the turn's model. A failure is logged and leaves the conversation as it is; so does a
// stop of the turn, which ends the summary's request at once.
void summarise_if_long(const TurnInput& turn, TurnProgress& progress);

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

// The compression as stored: the summary, the position it covers and the token totals of the
// covered messages.
struct ContextCompressionDone {
    std::string summary;
    std::uint32_t compressed_up_to_message_index = 0;
    std::uint64_t total_prompt_tokens = 0;
    std::uint64_t total_completion_tokens = 0;
};

// Condenses the session's messages before the last `keep_recent_pairs` exchanges (3 when absent,
// bounded to 1…20) that no earlier compression covered, by the fast model (general when fast is
// not usable), and stores the record. Every failure is a Chinese error text; nothing is stored
// then.
util::Result<ContextCompressionDone> compress_session_context(std::string_view session_id,
                                                              std::optional<std::uint32_t> keep_recent_pairs);

}  // namespace engine
