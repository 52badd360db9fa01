// The records and handlers the compile checks build rows from.
#pragma once
#include "app/dispatch.hpp"
#include "app/record.hpp"

namespace checks {

struct TaskRequest {
    std::string id;
    std::optional<bool> enabled;
};
// Argument-dependent lookup finds this overload through the record type inside RecordTag, so it
// must stay in the record's own namespace.
constexpr auto record_fields(app::RecordTag<TaskRequest>) {
    return app::table<TaskRequest>("TaskRequest", app::field<&TaskRequest::id>("id"),
                                   app::field<&TaskRequest::enabled>("enabled"));
}

struct NoteRequest {
    std::string text;
};
constexpr auto record_fields(app::RecordTag<NoteRequest>) {
    return app::table<NoteRequest>("NoteRequest", app::field<&NoteRequest::text>("text"));
}

inline util::Status set_flag(bool) { return {}; }
// Its single text parameter also serves the refused cases: a row that declares a boolean, or two
// arguments, must not compile with it.
inline util::Result<std::string> echo(const std::string& text) { return text; }
inline util::Result<TaskRequest> task(const TaskRequest& req) { return req; }

}  // namespace checks
