// compress_session_context: the request read, the engine's compression run, its record answered.
#include "commands/context_cmd.hpp"

#include "app/json_fields.hpp"
#include "engine/summaries.hpp"

namespace commands::context {

util::Result<CompressContextRequest> read_compress_context_request(const app::Json& value) {
    // Declared outside the branch because fields_of may point at it until the last field is read.
    app::Json object;
    const app::Json* fields_of = &value;
    if (value.is_array()) {
        // The size is settled before the indexes below, so an array of one or three elements is
        // refused whole.
        if (value.size() != 2)
            return util::err("invalid length " + std::to_string(value.size()) +
                             ", expected struct CompressContextRequest with 2 elements");
        // Turning the array into an object lets both forms pass the same field checks: ["s1", 4]
        // becomes session_id "s1" and keep_recent_pairs 4.
        object = app::Json{{"session_id", value[0]}, {"keep_recent_pairs", value[1]}};
        fields_of = &object;
    }
    app::JsonFields f(*fields_of, "CompressContextRequest");
    CompressContextRequest r;
    r.session_id = f.text("session_id");
    // The bound handed to the reader keeps the narrowing cast lossless; without a value the
    // optional stays empty.
    if (auto pairs = f.opt_unsigned("keep_recent_pairs", UINT32_MAX))
        r.keep_recent_pairs = static_cast<std::uint32_t>(*pairs);
    // Field errors gather in f, so r counts only after this test.
    if (!f.ok()) return f.error();
    return r;
}

app::ApiResponse compress_session_context(const CompressContextRequest& req) {
    auto done = engine::compress_session_context(req.session_id, req.keep_recent_pairs);
    if (!done.ok()) return app::ApiResponse::error_text(done.error());
    app::OrderedJson data = app::OrderedJson::object();
    data["success"] = true;
    // Only the summary is moved out of done; the numbers read after it are untouched.
    data["summary"] = std::move(done->summary);
    data["compressed_up_to_message_index"] = done->compressed_up_to_message_index;
    data["total_prompt_tokens"] = done->total_prompt_tokens;
    data["total_completion_tokens"] = done->total_completion_tokens;
    return app::ApiResponse::success(std::move(data));
}

}  // namespace commands::context
