// Recording one finished chat exchange: two log lines, the session record, the task's steps.
#include <unistd.h>

#include <optional>
#include <system_error>
#include "util/read_file.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"

#include "session/log_scan.hpp"
#include "session/session.hpp"
#include "session/stored_record.hpp"
#include "session/task.hpp"
#include "util/private_files.hpp"

namespace fs = std::filesystem;

namespace session {

namespace {

// The origin keys of a relayed exchange's two lines: where the message came from, and which way
// the line went ("incoming" for the question, "outgoing" for the answer).
struct OriginKeys {
    std::optional<std::string> source;
    std::optional<std::string> source_label;
    std::optional<std::string> source_platform;
    std::optional<std::string> source_chat_id;
    std::optional<std::string> source_message_id;
    std::optional<std::string> source_event_id;
    std::optional<std::string> source_direction;
};

// Each key holds its value trimmed, and is left out when there is nothing in it.
bool blank_origin(const std::optional<std::string>& v) {
    return !v || util::trim(*v).empty();
}
app::OrderedJson trimmed_origin(const std::optional<std::string>& v) {
    return std::string(util::trim(*v));
}
constexpr auto origin_field(std::string_view key, std::optional<std::string> OriginKeys::*member) {
    return stored::field(key, member, stored::read_text_or_null, trimmed_origin).left_out_when(blank_origin);
}
constexpr auto origin_fields = stored::table<OriginKeys>(
    origin_field("source", &OriginKeys::source), origin_field("source_label", &OriginKeys::source_label),
    origin_field("source_platform", &OriginKeys::source_platform),
    origin_field("source_chat_id", &OriginKeys::source_chat_id),
    origin_field("source_message_id", &OriginKeys::source_message_id),
    origin_field("source_event_id", &OriginKeys::source_event_id),
    origin_field("source_direction", &OriginKeys::source_direction));

}  // namespace

app::Json build_source_message_extra(const SessionSourceMetadata& source, const std::string& direction) {
    const OriginKeys keys{source.source,
                          source.source_label,
                          source.source_platform,
                          source.source_chat_id,
                          source.source_message_id,
                          source.source_event_id,
                          direction};
    return app::Json(stored::write(origin_fields, keys));
}

namespace {

// Where the last two non-blank lines of the log start, when the log ends with a failed turn that
// asked `user_text`: its user line, then its reply carrying the failed mark.
std::optional<std::uintmax_t> failed_exchange_start(const fs::path& log, const std::string& user_text) {
    auto text = util::read_file(log);
    if (!text) return std::nullopt;
    std::string_view all(*text);
    std::size_t end = all.size();
    std::size_t starts[2] = {0, 0};
    std::string_view lines[2];
    for (int found = 1; found >= 0;) {
        while (end > 0 && (all[end - 1] == '\n' || all[end - 1] == '\r' || all[end - 1] == ' ')) --end;
        if (end == 0) return std::nullopt;
        std::size_t nl = all.rfind('\n', end - 1);
        std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
        starts[found] = start;
        lines[found] = all.substr(start, end - start);
        end = start;
        --found;
    }
    auto question = parse_session_message_line(lines[0]);
    auto reply = parse_session_message_line(lines[1]);
    if (!question || !reply) return std::nullopt;
    if (question->role != "user" || !question->content.is_string() ||
        question->content.get_ref<const std::string&>() != user_text)
        return std::nullopt;
    if (reply->role != "assistant" || !is_failed_reply(*reply)) return std::nullopt;
    return starts[0];
}

// A question asked again right after its turn failed (the page's retry) takes the place of the
// failed exchange, so the log, and every history made from it, holds the question once with its
// latest answer. Only page turns are retried this way; a compressed part is never cut into.
// Gives how many messages were removed.
std::uint32_t drop_failed_exchange_retried(std::string_view id, const fs::path& log,
                                           const std::string& user_text, const SessionInfo& info) {
    auto tail = read_session_messages_tail(id, 2);
    if (tail.size() != 2 || tail[0].role != "user" || tail[1].role != "assistant" ||
        !is_failed_reply(tail[1]))
        return 0;
    if (!tail[0].content.is_string() || tail[0].content.get_ref<const std::string&>() != user_text) return 0;
    if (info.context_compression && info.message_count >= 2 &&
        info.context_compression->compressed_up_to_message_index > info.message_count - 2)
        return 0;
    auto start = failed_exchange_start(log, user_text);
    if (!start) return 0;
    std::error_code ec;
    fs::resize_file(log, *start, ec);
    return ec ? 0 : 2;
}

// `lent_reply`, when given, is the exchange's assistant text itself, lent for its line's write.
util::Result<std::string> record(const Exchange& exchange, Completion completion, std::string* lent_reply) {
    const std::optional<std::string>& session_id = exchange.session_id;
    const std::string& user_content = exchange.user_text;
    const std::string& assistant_content = exchange.assistant_text;
    const std::optional<std::string>& project_path = exchange.project_path;
    const std::optional<SessionSourceMetadata>& source = exchange.source;
    const std::optional<app::Json>& assistant_extra = exchange.assistant_extra;
    const bool mark_completed = completion == Completion::MarkDone;
    const std::string id = VX_TRY(resolve_session_id(session_id));
    SessionInfo info = get_session_from_disk(id).value_or(SessionInfo{});
    std::string now = util::time_format::rfc3339_utc_now();
    fs::path dir = session_dir(id);
    std::error_code ec;
    make_session_dir(dir, ec);
    if (ec) return util::err("创建会话目录失败 " + util::utf8_lossy(dir.string()) + ": " + ec.message());

    std::optional<app::Json> user_extra;
    std::optional<app::Json> reply_extra = assistant_extra;
    if (source) {
        user_extra = build_source_message_extra(*source, "incoming");
        app::Json out = build_source_message_extra(*source, "outgoing");
        if (assistant_extra && assistant_extra->is_object()) {
            for (auto it = assistant_extra->begin(); it != assistant_extra->end(); ++it)
                if (!out.contains(it.key())) out[it.key()] = it.value();
        }
        reply_extra = std::move(out);
    }
    fs::path log = dir / "messages.jsonl";
    // A retry of a failed question takes the failed exchange's place; the count below is taken from
    // the log afterwards, so it follows the cut.
    if (!source) (void)drop_failed_exchange_retried(id, log, user_content, info);
    // Both lines in one write: a failed write keeps neither, so a retry stores the question once.
    const LogLine question{"user", user_content, now, user_extra ? &*user_extra : nullptr};
    const LogLine answer{"assistant", assistant_content, now, reply_extra ? &*reply_extra : nullptr,
                         exchange.assistant_text_utf8};
    const std::optional<LogState> before = log_state(log);
    VX_TRY(append_message_pair(log, &question, answer, lent_reply));
    const std::optional<LogState> appended = log_state(log);

    info.id = id;
    if (!info.created_at) info.created_at = now;
    info.updated_at = now;
    // Counted from the log, not added to the stored count, so that a count left behind by a kill
    // between the append and the save, or by a failed save, catches up with the next exchange.
    info.message_count = recount_messages(log, before);
    if (project_path) {
        std::string_view p = util::trim(*project_path);
        if (!p.empty()) info.project_path = std::string(p);
    }
    if (source) {
        auto trimmed = [](const std::optional<std::string>& v) -> std::optional<std::string> {
            if (!v) return std::nullopt;
            std::string_view t = util::trim(*v);
            if (t.empty()) return std::nullopt;
            return std::string(t);
        };
        info.source = std::string(util::trim(source->source));
        info.source_label = trimmed(source->source_label);
        info.source_platform = trimmed(source->source_platform);
        info.source_chat_id = trimmed(source->source_chat_id);
        if (source->unlisted_sender) info.unlisted_sender = true;
    }
    if (!info.title || util::trim(*info.title).empty()) {
        std::string t = truncate_chars(normalize_text(util::trim(user_content)), 48);
        if (t.empty()) {
            info.title.reset();
        } else {
            info.title = std::move(t);
        }
    }
    auto steps = extract_task_steps(assistant_content);
    info.steps = static_cast<std::uint32_t>(std::min<std::size_t>(steps.size(), 0xFFFFFFFFu));
    if (mark_completed && info.state == SessionState::Active) info.state = SessionState::Completed;
    info.pid.reset();
    if (auto saved = save_session_info(info); !saved) {
        // The turn answers a failure: the exchange leaves the log again (when no one wrote to it
        // since), so asking again stores the question once.
        if (appended && log_state(log) == appended) {
            if (::truncate(log.c_str(), static_cast<off_t>(before ? before->size : 0)) != 0) {
            }
        }
        return saved.take_error();
    }

    if (auto task = load_task_runtime(id)) {
        if (!steps.empty()) {
            task->steps = normalize_steps_for_status(task->status, std::move(steps));
            task->progress = normalize_progress(task->status, task->progress, task->steps);
        }
        task->updated_at = now;
        (void)save_task_runtime(id, *task);
    }
    return id;
}

}  // namespace

util::Result<std::string> record_exchange(const Exchange& exchange, Completion completion) {
    return record(exchange, completion, nullptr);
}

util::Result<std::string> record_exchange_lending_reply(Exchange& exchange, Completion completion) {
    return record(exchange, completion, &exchange.assistant_text);
}

util::Result<SessionContextInfo> get_session_context_info(std::string_view session_id) {
    std::string_view id = util::trim(session_id);
    if (id.empty()) return util::err("session_id 不能为空");
    auto record = get_session(id);
    if (!record) return util::err("会话未找到: " + std::string(id));
    SessionContextInfo out;
    out.message_count = record->message_count;
    std::size_t start = 0;
    if (record->context_compression) {
        out.compression = record->context_compression;
        out.total_prompt_tokens = record->context_compression->total_compressed_prompt_tokens.value_or(0);
        out.total_completion_tokens =
            record->context_compression->total_compressed_completion_tokens.value_or(0);
        start = record->context_compression->compressed_up_to_message_index;
    }
    // One pass over the log, a message at a time: a long log is never held whole.
    std::size_t index = 0;
    for_each_session_message(id, [&](SessionMessage&& m) {
        if (index++ >= start) {
            const ReplyKeys usage = reply_keys_of(m);
            out.total_prompt_tokens += usage.prompt_tokens.value_or(0);
            out.total_completion_tokens += usage.completion_tokens.value_or(0);
        }
        return true;
    });
    return out;
}

}  // namespace session
