/*
 * Answers the page's questions about stored sessions: a filtered and paged list, one session with
 * its messages, a later page of messages, a fork, the tasks, and the folder to work in. The
 * handlers take already parsed arguments, bring limits into range where a page size matters, and
 * read through the session module. Session records are wrapped in SessionListItem or
 * SessionDetailInfo, whose field tables decide which keys the page sees. The handlers keep no
 * state of their own between calls, so paging rests on the cursor or offset that the caller sends
 * each time.
 */
#include "commands/session_cmd.hpp"
#include "home/home.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <system_error>

#include "app/dispatch.hpp"
#include "app/record.hpp"
#include "engine/chat.hpp"
#include "config/settings.hpp"
#include "session/task.hpp"

namespace fs = std::filesystem;
using app::OrderedJson;

namespace commands::session_cmd {

namespace {


// The match is case-sensitive and at the start of the id. list_sessions uses it to leave these
// sessions out.
bool is_pet_session(const std::string& id) {
    return id.size() >= 4 && id.compare(0, 4, "pet_") == 0;
}

// Path bytes that are not valid UTF-8 are replaced so that the answer can be sent as JSON text;
// such a path may then differ from the one on disk.
std::string lossy(const fs::path& p) {
    return util::utf8_lossy(p.string());
}

// The cursor counts rows that pass the filters, not positions in the cached list. With limit 80
// and cursor 80, start is 80 and end is 160, so the matching rows 80 to 159 are returned. The
// caller has to keep the same character filter from page to page, or the cursor points elsewhere.
util::Result<std::vector<SessionListItem>> list_sessions(std::optional<std::uint32_t> limit,
                                                        std::optional<std::uint32_t> cursor,
                                                        const std::optional<std::string>& character_id) {
    // A limit of 0 becomes 1 and 1000 becomes 500. The sum below is done in 64 bits so that a
    // cursor near the 32-bit maximum does not wrap round.
    std::uint32_t size = std::clamp<std::uint32_t>(limit.value_or(80), 1, 500);
    std::uint64_t start = cursor.value_or(0);
    std::uint64_t end = start + size;
    std::optional<std::string> character;
    if (const auto& c = character_id) {
        std::string_view t = util::trim(*c);
        // A blank character id counts as no filter at all.
        if (!t.empty()) character = std::string(t);
    }
    session::SessionList all = session::ensure_session_list_cache();
    std::vector<SessionListItem> rows;
    std::uint64_t index = 0;
    for (const auto& s : *all) {
        if (is_pet_session(s.id)) continue;
        // A session with no recorded character is treated as belonging to "vexalo", so filtering
        // by that id finds it as well.
        if (character && s.character_id.value_or("vexalo") != *character) continue;
        if (index >= start && index < end) rows.push_back({s});
        // Counts just the rows that got past both filters, including those before the page, and
        // stops once the page is full.
        if (++index >= end) break;
    }
    return rows;
}

util::Result<SessionDetail> get_session_detail(const std::string& id, std::optional<std::uint32_t> limit) {
    auto info = session::get_session(id);
    if (!info) return util::err("会话未找到: " + id);
    // With a limit, just the newest messages are read; without one, the whole history is loaded.
    std::vector<session::SessionMessage> messages =
        limit ? session::read_session_messages_tail(id, std::clamp<std::uint32_t>(*limit, 1, 500))
              : session::read_session_messages(id);
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(messages.size(), 0xFFFFFFFFu));
    std::uint32_t m = info->message_count;
    SessionDetail detail;
    detail.info.info = *info;
    detail.messages = messages_json(messages);
    // With 120 messages on record and a limit of 50, n is 50, so the answer is truncated with 70
    // omitted. Without a limit the flag stays false even when fewer messages were read than the
    // record counts, though the omitted count still shows the difference. The test m > n keeps the
    // unsigned subtraction from wrapping.
    detail.messages_truncated = limit.has_value() && m > n;
    detail.omitted_message_count = m > n ? m - n : 0u;
    return detail;
}

util::Result<SessionMessagesPage> get_session_messages_page(const std::string& id, std::uint32_t offset,
                                                            std::uint32_t limit_arg) {
    auto info = session::get_session(id);
    if (!info) return util::err("会话未找到: " + id);
    std::uint32_t limit = std::clamp<std::uint32_t>(limit_arg, 1, 200);
    auto messages = session::read_session_messages_range_from_path(
        session::session_dir(id) / "messages.jsonl", offset, limit);
    // Offset 100 with 50 messages read out of 200 gives 150 < 200, so there is more. The sum is
    // widened to 64 bits because offset may be close to the 32-bit maximum.
    return SessionMessagesPage{messages_json(messages),
                               static_cast<std::uint64_t>(offset) + messages.size() < info->message_count};
}

util::Result<SessionListItem> fork_session_cmd(const std::string& session_id, std::uint32_t fork_at) {
    return SessionListItem{VX_TRY(session::fork_session(session_id, fork_at))};
}

// The default is 80, as for sessions, but the given limit is not clamped here.
util::Result<std::vector<session::TaskInfo>> list_tasks_cmd(std::optional<std::uint32_t> limit) {
    return session::list_tasks(limit.value_or(80));
}

// A missing or blank session id means the shared workspace folder, and a given one means that
// session's own. Either way the folder is created if needed, so the call can write to disk.
util::Result<std::string> get_working_directory(const std::optional<std::string>& session_id) {
    std::string given = std::string(util::trim(session_id.value_or("")));
    if (!given.empty()) {
        // The given id is resolved first because the workspace call needs the resolved id; an id
        // that cannot be resolved ends the command here, with no fall back to the shared folder.
        auto id = VX_TRY(session::resolve_session_id(given));
        auto dir = VX_TRY(engine::ensure_session_workspace_dir(id));
        return lossy(dir);
    }
    fs::path workspace = home::get_vexalo_dir() / "workspace";
    std::error_code ec;
    fs::create_directories(workspace, ec);
    // The error code is tested, not the return value, because create_directories also returns
    // false when the folder already exists.
    if (ec) return util::err("创建工作目录失败: " + ec.message());
    return lossy(workspace);
}

}  // namespace

// Keeps the order of the messages; the detail view and the message page both use it, so they show
// messages in the same form.
std::vector<OrderedJson> messages_json(const std::vector<session::SessionMessage>& messages) {
    std::vector<OrderedJson> list;
    list.reserve(messages.size());
    for (const auto& msg : messages) list.push_back(session::session_message_json(msg));
    return list;
}

// Wrapping the record picks the field table, so this gives the same keys as a row from
// list_sessions.
OrderedJson session_info_to_list_item(const session::SessionInfo& info) {
    return app::to_answer_json(SessionListItem{info});
}
OrderedJson session_detail_info(const session::SessionInfo& info) {
    return app::to_answer_json(SessionDetailInfo{info});
}

}  // namespace commands::session_cmd

namespace commands {

// The quoted names are what the page calls and sends, and they can differ from the C++ ones:
// "messageLimit" arrives as limit and "fork_session" runs fork_session_cmd. Arguments are matched
// by position, and the opt_ forms belong to optional parameters.
void register_session_cmd_commands(app::CommandTable& t) {
    using namespace app::arg;
    using app::args;
    namespace sc = session_cmd;
    t.add_sync("list_sessions", args(opt_u32("limit"), opt_u32("cursor"), opt_text("characterId")),
               sc::list_sessions);
    t.add_sync("get_session_detail", args(text("sessionId"), opt_u32("messageLimit")), sc::get_session_detail);
    t.add_sync("get_session_messages_page", args(text("sessionId"), u32("offset"), u32("limit")),
               sc::get_session_messages_page);
    t.add_sync("fork_session", args(text("sessionId"), u32("forkAtMessageIndex")), sc::fork_session_cmd);
    t.add_sync("list_tasks", args(opt_u32("limit")), sc::list_tasks_cmd);
    t.add_sync("get_working_directory", args(opt_text("sessionId")), sc::get_working_directory);
}

}  // namespace commands
