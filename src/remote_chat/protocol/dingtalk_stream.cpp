/*
 * Translates between DingTalk stream texts and the relay's own types, and judges addresses and
 * webhook answers; it does no network work itself. A text becomes a frame, and from the frame come
 * the message id and data for the acknowledgement, the disconnect test and the incoming bot
 * message. The message content sits in the frame's `data`, often as JSON inside a string, so it is
 * parsed a second time. The peer policy ties an address received from the platform to the
 * configured one before a message carrying it is accepted.
 */
#include "remote_chat/protocol/dingtalk_stream.hpp"

#include <cstdlib>

#include "remote_chat/protocol/dingtalk_json.hpp"
#include "remote_chat/protocol/peer_url.hpp"
#include "remote_chat/strict_json.hpp"
#include "remote_chat/text.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace remote_chat::protocol {

namespace {

namespace dsj = strict_json;

// The type is compared without regard to case, the topic exactly once its surrounding blanks are
// removed.
bool is_bot_callback(const DingtalkStreamFrame& frame) {
    return util::ascii_lower(frame.type) == "callback" &&
           util::trim_copy(frame.header("topic").value_or("")) == kDingtalkBotTopic;
}

std::string trimmed_topic(const DingtalkStreamFrame& frame) {
    return util::trim_copy(frame.header("topic").value_or(""));
}

// Two layers: the outer result fails on an unusable value, and the inner optional is empty when
// there is no text. Hence the double dereferences further down.
util::Result<std::optional<std::string>> text_of(const app::Json& object, std::string_view key) {
    return dsj::optional_text(object, key);
}

}  // namespace

// Names match exactly, including case. An absent header gives no value, while a present but blank
// one is returned, so callers test for blanks themselves.
std::optional<std::string> DingtalkStreamFrame::header(std::string_view key) const {
    for (const auto& [k, v] : headers)
        if (k == key) return v;
    return std::nullopt;
}

DingtalkPeerPolicy dingtalk_peer_policy(const std::string& open_base_url) {
    const char* env = std::getenv("VEXALO_DINGTALK_OPEN_BASE_URL");
    // Loopback peers are allowed only if the environment variable is set and itself names a
    // loopback address. A loopback `open_base_url` argument alone does not enable them.
    return {open_base_url, env != nullptr && is_loopback_url(env)};
}

bool is_trusted_dingtalk_endpoint(const std::string& endpoint, const DingtalkPeerPolicy& policy) {
    return is_trusted_peer_url(util::trim_copy(endpoint), "wss", "ws", policy.open_base_url,
                               policy.loopback_allowed);
}

// Unlike the endpoint test, this one does not trim; the message parser passes the trimmed text
// that it also stores.
bool is_trusted_dingtalk_webhook(const std::string& webhook, const DingtalkPeerPolicy& policy) {
    return is_trusted_peer_url(webhook, "https", "http", policy.open_base_url, policy.loopback_allowed);
}

util::Result<std::string> dingtalk_ws_url_with_ticket(const std::string& endpoint,
                                                      const std::string& ticket) {
    auto parsed = util::url::parse(endpoint);
    if (!parsed || !parsed->host) return util::err("钉钉返回的 Stream endpoint 格式无效");
    auto fragment = std::move(parsed->fragment);
    parsed->fragment.reset();
    const std::string pair = "ticket=" + util::url::form_urlencode(util::trim_copy(ticket));
    // An empty query is treated like a missing one, so the result does not start with "&".
    parsed->query = parsed->query && !parsed->query->empty() ? *parsed->query + "&" + pair : pair;
    parsed->fragment = std::move(fragment);
    return util::url::serialize_url(*parsed);
}

util::Result<DingtalkStreamFrame> parse_dingtalk_stream_frame(std::string_view text) {
    auto root = VX_TRY(read_dingtalk_json(text));
    VX_TRY(dsj::expect_object(root, "struct DingtalkStreamFrame"));
    DingtalkStreamFrame frame;
    frame.type = VX_TRY(dsj::defaulted_text(root, "type"));
    // Missing headers leave the list empty, but headers that are present must be an object of
    // strings; null or a number as a value refuses the whole frame.
    if (auto it = root.find("headers"); it != root.end()) {
        if (!it->is_object()) return util::err("headers: invalid type, expected a map");
        for (const auto& [k, v] : it->items()) {
            if (!v.is_string()) return util::err("headers." + k + ": invalid type, expected a string");
            frame.headers.emplace_back(k, v.get<std::string>());
        }
    }
    // `data` may have any JSON type here; its shape is judged by the code that uses it. It is
    // moved because `root` ends with this function.
    if (auto it = root.find("data"); it != root.end()) frame.data = std::move(*it);
    return frame;
}

std::optional<std::string> dingtalk_frame_message_id(const DingtalkStreamFrame& frame) {
    auto id = frame.header("messageId");
    if (!id || util::is_blank(*id)) return std::nullopt;
    return util::trim_copy(*id);
}

// Chooses the reply by frame: a fixed object for a bot callback, the frame's own data echoed for a
// system ping, and "{}" for everything else. A ping whose data is the text {"opaque":"1"} gets
// exactly that text back.
std::string dingtalk_ack_data_text(const DingtalkStreamFrame& frame) {
    const std::string type = util::ascii_lower(frame.type);
    const std::string topic = trimmed_topic(frame);
    if (type == "callback" && topic == kDingtalkBotTopic) return R"({"response": null})";
    if (type == "system" && util::ascii_lower(topic) == "ping") {
        if (frame.data.is_string()) {
            const auto& text = frame.data.get_ref<const std::string&>();
            return util::is_blank(text) ? "{}" : text;
        }
        if (frame.data.is_null()) return "{}";
        return frame.data.dump();
    }
    return "{}";
}

// `data` is JSON text but is sent as a string, so it is quoted once more: {} goes out as
// "data":"{}", and inner quotes are escaped.
std::string build_dingtalk_ack_text(const std::string& message_id, std::int64_t code,
                                    const std::string& message, const std::string& data) {
    // Written field by field (the order is fixed); each text is escaped as the JSON writer does.
    auto quoted = [](const std::string& text) {
        return app::Json(text).dump(-1, ' ', false, app::Json::error_handler_t::replace);
    };
    std::string ack;
    // An estimate to avoid regrowth; escaping can make the text longer, and the string then grows
    // by itself.
    ack.reserve(data.size() + message_id.size() + 96);
    ack += R"({"code":)";
    ack += std::to_string(code);
    ack += R"(,"data":)";
    ack += quoted(data);
    ack += R"(,"headers":{"contentType":"application/json","messageId":)";
    ack += quoted(message_id);
    ack += R"(},"message":)";
    ack += quoted(message);
    ack += '}';
    return ack;
}

// Wider than `is_bot_callback`: it holds for a callback on any topic, and not for system frames
// such as pings.
bool should_record_dingtalk_ignored(const DingtalkStreamFrame& frame) {
    return util::ascii_lower(frame.type) == "callback";
}

bool is_dingtalk_disconnect(const DingtalkStreamFrame& frame) {
    return util::ascii_lower(frame.type) == "system" &&
           util::ascii_lower(trimmed_topic(frame)) == "disconnect";
}

// Has three outcomes: an empty optional for a frame that needs no handling, an error for a bot
// callback that cannot be used, and otherwise the message.
ParsedDingtalkMessage parse_dingtalk_incoming_message(const DingtalkStreamFrame& frame,
                                                      const DingtalkPeerPolicy& policy) {
    if (!is_bot_callback(frame)) return std::optional<IncomingDingtalkMessage>();
    // The data text is read into `inner`; data that is not a text is read where it is.
    app::Json inner;
    const app::Json* data = &frame.data;
    if (frame.data.is_string()) {
        const auto& text = frame.data.get_ref<const std::string&>();
        // Blank text leaves `inner` null, which the object test below turns into the read error.
        if (!util::is_blank(text)) {
            auto parsed = read_dingtalk_json(text);
            if (!parsed) return util::err("解析钉钉回调 data 失败：" + preview_text(text, 180));
            inner = std::move(*parsed);
        }
        data = &inner;
    }
    const app::Json& value = *data;
    // Quotes the frame's original `data`, not the parsed inner value, so the error shows what
    // arrived.
    auto read_error = [&] {
        return util::err(
            "解析钉钉消息事件失败：" +
            preview_text(frame.data.dump(-1, ' ', false, app::Json::error_handler_t::replace), 180));
    };
    if (!value.is_object()) return read_error();
    auto msg_id = text_of(value, "msgId");
    auto conversation = text_of(value, "conversationId");
    auto msgtype = text_of(value, "msgtype");
    auto webhook = text_of(value, "sessionWebhook");
    auto staff = text_of(value, "senderStaffId");
    auto sender = text_of(value, "senderId");
    // Types are checked for all six fields before any is tested for presence, so a wrong type is
    // reported ahead of a missing id.
    if (!msg_id || !conversation || !msgtype || !webhook || !staff || !sender) return read_error();
    std::optional<std::string> content;
    if (const app::Json* text = dsj::optional_member(value, "text")) {
        if (!text->is_object()) return read_error();
        auto c = text_of(*text, "content");
        if (!c) return read_error();
        content = std::move(*c);
    }

    // The id comes from `msgId`, then the `eventId` header, then `messageId`. Only an absent value
    // moves on to the next source; one that is present but blank ends in the error below.
    std::optional<std::string> chosen = *msg_id;
    if (!chosen) chosen = frame.header("eventId");
    if (!chosen) chosen = frame.header("messageId");
    if (!chosen || util::is_blank(*chosen)) return util::err("缺少 msgId");
    if (!*conversation || util::is_blank(**conversation)) return util::err("缺少 conversationId");

    IncomingDingtalkMessage m;
    m.message_id = util::trim_copy(*chosen);
    m.chat_id = util::trim_copy(**conversation);
    // " Text " becomes "text"; an absent or blank type becomes "unknown" and takes the placeholder
    // branch.
    m.message_type =
        *msgtype && !util::is_blank(**msgtype) ? util::ascii_lower(util::trim_copy(**msgtype)) : "unknown";
    if (m.message_type == "text") {
        // An empty text message is ignored, not an error. This comes before the webhook test, so
        // such a message is ignored even without a webhook.
        if (!content || util::is_blank(*content)) return std::optional<IncomingDingtalkMessage>();
        m.text = util::trim_copy(*content);
    } else {
        m.text = "收到一条 " + m.message_type + " 消息";
    }
    if (!*webhook || util::is_blank(**webhook)) return util::err("缺少 sessionWebhook");
    m.session_webhook = util::trim_copy(**webhook);
    // The address arrives inside the message, so it must pass the peer policy before it is stored
    // as the place for replies.
    if (!is_trusted_dingtalk_webhook(m.session_webhook, policy))
        return util::err("钉钉会话 Webhook 地址不受信任");
    auto event = frame.header("eventId");
    // Falls back to the message id, which was found non-blank above, so the event id is not blank
    // either.
    m.event_id = event && !util::is_blank(*event) ? util::trim_copy(*event) : m.message_id;
    // Both sender ids are passed on as received: untrimmed, and possibly absent.
    m.sender_staff_id = *staff;
    m.sender_id = *sender;
    return std::optional<IncomingDingtalkMessage>(std::move(m));
}

// The first of the three keys that exists decides. If `errmsg` is blank or not a text, the answer
// is the generic wording, even when `message` holds something useful.
std::string dingtalk_result_message(const app::Json& value) {
    if (!value.is_object()) return "未知错误";
    for (const char* key : {"errmsg", "message", "msg"}) {
        auto it = value.find(key);
        if (it == value.end()) continue;
        if (it->is_string() && !util::is_blank(it->get_ref<const std::string&>()))
            return util::trim_copy(it->get_ref<const std::string&>());
        return "未知错误";
    }
    return "未知错误";
}

// Looks for a code first, with `errcode` ahead of `code`, and consults `success` only if there is
// no usable code. So {"errcode":0,"success":false} passes, while {"success":false} fails.
util::Status validate_dingtalk_webhook_result(const app::Json& value) {
    std::optional<std::string> code;
    if (value.is_object()) {
        auto it = value.find("errcode");
        if (it == value.end()) it = value.find("code");
        if (it != value.end()) {
            // A number is turned into text, so 0 and "0" compare alike below. Blank text, null and
            // fractions leave `code` empty.
            if (it->is_string() && !util::is_blank(it->get_ref<const std::string&>()))
                code = util::trim_copy(it->get_ref<const std::string&>());
            else if (it->is_number_integer() || it->is_number_unsigned())
                code = it->dump();
        }
    }
    if (code) {
        const std::string lower = util::ascii_lower(*code);
        if (*code == "0" || lower == "ok" || lower == "success") return {};
        return util::err("钉钉会话 Webhook 返回错误：" + *code + " " + dingtalk_result_message(value));
    }
    if (value.is_object()) {
        auto it = value.find("success");
        if (it != value.end() && it->is_boolean() && !it->get<bool>())
            return util::err("钉钉会话 Webhook 返回错误：success=false " + dingtalk_result_message(value));
    }
    // An answer that reports nothing counts as accepted, including {} and a value that is not an
    // object.
    return {};
}

// `sender_allowed` stays empty because the sender is not judged here.
session::ChatSourceContext build_dingtalk_chat_source_context(const IncomingDingtalkMessage& message) {
    return {.source = "dingtalk_remote",
            .source_label = "远程·钉钉",
            .source_platform = "dingtalk",
            .source_chat_id = message.chat_id,
            .source_message_id = message.message_id,
            .source_event_id = message.event_id,
            .sender_allowed = std::nullopt};
}

}  // namespace remote_chat::protocol
