/*
 * Builds the ordered list of text runs and tool calls of one answer and turns it into the JSON
 * kept with the stored assistant line. Streamed text grows the last text segment, while a tool
 * call is found again by its request id and call id and changed in place, so it keeps its position
 * as its status moves on. Results and rejections first go through the upsert, so a call that was
 * not announced still gets a segment. The field tables further down decide which keys are written.
 * Nothing here locks: the list belongs to the caller.
 */
#include "engine/segments.hpp"
#include "session/session.hpp"
#include "session/stored_record.hpp"
#include "util/text.hpp"

#include <algorithm>

namespace engine {

namespace {

// Both ids must match. The pointer goes into the vector, so a later push_back can leave it
// dangling; callers look the call up again after an upsert. Null when there is no such call.
PersistedToolCallInfo* find_call(Segments& segments, const std::string& request_id,
                                 const std::string& call_id) {
    for (auto& s : segments) {
        if (s.tool_call && s.tool_call->request_id == request_id && s.tool_call->call_id == call_id)
            return &*s.tool_call;
    }
    return nullptr;
}

}  // namespace

// A blank name becomes "tool_call", which the upsert reads as "name not known yet".
std::string fallback_tool_call_name(std::string_view name) {
    std::string_view t = util::trim(name);
    return t.empty() ? std::string("tool_call") : std::string(t);
}

// Pieces in a row merge; a tool call between them starts a new run. "Hel", "lo", a call, then "ok"
// give text-1 "Hello", the call, and text-3 "ok": the number is the position in the list, not a
// count of text runs.
void append_persisted_text_segment(Segments& segments, std::string_view text) {
    if (text.empty()) return;
    if (!segments.empty() && segments.back().type == "text") {
        segments.back().content.append(text);
        return;
    }
    PersistedAssistantSegment s;
    s.segment_id = "text-" + std::to_string(segments.size() + 1);
    s.type = "text";
    s.content = std::string(text);
    segments.push_back(std::move(s));
}

// Adds the call, or completes the one already listed under these ids. Repeating an announcement is
// harmless: known names and arguments stay, and only gaps are filled.
void upsert_persisted_tool_call(Segments& segments, const std::string& request_id, const std::string& call_id,
                                const std::string& name, const std::optional<std::string>& arguments,
                                bool requires_approval) {
    std::string new_name = fallback_tool_call_name(name);
    // Stand-in arguments for a call announced without any; real arguments replace them later.
    const std::string placeholder_args = app::Json{{"call_id", call_id}}.dump();
    std::string new_args;
    if (arguments) new_args = std::string(util::trim(*arguments));
    // Blank arguments count as missing. For call id "c1" the stored text is then {"call_id":"c1"}.
    if (new_args.empty()) new_args = placeholder_args;
    std::string new_status = requires_approval ? "pending" : "executing";
    if (PersistedToolCallInfo* c = find_call(segments, request_id, call_id)) {
        if (util::trim(c->name).empty() || c->name == "tool_call") c->name = new_name;
        std::string_view stored = util::trim(c->arguments);
        if (stored.empty() || c->arguments == "{}" || c->arguments == placeholder_args)
            c->arguments = new_args;
        c->requires_approval = requires_approval;
        // "done" and "rejected" are final here: a late announcement updates the approval flag but
        // does not reopen the call. A pending call announced again without approval moves to
        // "executing".
        if (c->status != "done" && c->status != "rejected") {
            c->status = new_status;
            c->rejected_reason.reset();
            c->rejected_timeout_secs.reset();
        }
        return;
    }
    PersistedAssistantSegment s;
    s.segment_id = "tool-call-" + request_id + "-" + call_id;
    s.type = "tool-call";
    PersistedToolCallInfo info;
    info.request_id = request_id;
    info.call_id = call_id;
    info.name = new_name;
    info.arguments = new_args;
    info.status = new_status;
    info.requires_approval = requires_approval;
    s.tool_call = std::move(info);
    segments.push_back(std::move(s));
}

void persist_tool_result_segment(Segments& segments, const std::string& request_id,
                                 const std::string& call_id, const std::string& name, bool success,
                                 const std::string& output, const std::optional<std::string>& error) {
    // Makes sure the call exists, so the lookup below cannot return null. Passing no arguments
    // keeps the stored ones.
    upsert_persisted_tool_call(segments, request_id, call_id, name, std::nullopt, kNoApproval);
    PersistedToolCallInfo* c = find_call(segments, request_id, call_id);
    c->name = fallback_tool_call_name(name);
    c->status = "done";
    // The upsert leaves the rejection fields of an already rejected call alone, so they are
    // cleared here before the call is stored as done.
    c->rejected_reason.reset();
    c->rejected_timeout_secs.reset();
    c->result = PersistedToolCallResult{success, output, error};
    c->collapsed = true;
}

// Unlike the result and rejection functions, this adds no segment: the call must already be
// listed, or the tools are dropped. A value that is not an array, or an empty one, changes
// nothing.
void persist_pet_tool_calls(Segments& segments, const std::string& request_id, const std::string& call_id,
                            app::Json pet_tools) {
    if (!pet_tools.is_array() || pet_tools.empty()) return;
    if (PersistedToolCallInfo* c = find_call(segments, request_id, call_id))
        c->pet_tools = std::move(pet_tools);
}

void persist_tool_rejected_segment(Segments& segments, const std::string& request_id,
                                   const std::string& call_id, const std::string& reason,
                                   std::optional<std::uint64_t> timeout_secs) {
    // The generic name only fills a gap; a name announced earlier survives the rejection.
    upsert_persisted_tool_call(segments, request_id, call_id, "tool_call", std::nullopt, kNeedsApproval);
    PersistedToolCallInfo* c = find_call(segments, request_id, call_id);
    c->status = "rejected";
    if (reason == "timeout") {
        c->rejected_reason = "timeout";
        c->rejected_timeout_secs = timeout_secs;
    } else {
        // Any reason other than "timeout" and "cancelled" is stored as "user_rejected". The
        // seconds are kept for a timeout alone.
        c->rejected_reason = reason == "cancelled" ? "cancelled" : "user_rejected";
        c->rejected_timeout_secs.reset();
    }
    c->collapsed = false;
}

namespace {

namespace stored = session::stored;
using StoredCall = PersistedToolCallInfo;
using StoredResult = PersistedToolCallResult;
using StoredSegment = PersistedAssistantSegment;

// The segments are written for the page, which reads them back from the log; keys in byte order
// in the stored line, whatever the order below.
bool no_text(const std::optional<std::string>& v) {
    return !v;
}
bool no_number(const std::optional<std::uint64_t>& v) {
    return !v;
}
bool no_result(const std::optional<StoredResult>& v) {
    return !v;
}
// Only a `call_pet` call that ran tools of its own keeps them.
bool no_pet_tools(const app::Json& v) {
    // Covers both the default null and an empty array.
    return !v.is_array() || v.empty();
}

constexpr auto result_fields =
    stored::table<StoredResult>(stored::field("success", &StoredResult::success, nullptr),
                                stored::field("output", &StoredResult::output, nullptr),
                                stored::field("error", &StoredResult::error, nullptr).left_out_when(no_text));

// Dereferences unchecked, so it needs a present result; call_fields pairs it with no_result for
// that reason.
app::OrderedJson write_result(const std::optional<StoredResult>& r) {
    return stored::write(result_fields, *r);
}
app::OrderedJson write_pet_tools(const app::Json& v) {
    return stored::ordered_copy(v);
}

constexpr auto call_fields = stored::table<StoredCall>(
    stored::field("requestId", &StoredCall::request_id, nullptr),
    stored::field("callId", &StoredCall::call_id, nullptr), stored::field("name", &StoredCall::name, nullptr),
    stored::field("arguments", &StoredCall::arguments, nullptr),
    stored::field("status", &StoredCall::status, nullptr),
    stored::field("requiresApproval", &StoredCall::requires_approval, nullptr),
    stored::field("rejectedReason", &StoredCall::rejected_reason, nullptr).left_out_when(no_text),
    stored::field("rejectedTimeoutSecs", &StoredCall::rejected_timeout_secs, nullptr)
        .left_out_when(no_number),
    stored::field("result", &StoredCall::result, nullptr, write_result).left_out_when(no_result),
    stored::field("collapsed", &StoredCall::collapsed, nullptr),
    stored::field("petTools", &StoredCall::pet_tools, nullptr, write_pet_tools).left_out_when(no_pet_tools));

// Needs a present call as well; segment_json picks the table using this writer only when there is
// one.
app::OrderedJson write_call(const std::optional<StoredCall>& c) {
    return stored::write(call_fields, *c);
}

// A run of text, and a tool call.
constexpr auto text_segment_fields =
    stored::table<StoredSegment>(stored::field("segmentId", &StoredSegment::segment_id, nullptr),
                                 stored::field("type", &StoredSegment::type, nullptr),
                                 stored::field("content", &StoredSegment::content, nullptr));
// Has no "content" key: text held by a tool call segment would not be stored.
constexpr auto call_segment_fields =
    stored::table<StoredSegment>(stored::field("segmentId", &StoredSegment::segment_id, nullptr),
                                 stored::field("type", &StoredSegment::type, nullptr),
                                 stored::field("toolCall", &StoredSegment::tool_call, nullptr, write_call));

}  // namespace

// The presence of tool_call chooses the table, not the type string.
app::Json segment_json(const PersistedAssistantSegment& s) {
    return app::Json(s.tool_call ? stored::write(call_segment_fields, s)
                                 : stored::write(text_segment_fields, s));
}

bool has_tool_call_segment(const Segments& segments) {
    return std::any_of(segments.begin(), segments.end(),
                       [](const auto& s) { return s.tool_call.has_value(); });
}

std::optional<app::Json> build_persisted_assistant_segments_extra(const Segments& segments) {
    if (!has_tool_call_segment(segments)) return std::nullopt;
    app::Json list = app::Json::array();
    // One call is enough for the text runs to be stored too, in list order.
    for (const auto& s : segments) list.push_back(segment_json(s));
    return app::Json{{"segments", std::move(list)}};
}

std::optional<app::Json> merge_usage_tokens_into_extra(std::optional<app::Json> extra,
                                                       std::optional<std::uint64_t> prompt_tokens,
                                                       std::optional<std::uint64_t> completion_tokens,
                                                       const std::optional<std::string>& model) {
    // With nothing to add, extra comes back as it was, so an absent one stays absent. A count of 0
    // is still a value and is merged.
    if (!prompt_tokens && !completion_tokens && !model) return extra;
    return session::with_reply_keys(std::move(extra), {.prompt_tokens = prompt_tokens,
                                                       .completion_tokens = completion_tokens,
                                                       .model = model,
                                                       .failed = false});
}

}  // namespace engine
