#pragma once
// The session commands of the page: the list and detail views, forks, the task list and the working
// folder; the record forms of a session.
#include <optional>
#include <string>
#include <vector>

#include "app/json.hpp"
#include "app/record.hpp"
#include "session/session.hpp"
#include "util/result.hpp"

namespace app {
class CommandTable;
}

namespace commands {
void register_session_cmd_commands(app::CommandTable& table);
}

namespace session {

constexpr auto record_fields(app::RecordTag<ContextCompression>) {
    using R = ContextCompression;
    return app::table<R>("ContextCompression", app::field<&R::summary>("summary"),
                         app::field<&R::compressed_up_to_message_index>("compressed_up_to_message_index"),
                         app::field<&R::compressed_at>("compressed_at"),
                         app::field<&R::total_compressed_prompt_tokens>("total_compressed_prompt_tokens"),
                         app::field<&R::total_compressed_completion_tokens>("total_compressed_completion_tokens"));
}

}  // namespace session

namespace commands::session_cmd {

// The row of the session list: the record without pid and compression, fork fields only when set.
struct SessionListItem {
    session::SessionInfo info;
};
// The record inside a detail answer: the row plus pid, and the compression when there is one.
struct SessionDetailInfo {
    session::SessionInfo info;
};

inline std::string session_state_text(const SessionListItem& s) { return session::state_name(s.info.state); }
inline std::string session_detail_state_text(const SessionDetailInfo& s) { return session::state_name(s.info.state); }

constexpr auto record_fields(app::RecordTag<SessionListItem>) {
    using R = SessionListItem;
    using S = session::SessionInfo;
    return app::table<R>(
        "SessionListItem", app::field<&R::info, &S::id>("id"), app::computed<R>("state", &session_state_text),
        app::field<&R::info, &S::created_at>("created_at"), app::field<&R::info, &S::updated_at>("updated_at"),
        app::field<&R::info, &S::project_path>("project_path"),
        app::field<&R::info, &S::message_count>("message_count"), app::field<&R::info, &S::steps>("steps"),
        app::field<&R::info, &S::title>("title"), app::field<&R::info, &S::source>("source"),
        app::field<&R::info, &S::source_label>("source_label"),
        app::field<&R::info, &S::source_platform>("source_platform"),
        app::field<&R::info, &S::source_chat_id>("source_chat_id"),
        app::field<&R::info, &S::unlisted_sender>("unlisted_sender").omit_empty(),
        app::field<&R::info, &S::pinned>("pinned"),
        app::field<&R::info, &S::character_id>("character_id"),
        app::field<&R::info, &S::parent_session_id>("parent_session_id").omit_empty(),
        app::field<&R::info, &S::fork_at_message_index>("fork_at_message_index").omit_empty(),
        app::field<&R::info, &S::child_session_ids>("child_session_ids").omit_empty());
}

constexpr auto record_fields(app::RecordTag<SessionDetailInfo>) {
    using R = SessionDetailInfo;
    using S = session::SessionInfo;
    return app::table<R>(
        "SessionDetailInfo", app::field<&R::info, &S::id>("id"),
        app::computed<R>("state", &session_detail_state_text), app::field<&R::info, &S::created_at>("created_at"),
        app::field<&R::info, &S::updated_at>("updated_at"), app::field<&R::info, &S::project_path>("project_path"),
        app::field<&R::info, &S::message_count>("message_count"), app::field<&R::info, &S::steps>("steps"),
        app::field<&R::info, &S::title>("title"), app::field<&R::info, &S::pid>("pid"),
        app::field<&R::info, &S::source>("source"), app::field<&R::info, &S::source_label>("source_label"),
        app::field<&R::info, &S::source_platform>("source_platform"),
        app::field<&R::info, &S::source_chat_id>("source_chat_id"),
        app::field<&R::info, &S::unlisted_sender>("unlisted_sender").omit_empty(),
        app::field<&R::info, &S::pinned>("pinned"),
        app::field<&R::info, &S::character_id>("character_id"),
        app::field<&R::info, &S::context_compression>("context_compression").omit_empty(),
        app::field<&R::info, &S::parent_session_id>("parent_session_id").omit_empty(),
        app::field<&R::info, &S::fork_at_message_index>("fork_at_message_index").omit_empty(),
        app::field<&R::info, &S::child_session_ids>("child_session_ids").omit_empty());
}

// A session's messages in the form of the session store (session::session_message_json).
std::vector<app::OrderedJson> messages_json(const std::vector<session::SessionMessage>& messages);

struct SessionDetail {
    SessionDetailInfo info;
    std::vector<app::OrderedJson> messages;
    bool messages_truncated = false;
    std::uint32_t omitted_message_count = 0;
};

constexpr auto record_fields(app::RecordTag<SessionDetail>) {
    using R = SessionDetail;
    return app::table<R>("SessionDetail", app::field<&R::info>("info"), app::field<&R::messages>("messages"),
                         app::field<&R::messages_truncated>("messages_truncated"),
                         app::field<&R::omitted_message_count>("omitted_message_count"));
}

struct SessionMessagesPage {
    std::vector<app::OrderedJson> messages;
    bool has_more = false;
};

constexpr auto record_fields(app::RecordTag<SessionMessagesPage>) {
    using R = SessionMessagesPage;
    return app::table<R>("SessionMessagesPage", app::field<&R::messages>("messages"),
                         app::field<&R::has_more>("has_more"));
}

// The row of the session list: the record without pid and compression, fork fields only when set.
app::OrderedJson session_info_to_list_item(const session::SessionInfo& info);
// The record inside a detail answer: the row plus pid, and the compression when there is one.
app::OrderedJson session_detail_info(const session::SessionInfo& info);

}  // namespace commands::session_cmd
