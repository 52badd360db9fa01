// The chat request as the entries read it, the single answer's reply, and the checks every chat
// entry runs on a request before anything is stored.
#include <algorithm>

#include "app/json_fields.hpp"
#include "engine/chat.hpp"
#include "engine/turn_text.hpp"
#include "session/task.hpp"
#include "util/text.hpp"
#include "util/text_limit.hpp"

namespace engine {

namespace {

// Text sizes are counted in code points, not bytes, so a Chinese character counts as one. The
// refusal texts below spell out 20000 and 12, so they have to change together with
// kMaxContentChars and kMaxAttachments.
constexpr std::size_t kMaxContentChars = 20000;
constexpr std::size_t kMaxHistoryMessageChars = 4000;
constexpr std::size_t kMaxHistoryMessages = 40;
constexpr std::size_t kMaxHistoryChars = 40000;
constexpr std::size_t kMaxAttachments = 12;

}  // namespace

// ---- records ----

util::Result<ChatAssistantRequest> read_chat_assistant_request(const app::Json& value) {
    // The defaulted keys' null refusals are checked first, so that their text wins over the
    // problems of the fields before them in the table.
    if (value.is_object()) {
        app::JsonFields first(value, "ChatAssistantRequest");
        for (auto [key, expected] : {std::pair<std::string_view, std::string_view>{"mode", "a string"},
                                     {"attachments", "a sequence"},
                                     {"history", "a sequence"}})
            first.refuse_null(key, expected);
        if (!first.ok()) return first.error();
    }
    return app::read_record<ChatAssistantRequest>(value);
}

app::OrderedJson to_json(const ChatAssistantResponse& r) {
    return app::to_answer_json(r);
}

// The record is written without the reply, which is then moved into the place its key took, so
// that a long reply is never copied.
app::OrderedJson to_json(ChatAssistantResponse&& r) {
    std::string reply = std::move(r.reply);
    r.reply.clear();
    app::OrderedJson out = app::to_answer_json(r);
    // Filling the string already in the object keeps the key's position. get_ref needs a string
    // there, so the emptied reply must still have been written as one.
    out["reply"].get_ref<std::string&>() = std::move(reply);
    return out;
}

TurnOutcome TurnOutcome::succeeded(ChatAssistantResponse response) {
    return {true, std::nullopt, std::move(response)};
}

bool from_unlisted_sender(const std::optional<ChatSourceContext>& source) {
    if (!source) return false;
    // An absent flag does not compare equal to false, so this catches only an explicit refusal,
    // whatever the source is called.
    if (source->sender_allowed == false) return true;
    std::string name = util::ascii_lower(util::trim(source->source.value_or("")));
    // Here the flag is true or absent. A source such as " Chat_Remote " becomes "chat_remote" and
    // counts as unlisted while the flag is absent; other names without a flag do not.
    return name.ends_with("_remote") && !source->sender_allowed.value_or(false);
}

TurnOutcome TurnOutcome::failed(std::string error) {
    return {false, std::move(error), std::nullopt};
}

// Carries both an error and a response, so that a failed turn can still name its session; failed
// leaves the response empty.
TurnOutcome TurnOutcome::failed_with(std::string error, ChatAssistantResponse response) {
    return {false, std::move(error), std::move(response)};
}

// ---- validation ----

util::Result<ValidatedChatInput> validate_chat_input(const ChatAssistantRequest& request) {
    ValidatedChatInput out;
    out.content = util::trim_copy(request.content);
    if (out.content.empty()) return util::err("请输入任务描述或问题");
    if (util::count_code_points(out.content) > kMaxContentChars)
        return util::err("输入内容过长，请控制在 20000 字以内");
    if (request.display_content) out.display_content = util::trim_copy(*request.display_content);
    // Absent or blank display text falls back to the content, which has already passed the limit;
    // only a text of its own is measured.
    if (out.display_content.empty()) {
        out.display_content = out.content;
    } else if (util::count_code_points(out.display_content) > kMaxContentChars) {
        return util::err("输入内容过长，请控制在 20000 字以内");
    }

    std::string mode = util::unicode_lower(request.mode);
    // Only "chat" and "dialog", in whatever case, give a chat; an empty or unknown mode becomes
    // "agent".
    out.mode = mode == "chat" || mode == "dialog" ? "chat" : "agent";

    for (const HistoryMessage& m : request.history) {
        std::string role = util::ascii_lower(util::trim(m.role));
        // Roles are stored lowered because opening_conversation compares them exactly; other
        // roles, "system" among them, do not enter the kept history.
        if (role != "user" && role != "assistant") continue;
        std::string_view content = util::trim(m.content);
        if (content.empty()) continue;
        out.history.push_back({std::move(role), util::first_code_points(content, kMaxHistoryMessageChars)});
    }
    // The newest messages are kept: of 45, the first 5 go.
    if (out.history.size() > kMaxHistoryMessages)
        out.history.erase(out.history.begin(), out.history.end() - kMaxHistoryMessages);
    std::size_t total = 0;
    std::vector<std::size_t> lengths;
    lengths.reserve(out.history.size());
    for (const HistoryMessage& m : out.history) {
        lengths.push_back(util::count_code_points(m.content));
        total += lengths.back();
    }
    std::size_t drop = 0;
    // The oldest go first until the sum fits. Twelve messages of 4000 make 48000; dropping two
    // leaves exactly 40000, which is allowed. Erasing waits until after the loop so that lengths
    // and history keep the same indices.
    while (total > kMaxHistoryChars && drop < out.history.size()) {
        total -= std::min(total, lengths[drop]);
        ++drop;
    }
    out.history.erase(out.history.begin(), out.history.begin() + static_cast<std::ptrdiff_t>(drop));

    for (const std::string& path : request.attachments) {
        std::string trimmed = util::trim_copy(path);
        if (trimmed.empty()) continue;
        if (std::find(out.attachments.begin(), out.attachments.end(), trimmed) != out.attachments.end())
            continue;
        out.attachments.push_back(std::move(trimmed));
    }
    // Checked after blanks and repeats are gone, so 13 paths with one repeated still pass.
    if (out.attachments.size() > kMaxAttachments)
        return util::err("附件数量过多：最多支持 12 个附件，请减少后重试");

    if (request.source && request.source->source && !util::is_blank(*request.source->source)) {
        const ChatSourceContext& s = *request.source;
        session::SessionSourceMetadata meta;
        meta.source = util::trim_to_max_chars(*s.source, 64);
        meta.source_label = clean_optional(s.source_label, 64);
        meta.source_platform = clean_optional(s.source_platform, 64);
        meta.source_chat_id = clean_optional(s.source_chat_id, 128);
        meta.source_message_id = clean_optional(s.source_message_id, 128);
        meta.source_event_id = clean_optional(s.source_event_id, 128);
        meta.unlisted_sender = from_unlisted_sender(request.source);
        out.source = std::move(meta);
    }

    std::string default_role = out.mode == "agent" ? "pro" : "fast";
    std::string role = request.role ? util::ascii_lower(util::trim(*request.role)) : std::string();
    // "strong" is folded into "pro", while "fast" and "general" are kept as written. An absent or
    // unknown role takes the mode's default.
    if (role == "pro" || role == "strong") {
        out.role = "pro";
    } else if (role == "fast" || role == "general") {
        out.role = role;
    } else {
        out.role = default_role;
    }

    if (request.character_id && !util::is_blank(*request.character_id))
        out.character_id = util::trim_copy(*request.character_id);

    std::optional<std::string> session_id;
    if (request.session_id && !util::is_blank(*request.session_id))
        session_id = util::trim_copy(*request.session_id);
    out.session_id = VX_TRY(session::resolve_session_id(session_id));
    // A session a relayed stranger wrote in holds the stranger's words as "user" lines: an agent
    // turn would act on them with the owner's tools, so it is continued as a chat only.
    if (out.mode == "agent" && !from_unlisted_sender(request.source)) {
        if (auto info = session::get_session(out.session_id); info && info->unlisted_sender.value_or(false))
            return util::err(std::string(kUnlistedAgentRefusal));
    }
    // Written after the last refusal, so a rejected request does not change the session's
    // character. The result is dropped: failing to store it does not refuse the request.
    if (out.character_id) (void)session::set_session_character_id(out.session_id, *out.character_id);
    return out;
}

// Builds the user text that store_ending records: "看图" with one attachment a.png becomes
// "看图\n\n附件：\n• a.png", and without attachments the content is returned unchanged.
std::string user_record_content(std::string_view content, const std::vector<std::string>& attachments) {
    std::string out(content);
    if (attachments.empty()) return out;
    out += "\n\n附件：";
    for (const std::string& path : attachments) {
        out += "\n• ";
        out += path;
    }
    return out;
}

}  // namespace engine
