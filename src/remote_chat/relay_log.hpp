#pragma once
// The relay log: every relay event as one record, kept in the runtime's memory log (newest 240),
// appended to remote_chat_logs.jsonl (cut back to its newest 4000 lines once past 6 MiB) and
// mirrored into the statistics database. One log serves both platforms. Appends, compaction and
// the cleanup's rewrite hold one lock (in process and on a file beside the log), so no record
// appended meanwhile is lost. Safe on any thread; never holds the runtime lock while writing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.hpp"
#include "app/record.hpp"
#include "util/result.hpp"

namespace remote_chat {

struct FeishuRemoteRelayLogItem {
    std::string timestamp;
    std::string direction;
    std::optional<std::string> platform;
    std::optional<std::string> chat_id;
    std::optional<std::string> message_id;
    std::optional<std::string> event_id;
    std::string preview;
    std::string status;
};

// One table for the record everywhere: the line of the file, written and read, and the page's
// record. Reading takes the required texts as required (absent, null or not a text spoils the
// line) and the optional ones as absent or null; other keys are passed over.
constexpr auto record_fields(app::RecordTag<FeishuRemoteRelayLogItem>) {
    using R = FeishuRemoteRelayLogItem;
    return app::table<R>("RemoteRelayLogItem", app::field<&R::timestamp>("timestamp"),
                         app::field<&R::direction>("direction"), app::field<&R::platform>("platform"),
                         app::field<&R::chat_id>("chat_id"), app::field<&R::message_id>("message_id"),
                         app::field<&R::event_id>("event_id"), app::field<&R::preview>("preview"),
                         app::field<&R::status>("status"));
}
// The record's line of the file (without its line break), keys in table order, absent ids as null.
app::OrderedJson to_json(const FeishuRemoteRelayLogItem& item);
// A line of the file by the same table; nothing when it is not a readable record (a repeated key
// anywhere, a required key missing, a value of the wrong type).
std::optional<FeishuRemoteRelayLogItem> parse_log_record(std::string_view line);

std::filesystem::path remote_log_path();

// Makes a record (ids trimmed, blank ones absent; preview cut to 180 characters) for the running
// relay's platform ("feishu" when none) and stores it everywhere. A blank preview stores nothing.
// A failure to write the file becomes the runtime's last error; a database failure is ignored.
void runtime_push_log(std::string_view direction, std::optional<std::string_view> chat_id,
                      std::optional<std::string_view> message_id, std::optional<std::string_view> event_id,
                      std::string_view preview, std::string_view status);
// The same for a given platform.
void push_log_for_platform(std::string_view platform, std::string_view direction,
                           std::optional<std::string_view> chat_id,
                           std::optional<std::string_view> message_id,
                           std::optional<std::string_view> event_id, std::string_view preview,
                           std::string_view status);
// A system record without ids.
inline void runtime_push_system_log(std::string_view preview, std::string_view status) {
    runtime_push_log("system", std::nullopt, std::nullopt, std::nullopt, preview, status);
}

// Every readable record, oldest first; a missing file gives none.
util::Result<std::vector<FeishuRemoteRelayLogItem>> load_remote_log_store();
// Replaces the file with exactly these records; none deletes it.
util::Status save_remote_log_store(const std::vector<FeishuRemoteRelayLogItem>& records);
// The last 40 records, newest first, read from the end of the file; errors give none.
std::vector<FeishuRemoteRelayLogItem> load_recent_persisted_logs();

struct FeishuRemoteLogsPageResponse {
    std::vector<FeishuRemoteRelayLogItem> items;
    std::optional<std::uint64_t> next_cursor;
    std::uint64_t total = 0;
    std::uint32_t limit = 0;
};
constexpr auto record_fields(app::RecordTag<FeishuRemoteLogsPageResponse>) {
    using R = FeishuRemoteLogsPageResponse;
    return app::table<R>("RemoteRelayLogsPage", app::field<&R::items>("items"),
                         app::field<&R::next_cursor>("next_cursor"), app::field<&R::total>("total"),
                         app::field<&R::limit>("limit"));
}
app::OrderedJson to_json(const FeishuRemoteLogsPageResponse& page);

// One page, newest first: from the database, else from the file, else from the memory log.
FeishuRemoteLogsPageResponse paginate_remote_logs(std::uint32_t limit, std::uint64_t cursor,
                                                  const std::optional<std::string>& platform);

// The records to keep: 0 days keeps none; a time stamp that does not read is kept.
std::vector<FeishuRemoteRelayLogItem> filter_remote_logs_by_keep_days(
    const std::vector<FeishuRemoteRelayLogItem>& records, std::uint32_t days);

struct CleanupFeishuRemoteLogsResponse {
    std::uint64_t removed = 0;
    std::uint64_t remaining = 0;
    std::optional<std::uint32_t> keep_days;
};
constexpr auto record_fields(app::RecordTag<CleanupFeishuRemoteLogsResponse>) {
    using R = CleanupFeishuRemoteLogsResponse;
    return app::table<R>("CleanupRemoteRelayLogsAnswer", app::field<&R::removed>("removed"),
                         app::field<&R::remaining>("remaining"), app::field<&R::keep_days>("keep_days"));
}
app::OrderedJson to_json(const CleanupFeishuRemoteLogsResponse& response);

// The cleanup: the file, the memory log and the database keep the last `keep_days` days (capped at
// 3650); without it everything goes.
util::Result<CleanupFeishuRemoteLogsResponse> cleanup_remote_logs(std::optional<std::uint32_t> keep_days);

}  // namespace remote_chat
