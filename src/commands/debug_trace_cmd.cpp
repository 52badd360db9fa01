// Commands of the diagnostics view: trace sessions, traces, trace events, totals and clean-up.
#include "app/dispatch.hpp"
#include "app/record.hpp"
#include "commands/register.hpp"
#include "debug_trace/debug_trace.hpp"
#include "util/text.hpp"

namespace debug_trace {

// Stands in debug_trace, the namespace of the item type, so that argument-dependent lookup through
// the tag can find it.
constexpr auto record_fields(app::RecordTag<TraceSessionItem>) {
    using R = TraceSessionItem;
    return app::table<R>("TraceSessionItem", app::field<&R::session_id>("session_id"),
                         app::field<&R::trace_count>("trace_count"),
                         app::field<&R::latest_modified_at>("latest_modified_at"));
}

constexpr auto record_fields(app::RecordTag<TraceFileItem>) {
    using R = TraceFileItem;
    return app::table<R>("TraceFileItem", app::field<&R::request_id>("request_id"),
                         app::field<&R::size_bytes>("size_bytes"), app::field<&R::modified_at>("modified_at"),
                         app::field<&R::event_count>("event_count"));
}

}  // namespace debug_trace

namespace commands {

namespace {

// The stats command fills this by position, so reordering the members would silently put numbers
// under the wrong keys.
struct DebugTraceStats {
    std::size_t session_count = 0;
    std::uint64_t total_traces = 0;
    std::uint64_t total_size_bytes = 0;
};

constexpr auto record_fields(app::RecordTag<DebugTraceStats>) {
    using R = DebugTraceStats;
    return app::table<R>("DebugTraceStats", app::field<&R::session_count>("session_count"),
                         app::field<&R::total_traces>("total_traces"),
                         app::field<&R::total_size_bytes>("total_size_bytes"));
}

struct CleanupAnswer {
    std::string status;
    std::string message;
};

// Binds the keys by member pointer, so the order here sets only the table, while the braces in the
// clean-up command depend on the order of the struct.
constexpr auto record_fields(app::RecordTag<CleanupAnswer>) {
    using R = CleanupAnswer;
    return app::table<R>("CleanupAnswer", app::field<&R::status>("status"), app::field<&R::message>("message"));
}

// The listing comes back as a plain list, not a result, so this command has no error of its own to
// pass on.
util::Result<std::vector<debug_trace::TraceSessionItem>> list_debug_trace_sessions_cmd() {
    return debug_trace::list_trace_sessions();
}

util::Result<std::vector<debug_trace::TraceFileItem>> list_debug_traces_cmd(const std::string& session) {
    // Trimmed before the test, so an id of blanks counts as empty and " s1 " looks up "s1".
    std::string session_id = util::trim_copy(session);
    if (session_id.empty()) return util::err("session_id 不能为空");
    return debug_trace::list_traces(session_id);
}

util::Result<std::vector<debug_trace::TraceEvent>> get_debug_trace_detail_cmd(const std::string& session,
                                                                             const std::string& request) {
    std::string session_id = util::trim_copy(session);
    std::string request_id = util::trim_copy(request);
    // One message covers both ids, so the caller learns that at least one is blank but not which.
    // The trace is read only when both hold text.
    if (session_id.empty() || request_id.empty()) return util::err("session_id 和 request_id 不能为空");
    return debug_trace::read_trace(session_id, request_id);
}

// The two counts come from a single listing, the size from a separate call after it, so traces
// written in between may show in the size alone.
util::Result<DebugTraceStats> get_debug_trace_stats_cmd() {
    auto sessions = debug_trace::list_trace_sessions();
    std::uint64_t traces = 0;
    // Summed in 64 bits over the sessions: three of them with 2, 5 and 1 traces give session_count
    // 3 and total_traces 8.
    for (const auto& s : sessions) traces += s.trace_count;
    return DebugTraceStats{sessions.size(), traces, debug_trace::traces_total_size_bytes()};
}

util::Result<CleanupAnswer> cleanup_debug_traces_cmd() {
    // On failure this returns the error at once, so the "ok" answer is given only after the
    // clean-up succeeded.
    VX_TRY(debug_trace::cleanup_all_traces());
    return CleanupAnswer{"ok", "调试追踪数据已清理"};
}

}  // namespace

void register_debug_trace_commands(app::CommandTable& table) {
    using namespace app;
    table.add_sync("list_debug_trace_sessions_cmd", args(), list_debug_trace_sessions_cmd);
    table.add_sync("list_debug_traces_cmd", args(arg::text("sessionId")), list_debug_traces_cmd);
    // Session first, then request, as in the handler: both are text, so the compiler would not
    // notice an exchange.
    table.add_sync("get_debug_trace_detail_cmd", args(arg::text("sessionId"), arg::text("requestId")),
                   get_debug_trace_detail_cmd);
    table.add_sync("get_debug_trace_stats_cmd", args(), get_debug_trace_stats_cmd);
    table.add_sync("cleanup_debug_traces_cmd", args(), cleanup_debug_traces_cmd);
}

}  // namespace commands
