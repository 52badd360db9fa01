/*
 * Turns a Feishu event payload into a message to handle, an empty result for an event to ignore,
 * or an error. The payload is parsed, read_envelope checks the types of the records it knows, and
 * only then do the filters decide whether the event matters. A text message's `content` is JSON
 * inside a string and goes through the same pair of parsers a second time. Nothing is kept between
 * calls.
 */
#include "remote_chat/protocol/feishu_events.hpp"

#include "remote_chat/protocol/feishu_fast_json.hpp"
#include "remote_chat/strict_json.hpp"
#include "remote_chat/text.hpp"
#include "util/text.hpp"

namespace remote_chat::protocol {

namespace {

namespace sj = strict_json;
using app::Json;

// The quick reader for the usual event; the strict one decides whatever it gives up on.
util::Result<Json> parse_event_json(std::string_view text) {
    if (auto quick = fast_parse_event_json(text)) return std::move(*quick);
    return sj::parse(text);
}

// A nested optional record: absent or null gives nothing; any other non-object is a type error.
util::Result<const Json*> optional_record(const Json& parent, std::string_view key, std::string_view what) {
    // The returned pointer points into `parent`, so the parsed root must outlive it.
    const Json* v = sj::optional_member(parent, key);
    if (v == nullptr) return static_cast<const Json*>(nullptr);
    VX_TRY(sj::expect_object(*v, what));
    return v;
}

// Every record of the envelope is checked, the way one strict reader of the whole would.
util::Result<std::optional<IncomingUserMessage>> read_envelope(const Json& root) {
    using Out = std::optional<IncomingUserMessage>;
    VX_TRY(sj::expect_object(root, "FeishuEventEnvelope"));
    auto header = VX_TRY(optional_record(root, "header", "FeishuEventHeader"));
    std::string event_id, event_type;
    if (header) {
        event_id = VX_TRY(sj::defaulted_text(*header, "event_id"));
        event_type = VX_TRY(sj::defaulted_text(*header, "event_type"));
    }
    auto event = VX_TRY(optional_record(root, "event", "FeishuMessageEventData"));
    const Json* sender = nullptr;
    const Json* message = nullptr;
    std::optional<std::string> sender_type, message_id, chat_id, message_type, content;
    std::optional<FeishuSenderIds> sender_ids;
    if (event) {
        sender = VX_TRY(optional_record(*event, "sender", "FeishuEventSender"));
        if (sender) {
            sender_type = VX_TRY(sj::optional_text(*sender, "sender_type"));
            auto ids = VX_TRY(optional_record(*sender, "sender_id", "FeishuEventSenderId"));
            if (ids) {
                FeishuSenderIds out;
                out.open_id = VX_TRY(sj::optional_text(*ids, "open_id"));
                out.user_id = VX_TRY(sj::optional_text(*ids, "user_id"));
                out.union_id = VX_TRY(sj::optional_text(*ids, "union_id"));
                sender_ids = out;
            }
        }
        message = VX_TRY(optional_record(*event, "message", "FeishuEventMessage"));
        if (message) {
            message_id = VX_TRY(sj::optional_text(*message, "message_id"));
            chat_id = VX_TRY(sj::optional_text(*message, "chat_id"));
            message_type = VX_TRY(sj::optional_text(*message, "message_type"));
            content = VX_TRY(sj::optional_text(*message, "content"));
        }
    }

    // The filters start only here, after the typed reads above. An event of another type is
    // therefore still an error when, say, its `message_id` is a number, and is ignored only when
    // its records are well formed.
    if (!header) return Out();
    if (event_type != "im.message.receive_v1" || !event) return Out();
    // A missing sender or sender type is let through; only a stated type other than "user" causes
    // the event to be ignored.
    if (sender && sender_type && *sender_type != "user") return Out();
    if (!message) return Out();
    // Both ids are needed to place and answer the message. This error has its own kind, which
    // parse_incoming_user_message uses to pass it on unchanged.
    if (!message_id || util::is_blank(*message_id)) return util::incomplete_message("缺少 message_id");
    if (!chat_id || util::is_blank(*chat_id)) return util::incomplete_message("缺少 chat_id");
    IncomingUserMessage msg;
    msg.event_id = event_id;
    msg.message_id = util::trim_copy(*message_id);
    msg.chat_id = util::trim_copy(*chat_id);
    // Normalised before the comparison below, so " Text " is handled as "text". A missing or blank
    // type becomes "unknown" and takes the branch that describes the message.
    msg.message_type = message_type ? util::ascii_lower(util::trim(*message_type)) : "";
    if (msg.message_type.empty()) msg.message_type = "unknown";
    msg.sender_id = sender_ids;
    const std::string body = content.value_or("");
    if (msg.message_type == "text") {
        std::optional<std::string> text;
        if (auto parsed = parse_event_json(body); parsed && parsed->is_object()) {
            // Three separate conditions: the member has the right type, it is present, and it is
            // not blank. If one fails, the raw content is used instead, so plain content that is
            // not JSON, such as "hello", still arrives as "hello".
            if (auto t = sj::optional_text(*parsed, "text"); t && *t && !util::is_blank(**t))
                text = util::trim_copy(**t);
        }
        msg.text = text ? *text : util::trim_copy(body);
    } else {
        // Other kinds of message are not dropped: the text becomes a short description with the
        // type and up to 160 characters of the raw content.
        const std::string preview = util::is_blank(body) ? "(无内容)" : preview_text(body, 160);
        msg.text = "收到一条 " + msg.message_type + " 消息，内容：" + preview;
    }
    // Reached with empty text only by a text message whose content is missing or blank, since the
    // description in the other branch always has words of its own.
    if (msg.text.empty()) return Out();
    return Out(std::move(msg));
}

}  // namespace

// Parse failures and type errors share one text that quotes the start of the payload; the more
// exact cause from the reader is not passed on.
ParsedEvent parse_incoming_user_message(std::string_view payload) {
    auto fail = [&] {
        return util::err("解析飞书事件失败：" + preview_text(util::utf8_lossy(payload), 180));
    };
    auto root = parse_event_json(payload);
    if (!root) return fail();
    auto read = read_envelope(*root);
    if (!read) {
        // The two business errors are the message's own; anything else is an unreadable envelope.
        if (read.kind() == util::ErrorKind::IncompleteMessage) return read;
        return fail();
    }
    return read;
}

// `sender_allowed` stays unset instead of false, which keeps "not judged yet" apart from
// "refused".
session::ChatSourceContext build_chat_source_context(const IncomingUserMessage& message) {
    return {.source = "feishu_remote",
            .source_label = "远程·飞书",
            .source_platform = "feishu",
            .source_chat_id = message.chat_id,
            .source_message_id = message.message_id,
            .source_event_id = message.event_id,
            .sender_allowed = std::nullopt};
}

}  // namespace remote_chat::protocol
