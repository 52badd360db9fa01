// The `state.json` record: its field table, the lenient reader, the writer and the keeper of a file
// found damaged.
#include "session/state_record.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "session/damaged_files.hpp"
#include "session/record_batch.hpp"
#include "session/stored_record.hpp"
#include "session/unknown_fields.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace session {

namespace {

// Any failure of stat counts as absent, an unreadable parent folder included. A directory of that
// name counts as present, since only the call's success is checked.
bool file_exists(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

// These words go into state.json through state_json and are matched again by read_state. A new
// state needs its word in both places, or a saved record would come back as active. The return
// after the switch covers a value outside the enumerators.
const char* state_name(SessionState s) {
    switch (s) {
        case SessionState::Active:
            return "active";
        case SessionState::Paused:
            return "paused";
        case SessionState::Completed:
            return "completed";
        case SessionState::Crashed:
            return "crashed";
    }
    return "active";
}

// Reads a whole number from 0 to 4294967295, or a text of one, and gives none for everything else:
// a null pointer, a negative, a fraction, a boolean. As texts, " +42 " gives 42, while "", "+",
// "-1" and "4.5" give none.
std::optional<std::uint32_t> parse_u32(const app::Json* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        if (n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
        return std::nullopt;
    }
    // The JSON library answers true here for unsigned numbers too, so the unsigned test has to
    // come first. Otherwise a value above the signed 64-bit range would be converted to the wrong
    // type.
    if (v->is_number_integer()) {
        auto n = v->get<std::int64_t>();
        if (n >= 0 && n <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(n);
        return std::nullopt;
    }
    if (v->is_string()) {
        std::string_view t = util::trim(v->get_ref<const std::string&>());
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        if (t.empty()) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
            // Checked after each digit, so n is within 32 bits before the next multiplication and
            // the 64-bit sum cannot overflow. For "4294967296", n is 429496729 after nine digits,
            // and the tenth makes it 4294967296, one past the limit, which gives none.
            if (n > 0xFFFFFFFFull) return std::nullopt;
        }
        return static_cast<std::uint32_t>(n);
    }
    return std::nullopt;
}

namespace {

// A `state.json` text that holds something but does not read as a JSON object: read as the
// default record, and worth keeping before a save replaces it.
bool is_damaged_record(std::string_view text) {
    if (util::trim(text).empty()) return false;
    app::Json doc = app::Json::parse(text.begin(), text.end(), nullptr, false);
    // Well-formed JSON of another kind, such as [] or 42, counts as damaged too, because no field
    // can be read from it.
    return doc.is_discarded() || !doc.is_object();
}

constexpr DamagedFileKind kDamagedState{
    "vexalo_work_lib::session::records",
    "会话状态文件无法解析，按默认记录读取；下次保存时原文件将保留为 state.json.bak",
    "备份损坏的会话状态失败 ", is_damaged_record};

// The `state.json` files this process found damaged and has not saved over yet.
DamagedFiles& damaged_states() {
    // One list for the whole process, built on first use. read_session_info adds to it and
    // keep_damaged_record consults it, so both must go through this function.
    static DamagedFiles d(kDamagedState);
    return d;
}

}  // namespace

// Has to run before the new text replaces the file, while the damaged content is still there to
// keep.
util::Status keep_damaged_record(const fs::path& state) {
    return damaged_states().keep_before_save(state);
}

SessionInfo read_session_info(const fs::path& path, std::string_view id) {
    auto text = util::read_file(path);
    // A file that cannot be read gives the default record with its id, and is not reported as
    // damaged.
    if (!text) return parse_session_info({}, id);
    bool damaged = false;
    SessionInfo info = parse_session_info(*text, id, &damaged);
    // Logged once for each time the file is found so, until a save keeps it beside.
    if (damaged) damaged_states().found(path);
    return info;
}

std::optional<SessionInfo> read_folder(const fs::path& dir, std::string_view id, bool has_state,
                                       bool has_log) {
    fs::path state = dir / "state.json";
    fs::path log = dir / "messages.jsonl";
    // A held text stands in for the file: the session counts as having a state even with no
    // state.json in the folder, and the file is not read. It is parsed without the damage flag, as
    // there is no file to report.
    const std::string* held = RecordBatchAccess::held_state_text(id);
    has_state = has_state || held != nullptr;
    if (!has_state && !has_log) return std::nullopt;
    SessionInfo info;
    if (held) {
        info = parse_session_info(*held, id);
    } else if (has_state) {
        info = read_session_info(state, id);
    } else {
        info.id = std::string(id);
    }
    // A count of zero is taken as not known, so the log is counted. Any other count is used as it
    // is, which spares reading the log.
    if (info.message_count == 0 && has_log) info.message_count = count_messages(log);
    return info;
}

std::optional<SessionInfo> read_folder(const fs::path& dir, std::string_view id) {
    return read_folder(dir, id, file_exists(dir / "state.json"), file_exists(dir / "messages.jsonl"));
}

namespace {

// ---- the state.json record

// A text with something besides blanks, trimmed; a blank one reads as none.
bool read_trimmed(const app::Json& v, std::optional<std::string>& out) {
    if (!v.is_string()) return false;
    std::string_view t = util::trim(v.get_ref<const std::string&>());
    if (t.empty()) return false;
    out = std::string(t);
    return true;
}

// A count written by hand or by an older version may be a text of digits.
bool read_count(const app::Json& v, std::uint32_t& out) {
    auto n = parse_u32(&v);
    if (!n) return false;
    out = *n;
    return true;
}
bool read_optional_count(const app::Json& v, std::optional<std::uint32_t>& out) {
    // Assigned even on failure, so an unreadable value leaves the field empty, whereas read_count
    // leaves its target as it was.
    out = parse_u32(&v);
    return out.has_value();
}

// Any letter case; an unknown state reads as active.
bool read_state(const app::Json& v, SessionState& out) {
    if (!v.is_string()) return false;
    std::string s = ascii_lower(v.get<std::string>());
    if (s == "paused")
        out = SessionState::Paused;
    else if (s == "completed")
        out = SessionState::Completed;
    else if (s == "crashed")
        out = SessionState::Crashed;
    return true;
}

// A pin as a boolean, a number or a word of assent.
bool read_pinned(const app::Json& v, bool& out) {
    if (v.is_boolean()) {
        out = v.get<bool>();
    } else if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>() != 0;
    } else if (v.is_number_integer()) {
        // A negative number does not pin, so -1 reads as false while 1 reads as true. Fractions
        // and null reach the last branch and read as false.
        out = v.get<std::int64_t>() > 0;
    } else if (v.is_string()) {
        std::string s = ascii_lower(std::string(util::trim(v.get_ref<const std::string&>())));
        out = s == "1" || s == "y" || s == "on" || s == "yes" || s == "true";
    } else {
        out = false;
    }
    return true;
}

// Only a true is kept: the mark is never taken back.
bool read_set_mark(const app::Json& v, std::optional<bool>& out) {
    if (!v.is_boolean() || !v.get<bool>()) return false;
    out = true;
    return true;
}

// A list of texts with at least one; anything else reads as none.
bool read_ids(const app::Json& v, std::optional<std::vector<std::string>>& out) {
    if (!v.is_array() || v.empty()) return false;
    std::vector<std::string> ids;
    for (const auto& item : v) {
        if (!item.is_string()) return false;
        ids.push_back(item.get<std::string>());
    }
    // The list is built aside and moved in only when each item is a text, so ["a", 3] leaves the
    // field untouched rather than half filled.
    out = std::move(ids);
    return true;
}

bool read_index(const app::Json& v, std::uint32_t& out) {
    auto n = stored::unsigned_of(v);
    if (!n || *n > 0xFFFFFFFFull) return false;
    out = static_cast<std::uint32_t>(*n);
    return true;
}
bool read_tokens(const app::Json& v, std::optional<std::uint64_t>& out) {
    // A null total is accepted as not given, so it does not cost the whole summary, as an
    // unreadable one may.
    if (v.is_null()) return true;
    out = stored::unsigned_of(v);
    return out.has_value();
}

// The summary of the messages folded away; all or nothing.
constexpr auto kCompressionFields = stored::table<ContextCompression>(
    stored::field("summary", &ContextCompression::summary, stored::read_text).required().strict(),
    stored::field("compressed_up_to_message_index", &ContextCompression::compressed_up_to_message_index,
                  read_index)
        .required()
        .strict(),
    stored::field("compressed_at", &ContextCompression::compressed_at, stored::read_text).required().strict(),
    stored::field("total_compressed_prompt_tokens", &ContextCompression::total_compressed_prompt_tokens,
                  read_tokens)
        .strict(),
    stored::field("total_compressed_completion_tokens", &ContextCompression::total_compressed_completion_tokens,
                  read_tokens)
        .strict());

bool read_compression(const app::Json& v, std::optional<ContextCompression>& out) {
    if (!v.is_object()) return false;
    // Filled aside, so a summary that fails halfway never reaches the session record.
    ContextCompression c;
    if (!stored::read(kCompressionFields, v, c)) return false;
    out = std::move(c);
    return true;
}

app::OrderedJson state_json(const SessionState& s) {
    return state_name(s);
}
// An absent summary is written as null and its key stays in the file. On reading, null is not an
// object, so the field stays empty.
app::OrderedJson compression_json(const std::optional<ContextCompression>& c) {
    return c ? context_compression_json(*c) : app::OrderedJson(nullptr);
}
// Leaves out a false mark as well as a missing one, in step with read_set_mark, which takes in
// only true.
bool unless_set(const std::optional<bool>& v) {
    return !v.value_or(false);
}
bool unless_given(const std::optional<std::vector<std::string>>& v) {
    return !v.has_value();
}

using SI = SessionInfo;
// The id is the folder's name, whatever the file says; it is written for a reader by hand.
constexpr auto kStateFields = stored::table<SI>(
    stored::field<SI, std::string>("id", &SI::id, nullptr),
    stored::field("state", &SI::state, read_state, state_json),
    stored::field("created_at", &SI::created_at, read_trimmed),
    stored::field("updated_at", &SI::updated_at, read_trimmed),
    stored::field("project_path", &SI::project_path, read_trimmed),
    stored::field("message_count", &SI::message_count, read_count),
    stored::field("steps", &SI::steps, read_count),
    stored::field("title", &SI::title, read_trimmed),
    stored::field("pid", &SI::pid, read_optional_count),
    stored::field("source", &SI::source, read_trimmed),
    stored::field("source_label", &SI::source_label, read_trimmed),
    stored::field("source_platform", &SI::source_platform, read_trimmed),
    stored::field("source_chat_id", &SI::source_chat_id, read_trimmed),
    stored::field("unlisted_sender", &SI::unlisted_sender, read_set_mark).left_out_when(unless_set),
    stored::field("pinned", &SI::pinned, read_pinned),
    stored::field("character_id", &SI::character_id, read_trimmed),
    stored::field("context_compression", &SI::context_compression, read_compression, compression_json),
    stored::field("parent_session_id", &SI::parent_session_id, read_trimmed),
    stored::field("fork_at_message_index", &SI::fork_at_message_index, read_optional_count),
    stored::field("child_session_ids", &SI::child_session_ids, read_ids).left_out_when(unless_given));

}  // namespace

// Always returns a usable record that carries the given id. The damaged flag is written only when
// the parse fails, so the caller has to set it to false beforehand.
SessionInfo parse_session_info(std::string_view text, std::string_view id, bool* damaged) {
    SessionInfo info;
    info.id = std::string(id);
    if (text.empty()) return info;
    // A key repeated inside "context_compression" makes that field unreadable; elsewhere the last
    // value of a repeated key counts.
    std::vector<std::set<std::string>> keys;
    std::string top_key;
    bool compression_duplicate = false;
    // Keeps one set of keys for each open object; arrays add none, so the number of sets is the
    // object depth. In {"context_compression":{"summary":"a","summary":"b"}} the second "summary"
    // arrives at depth 2 under that top key, its insert fails, and the flag is set. A "title"
    // repeated at depth 1 is ignored.
    auto cb = [&](int, app::Json::parse_event_t ev, app::Json& parsed) {
        using E = app::Json::parse_event_t;
        if (ev == E::object_start) {
            keys.emplace_back();
        } else if (ev == E::object_end) {
            if (!keys.empty()) keys.pop_back();
        } else if (ev == E::key && !keys.empty()) {
            const std::string& k = parsed.get_ref<const std::string&>();
            if (keys.size() == 1) top_key = k;
            if (!keys.back().insert(k).second && keys.size() >= 2 && top_key == "context_compression")
                compression_duplicate = true;
        }
        // Returning false would drop the value from the parsed document.
        return true;
    };
    app::Json doc = app::Json::parse(text.begin(), text.end(), cb, false);
    if (doc.is_discarded() || !doc.is_object()) {
        // Blank text is not damage, the same rule as in is_damaged_record, so finding and keeping
        // a file agree.
        if (damaged) *damaged = !util::trim(text).empty();
        return info;
    }

    // Unreadable fields keep their defaults: the record still lists and opens.
    (void)stored::read(kStateFields, doc, info);
    // Has to follow the read, which may have filled the field from the last of the repeated
    // values; the parsed document no longer shows the repeat.
    if (compression_duplicate) info.context_compression.reset();
    // Keys outside the table travel with the record, and session_info_json adds them back, so a
    // load and save does not lose them.
    info.unknown_fields = unknown_fields_of(text, doc, kStateFields.keys());
    return info;
}

app::OrderedJson context_compression_json(const ContextCompression& c) {
    return stored::write(kCompressionFields, c);
}

util::Result<std::string> session_info_json(const SessionInfo& info) {
    app::OrderedJson o = stored::write(kStateFields, info);
    append_unknown_fields(o, info.unknown_fields);
    try {
        std::string out;
        out.reserve(128);
        // The dump throws on text that is not valid UTF-8, which the handler below turns into an
        // error naming the session.
        out = o.dump(2);
        return out;
    } catch (const std::exception& e) {
        return util::err("序列化会话状态失败 " + info.id + ": " + e.what());
    }
}

}  // namespace session
