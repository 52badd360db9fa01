// Commands of the diagnostics view: trace sessions, traces, trace events, totals and clean-up.
#include "app/dispatch.hpp"
#include "commands/register.hpp"
#include "debug_trace/debug_trace.hpp"
#include "util/text.hpp"

namespace commands {

namespace {

using app::OrderedJson;

OrderedJson opt_json(const std::optional<std::string>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

app::ApiResponse list_debug_trace_sessions_cmd(const app::Args&) {
    OrderedJson list = OrderedJson::array();
    for (const auto& s : debug_trace::list_trace_sessions()) {
        OrderedJson j = OrderedJson::object();
        j["session_id"] = s.session_id;
        j["trace_count"] = s.trace_count;
        j["latest_modified_at"] = opt_json(s.latest_modified_at);
        list.push_back(std::move(j));
    }
    return app::ApiResponse::success(std::move(list));
}

app::ApiResponse list_debug_traces_cmd(const app::Args& a) {
    std::string session_id = util::trim_copy(a.text(0));
    if (session_id.empty()) return app::ApiResponse::error_text("session_id 不能为空");
    OrderedJson list = OrderedJson::array();
    for (const auto& t : debug_trace::list_traces(session_id)) {
        OrderedJson j = OrderedJson::object();
        j["request_id"] = t.request_id;
        j["size_bytes"] = t.size_bytes;
        j["modified_at"] = opt_json(t.modified_at);
        j["event_count"] = t.event_count;
        list.push_back(std::move(j));
    }
    return app::ApiResponse::success(std::move(list));
}

app::ApiResponse get_debug_trace_detail_cmd(const app::Args& a) {
    std::string session_id = util::trim_copy(a.text(0));
    std::string request_id = util::trim_copy(a.text(1));
    if (session_id.empty() || request_id.empty())
        return app::ApiResponse::error_text("session_id 和 request_id 不能为空");
    OrderedJson list = OrderedJson::array();
    for (const auto& e : debug_trace::read_trace(session_id, request_id)) {
        OrderedJson j = OrderedJson::object();
        j["ts"] = e.ts;
        j["kind"] = e.kind;
        j["data"] = OrderedJson(e.data);
        list.push_back(std::move(j));
    }
    return app::ApiResponse::success(std::move(list));
}

app::ApiResponse get_debug_trace_stats_cmd(const app::Args&) {
    auto sessions = debug_trace::list_trace_sessions();
    std::uint64_t traces = 0;
    for (const auto& s : sessions) traces += s.trace_count;
    OrderedJson j = OrderedJson::object();
    j["session_count"] = sessions.size();
    j["total_traces"] = traces;
    j["total_size_bytes"] = debug_trace::traces_total_size_bytes();
    return app::ApiResponse::success(std::move(j));
}

app::ApiResponse cleanup_debug_traces_cmd(const app::Args&) {
    if (auto s = debug_trace::cleanup_all_traces(); !s) return app::ApiResponse::error_text(s.error());
    OrderedJson j = OrderedJson::object();
    j["status"] = "ok";
    j["message"] = "调试追踪数据已清理";
    return app::ApiResponse::success(std::move(j));
}

}  // namespace

void register_debug_trace_commands(app::CommandTable& table) {
    using namespace app;
    table.add_sync("list_debug_trace_sessions_cmd", {}, list_debug_trace_sessions_cmd);
    table.add_sync("list_debug_traces_cmd", {arg::text("sessionId")}, list_debug_traces_cmd);
    table.add_sync("get_debug_trace_detail_cmd", {arg::text("sessionId"), arg::text("requestId")},
                   get_debug_trace_detail_cmd);
    table.add_sync("get_debug_trace_stats_cmd", {}, get_debug_trace_stats_cmd);
    table.add_sync("cleanup_debug_traces_cmd", {}, cleanup_debug_traces_cmd);
}

}  // namespace commands
