#pragma once
// Debug traces: the step-by-step record of one streamed chat turn, buffered in memory while the turn
// runs and appended once at its end to work/traces/<session id>/<request id>.jsonl, one compact
// JSON object {"ts","kind","data"} a line.
//
// Session and request ids name a folder and a file, so each must be one plain name: ".", "..",
// empty ids and ids holding "/", "\" or NUL name nothing — such a trace is not written, and lists
// and reads for them are empty. Nothing is ever written outside the traces folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.hpp"
#include "app/record.hpp"
#include "util/result.hpp"

namespace debug_trace {

struct TraceEvent {
    std::string ts;  // UTC "YYYY-MM-DDTHH:MM:SS.mmmZ"
    std::string kind;
    app::Json data;
};

// One table for the event everywhere: the line of the trace file, written and read, and the page's
// record. `data` is the event's own JSON, null included; a line may also hold the three values as
// an array in this order.
constexpr auto record_fields(app::RecordTag<TraceEvent>) {
    using R = TraceEvent;
    return app::table<R>("TraceEvent", app::field<&R::ts>("ts"), app::field<&R::kind>("kind"),
                         app::field<&R::data>("data").keep_default())
        .positional_form();
}

// The event's line of the trace file with its line break; nothing when the event is not
// representable as JSON (a text that is not UTF-8).
std::optional<std::string> trace_line(const TraceEvent& event);

struct TraceFileItem {
    std::string request_id;
    std::uint64_t size_bytes = 0;
    std::optional<std::string> modified_at;  // local RFC 3339
    std::uint64_t event_count = 0;           // non-blank lines
};

struct TraceSessionItem {
    std::string session_id;
    std::uint64_t trace_count = 0;
    std::optional<std::string> latest_modified_at;
};

// The buffer of one turn, owned by the task that runs it; never shared between threads.
class TraceCollector {
  public:
    TraceCollector(bool enabled, std::string session_id, std::string request_id);

    // Appends an event stamped now; does nothing when disabled.
    void record(std::string_view kind, app::Json data);
    // Appends every buffered event to the request's file. Failures are logged as warnings only.
    // The buffer is kept, so a second flush writes the same events again.
    void flush();

    bool enabled() const { return enabled_; }
    const std::vector<TraceEvent>& events() const { return events_; }

  private:
    bool enabled_;
    std::string session_id_;
    std::string request_id_;
    std::vector<TraceEvent> events_;
};

// True when `id` names exactly one entry inside a folder.
bool is_plain_name(std::string_view id);

// work/traces
std::filesystem::path traces_dir();

// "****" for keys of at most 10 bytes after trimming, else first 4 + "****" + last 4 characters.
std::string mask_api_key(std::string_view key);

std::vector<TraceSessionItem> list_trace_sessions();
std::vector<TraceFileItem> list_traces(const std::string& session_id);
std::vector<TraceEvent> read_trace(const std::string& session_id, const std::string& request_id);

// Total size of the files below `dir`; links to folders are not followed.
std::uint64_t dir_size_recursive(const std::filesystem::path& dir);
std::uint64_t traces_total_size_bytes();

// Deletes trace files modified more than `days` days ago and session folders left empty.
void cleanup_old_traces(std::uint64_t days);
// Removes the whole traces folder; an absent folder is a success.
util::Status cleanup_all_traces();

}  // namespace debug_trace
