// The context commands' rows: get_session_context_info (the tokens a session's context has used, with
// what its compression covers) and compress_session_context (see commands/context_cmd.hpp).
#include "app/dispatch.hpp"
#include "app/record.hpp"
#include "commands/context_cmd.hpp"
#include "session/session.hpp"

namespace commands {

namespace {

// The answer of get_session_context_info: the counts, their sum, and the compression's fields
// (null without one).
struct ContextInfoAnswer {
    // The store's record is kept whole, and the functions below derive from it the values that it
    // does not hold as plain members.
    session::SessionContextInfo info;
};

// Worked out from the two counts at each call, so it cannot disagree with them: 1200 prompt and
// 300 completion tokens give 1500.
std::uint64_t total_tokens(const ContextInfoAnswer& a) {
    return a.info.total_prompt_tokens + a.info.total_completion_tokens;
}
bool has_compression(const ContextInfoAnswer& a) {
    return a.info.compression.has_value();
}
// The test must come before the arrow, which is undefined on an empty optional. The next two
// functions follow the same pattern, so whenever has_compression is false all three values are
// null.
std::optional<std::string> compression_summary(const ContextInfoAnswer& a) {
    if (!a.info.compression) return std::nullopt;
    return a.info.compression->summary;
}
std::optional<std::uint32_t> compressed_up_to(const ContextInfoAnswer& a) {
    if (!a.info.compression) return std::nullopt;
    return a.info.compression->compressed_up_to_message_index;
}
std::optional<std::string> compressed_at(const ContextInfoAnswer& a) {
    if (!a.info.compression) return std::nullopt;
    return a.info.compression->compressed_at;
}

// The tag carries the type, so argument-dependent lookup can find this overload in the type's own
// namespace; keep the two together.
constexpr auto record_fields(app::RecordTag<ContextInfoAnswer>) {
    using R = ContextInfoAnswer;
    using S = session::SessionContextInfo;
    // The pairs of member pointers reach through info, which keeps the answer flat, with no nested
    // info object. The table bears the name of the inner record, not of the wrapper.
    return app::table<R>("SessionContextInfo",
                         app::field<&R::info, &S::total_prompt_tokens>("total_prompt_tokens"),
                         app::field<&R::info, &S::total_completion_tokens>("total_completion_tokens"),
                         app::computed<R>("total_tokens", &total_tokens),
                         app::field<&R::info, &S::message_count>("message_count"),
                         app::computed<R>("has_compression", &has_compression),
                         app::computed<R>("compression_summary", &compression_summary),
                         app::computed<R>("compressed_up_to_message_index", &compressed_up_to),
                         app::computed<R>("compressed_at", &compressed_at));
}

util::Result<ContextInfoAnswer> get_session_context_info(const std::string& session_id) {
    // A failed lookup leaves here with its error, so the wrapper is built only around a loaded
    // record.
    return ContextInfoAnswer{VX_TRY(session::get_session_context_info(session_id))};
}

}  // namespace

void register_context_info_commands(app::CommandTable& t) {
    t.add_sync("get_session_context_info", app::args(app::arg::text("sessionId")), get_session_context_info);
    // Added as async, since this one waits for a model call, unlike the store lookup above.
    t.add_async("compress_session_context",
                app::args(app::arg::record<context::CompressContextRequest>(
                    "req", context::read_compress_context_request)),
                context::compress_session_context);
}

}  // namespace commands
