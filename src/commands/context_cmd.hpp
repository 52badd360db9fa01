#pragma once
// The context commands: condensing the older part of a session's log into one summary by a model
// call (`compress_session_context`, run by engine/summaries.hpp), and the token usage that the
// compression leaves behind (`get_session_context_info`, answered by the session store).
#include <cstdint>
#include <optional>
#include <string>

#include "app/json.hpp"
#include "app/record.hpp"
#include "util/result.hpp"

namespace commands::context {

struct CompressContextRequest {
    std::string session_id;
    std::optional<std::uint32_t> keep_recent_pairs;
};

// The page's form of the request; the reading itself is read_compress_context_request's.
constexpr auto record_fields(app::RecordTag<CompressContextRequest>) {
    using R = CompressContextRequest;
    return app::table<R>("CompressContextRequest", app::field<&R::session_id>("session_id"),
                         app::field<&R::keep_recent_pairs>("keep_recent_pairs"));
}

// The stored compression; `success` is always true (a failure is the envelope's error).
struct CompressContextAnswer {
    bool success = true;
    std::string summary;
    std::uint32_t compressed_up_to_message_index = 0;
    std::uint64_t total_prompt_tokens = 0;
    std::uint64_t total_completion_tokens = 0;
};

constexpr auto record_fields(app::RecordTag<CompressContextAnswer>) {
    using R = CompressContextAnswer;
    return app::table<R>("CompressContextAnswer", app::field<&R::success>("success"),
                         app::field<&R::summary>("summary"),
                         app::field<&R::compressed_up_to_message_index>("compressed_up_to_message_index"),
                         app::field<&R::total_prompt_tokens>("total_prompt_tokens"),
                         app::field<&R::total_completion_tokens>("total_completion_tokens"));
}

// The `req` of compress_session_context: an object (other keys ignored) or an array of exactly two
// elements, session_id then keep_recent_pairs (null allowed).
util::Result<CompressContextRequest> read_compress_context_request(const app::Json& value);

// Runs the whole compression; every failure is an error inside the envelope.
util::Result<CompressContextAnswer> compress_session_context(const CompressContextRequest& req);

}  // namespace commands::context
