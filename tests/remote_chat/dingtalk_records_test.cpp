// The DingTalk stream records: the address with its ticket, acknowledgements, the bot-message
// reader and the webhook judgement; and the URL serialisers they rest on.
#include <gtest/gtest.h>

#include "remote_chat/protocol/dingtalk_api.hpp"
#include "remote_chat/protocol/dingtalk_json.hpp"
#include "remote_chat/protocol/dingtalk_stream.hpp"
#include "remote_chat/strict_json.hpp"
#include "util/url.hpp"

namespace rp = remote_chat::protocol;

namespace {

// A frame that cannot be read is reported as a failure and replaced by an empty one, so the
// calling test goes on. ASSERT_TRUE is not possible here, because it needs a function that returns
// void.
rp::DingtalkStreamFrame frame_of(const std::string& text) {
    auto f = rp::parse_dingtalk_stream_frame(text);
    EXPECT_TRUE(f) << text << ": " << (f ? "" : f.error());
    return f ? *f : rp::DingtalkStreamFrame{};
}

const rp::DingtalkPeerPolicy kPolicy{"https://api.dingtalk.com", false};

// The frame carries its data as a string holding JSON. An object is therefore dumped first, while
// a string is passed on as it is, which lets a test send broken JSON. The given headers are laid
// over the defaults and replace those with the same name.
std::string callback_with(const app::Json& data, const app::Json& headers = app::Json::object()) {
    app::Json h{{"topic", "/v1.0/im/bot/messages/get"}, {"messageId", "f1"}};
    h.update(headers);
    return app::Json{
        {"type", "CALLBACK"}, {"headers", h}, {"data", data.is_string() ? data : app::Json(data.dump())}}
        .dump();
}

app::Json text_data(const app::Json& extra = app::Json::object()) {
    app::Json d{{"msgId", "m1"},
                {"conversationId", "c1"},
                {"msgtype", "text"},
                {"text", {{"content", " 你好 "}}},
                {"sessionWebhook", "https://oapi.dingtalk.com/robot/sendBySession?session=s"}};
    // The update replaces whole top-level values and does not merge inside them. A nullptr sets a
    // key to null and does not remove it; a test that needs the key absent must erase it.
    d.update(extra);
    return d;
}

}  // namespace

TEST(DingtalkRecords, TicketUrlAndSerialisers) {
    // The ticket is trimmed and form-encoded: a blank becomes +, & becomes %26 and ~ becomes %7E,
    // while * - . _ stay. It joins an existing query with & and otherwise starts one with ?. It
    // goes before a fragment, a bare host gains the path "/", and wss's default port 443 is
    // dropped.
    struct Case {
        std::string endpoint, ticket, want;
    } cases[] = {
        {"wss://h.test/connect", " a b&c ", "wss://h.test/connect?ticket=a+b%26c"},
        {"wss://h.test/connect?x=1", "a b&c", "wss://h.test/connect?x=1&ticket=a+b%26c"},
        {"wss://h.test", "*-._~é", "wss://h.test/?ticket=*-._%7E%C3%A9"},
        {"WSS://H.Test:443/c#frag", "t", "wss://h.test/c?ticket=t#frag"},
    };
    for (const auto& c : cases) {
        auto url = rp::dingtalk_ws_url_with_ticket(c.endpoint, c.ticket);
        ASSERT_TRUE(url) << c.endpoint;
        EXPECT_EQ(*url, c.want) << c.endpoint;
    }
    for (const char* bad : {"h.test/connect", "", "wss://"}) {
        auto url = rp::dingtalk_ws_url_with_ticket(bad, "t");
        ASSERT_FALSE(url) << bad;
        EXPECT_EQ(url.error(), "钉钉返回的 Stream endpoint 格式无效");
    }
    // The first of two equal keys wins, and its value is decoded; + also stands for a blank. An
    // absent key gives no value at all, which differs from an empty one.
    EXPECT_EQ(util::url::query_param("a=1&service_id=7%20x&service_id=8", "service_id"), "7 x");
    EXPECT_EQ(util::url::query_param("device_id=D+E", "device_id"), "D E");
    EXPECT_FALSE(util::url::query_param("a=1", "device_id"));
}

TEST(DingtalkRecords, AcknowledgementTexts) {
    EXPECT_EQ(
        rp::build_dingtalk_ack_text("m1", 200, "OK", "{}"),
        R"({"code":200,"data":"{}","headers":{"contentType":"application/json","messageId":"m1"},"message":"OK"})");
    // The frame type and the system topic ignore case, but the bot topic must match exactly once
    // trimmed, so its upper-case form gets "{}". A ping's string data goes back untrimmed, blank
    // or null data becomes "{}", and an object is written compactly.
    struct Case {
        std::string frame, data;
    } cases[] = {
        {callback_with(text_data()), R"({"response": null})"},
        {R"({"type":"callback","headers":{"topic":" /v1.0/im/bot/messages/get "},"data":null})",
         R"({"response": null})"},
        {R"({"type":"CALLBACK","headers":{"topic":"/V1.0/IM/BOT/MESSAGES/GET"}})", "{}"},
        {R"({"type":"SYSTEM","headers":{"topic":"PING"},"data":"{\"opaque\":\"x\"}"})", R"({"opaque":"x"})"},
        {R"({"type":"SYSTEM","headers":{"topic":"ping"},"data":"  raw  "})", "  raw  "},
        {R"({"type":"SYSTEM","headers":{"topic":"ping"},"data":null})", "{}"},
        {R"({"type":"SYSTEM","headers":{"topic":"ping"},"data":"  "})", "{}"},
        {R"({"type":"SYSTEM","headers":{"topic":"ping"},"data":{"b":[1,2]}})", R"({"b":[1,2]})"},
        {R"({"type":"SYSTEM","headers":{"topic":"other"},"data":"x"})", "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(rp::dingtalk_ack_data_text(frame_of(c.frame)), c.data) << c.frame;
    // The blank after the colon is part of the expected answer: a compact JSON writer would give
    // 17 characters.
    EXPECT_EQ(std::string(R"({"response": null})").size(), 18u);

    auto upper = frame_of(R"({"type":"CALLBACK","headers":{"topic":"/V1.0/IM/BOT/MESSAGES/GET"}})");
    // The result has two layers: the outer one says whether reading succeeded, the inner one
    // whether there is a message. An unknown topic is no error, merely no message, and the frame
    // is noted as ignored.
    auto parsed = rp::parse_dingtalk_incoming_message(upper, kPolicy);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(*parsed);
    EXPECT_TRUE(rp::should_record_dingtalk_ignored(upper));
    EXPECT_FALSE(rp::should_record_dingtalk_ignored(frame_of(R"({"type":" CALLBACK"})")));

    EXPECT_EQ(rp::dingtalk_frame_message_id(frame_of(R"({"headers":{"messageId":" m9 "}})")), "m9");
    // A blank id counts as missing, so no acknowledgement can be addressed to an empty string by
    // mistake.
    EXPECT_FALSE(rp::dingtalk_frame_message_id(frame_of(R"({"headers":{"messageId":"  "}})")));
    EXPECT_TRUE(
        rp::is_dingtalk_disconnect(frame_of(R"({"type":"system","headers":{"topic":" Disconnect "}})")));
}

TEST(DingtalkRecords, FrameReaderIsStrict) {
    // A repeated key, a number for an id and a null where text or an object belongs are all
    // refused, as is anything but an object at the top. Leaving a key out is different: other
    // tests here read frames without a type or without headers.
    for (const char* bad : {R"({"type":"SYSTEM","type":"CALLBACK"})", R"({"headers":{"messageId":1}})",
                            R"({"headers":null})", R"({"type":null})", "x", "[]"})
        EXPECT_FALSE(rp::parse_dingtalk_stream_frame(bad)) << bad;
}

TEST(DingtalkRecords, IncomingMessageTable) {
    // The rows also fix the order of the checks. An empty text ends the reading before the webhook
    // is looked at, so it gives no message rather than an error, while a picture without a webhook
    // fails. "123" is valid JSON but not an object, and so gets the event error, not the data
    // error.
    struct Case {
        std::string name, frame, error;  // error "" with want_absent or a message
        bool absent = false;
    } cases[] = {
        {"data not an object", callback_with(app::Json("123")), "解析钉钉消息事件失败：\"123\""},
        {"data not JSON", callback_with(app::Json("{bad")), "解析钉钉回调 data 失败：{bad"},
        {"duplicate key in data", callback_with(app::Json(R"({"msgId":"a","msgId":"b"})")),
         "解析钉钉回调 data 失败：{\"msgId\":\"a\",\"msgId\":\"b\"}"},
        {"blank msgId does not fall back", callback_with(text_data({{"msgId", " "}}), {{"eventId", "e1"}}),
         "缺少 msgId"},
        {"no conversation", callback_with(text_data({{"conversationId", nullptr}})), "缺少 conversationId"},
        {"picture needs a webhook",
         callback_with(text_data({{"msgtype", "Picture"}, {"sessionWebhook", nullptr}})),
         "缺少 sessionWebhook"},
        {"empty text needs nothing",
         callback_with(text_data({{"text", {{"content", " "}}}, {"sessionWebhook", nullptr}})), "", true},
        {"untrusted webhook", callback_with(text_data({{"sessionWebhook", "https://evil.test/x"}})),
         "钉钉会话 Webhook 地址不受信任"},
        {"plain webhook", callback_with(text_data({{"sessionWebhook", "http://oapi.dingtalk.com/x"}})),
         "钉钉会话 Webhook 地址不受信任"},
        {"sender of wrong type", callback_with(text_data({{"senderStaffId", 5}})), "解析钉钉消息事件失败："},
        {"blank data", callback_with(app::Json(" ")), "解析钉钉消息事件失败：\" \""},
    };
    for (const auto& c : cases) {
        auto parsed = rp::parse_dingtalk_incoming_message(frame_of(c.frame), kPolicy);
        if (c.absent) {
            ASSERT_TRUE(parsed) << c.name;
            EXPECT_FALSE(*parsed) << c.name;
            continue;
        }
        ASSERT_FALSE(parsed) << c.name;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The row with the wrong sender type uses it to leave the rest of the message open.
        EXPECT_EQ(parsed.error().rfind(c.error, 0), 0u) << c.name << ": " << parsed.error();
    }

    auto no_id = text_data();
    // Only an absent msgId falls back to the eventId header; the table above shows that a blank
    // one is an error.
    no_id.erase("msgId");
    auto parsed =
        rp::parse_dingtalk_incoming_message(frame_of(callback_with(no_id, {{"eventId", " e7 "}})), kPolicy);
    // Both layers are checked before the message is used, since dereferencing an empty one is
    // undefined behaviour.
    ASSERT_TRUE(parsed && *parsed);
    EXPECT_EQ((*parsed)->message_id, "e7");
    EXPECT_EQ((*parsed)->event_id, "e7");
    EXPECT_EQ((*parsed)->text, "你好");

    // The type is trimmed and lower-cased, and a message that is not text gets a placeholder
    // naming its type. Without an eventId header the event id is the msgId m1, not the frame's own
    // messageId f1.
    parsed = rp::parse_dingtalk_incoming_message(
        frame_of(callback_with(text_data({{"msgtype", " Picture "}, {"senderId", "u1"}}))), kPolicy);
    ASSERT_TRUE(parsed && *parsed);
    EXPECT_EQ((*parsed)->message_type, "picture");
    EXPECT_EQ((*parsed)->text, "收到一条 picture 消息");
    EXPECT_EQ((*parsed)->event_id, "m1");
    EXPECT_EQ((*parsed)->sender_id, "u1");
    EXPECT_EQ(rp::build_dingtalk_chat_source_context(**parsed).source_label, "远程·钉钉");
}

TEST(DingtalkRecords, PeerAddressRule) {
    const rp::DingtalkPeerPolicy loopback{"http://127.0.0.1:9", true};
    struct Case {
        std::string url;
        const rp::DingtalkPeerPolicy* policy;
        bool endpoint, webhook;
    } cases[] = {
        {"wss://wss-open-connection.dingtalk.com/connect", &kPolicy, true, false},
        {"https://oapi.dingtalk.com/robot", &kPolicy, false, true},
        {"wss://api.dingtalk.com/x", &kPolicy, true, false},
        {"wss://evildingtalk.com/x", &kPolicy, false, false},
        {"ws://x.dingtalk.com/x", &kPolicy, false, false},
        {"wss://127.0.0.1/x", &kPolicy, false, false},
        {"ws://127.0.0.1:5/connect", &loopback, true, false},
        {"http://127.0.0.1:5/hook", &loopback, false, true},
        {"ws://evil.test/connect", &loopback, false, false},
        {"http://evil.test/hook", &loopback, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rp::is_trusted_dingtalk_endpoint(c.url, *c.policy), c.endpoint) << c.url;
        EXPECT_EQ(rp::is_trusted_dingtalk_webhook(c.url, *c.policy), c.webhook) << c.url;
    }
}

TEST(DingtalkRecords, WebhookJudgement) {
    // An errcode of 0 or "OK", a code of "Success" and a body with none of the keys all pass. A
    // null errcode is skipped, so success=false still decides. For the message text, a key that is
    // present but null still counts: errmsg null hides msg "bad" and gives the unknown-error text.
    struct Case {
        std::string body, error;  // "" means success
    } cases[] = {
        {R"({"errcode":0,"errmsg":"ok"})", ""},
        {R"({"errcode":"OK"})", ""},
        {R"({"code":"Success"})", ""},
        {R"({})", ""},
        {R"({"success":true})", ""},
        {R"({"errcode":310000,"errmsg":" keywords not in content "})",
         "钉钉会话 Webhook 返回错误：310000 keywords not in content"},
        {R"({"errcode":-1,"message":"x"})", "钉钉会话 Webhook 返回错误：-1 x"},
        {R"({"code":"invalidParameter","msg":"bad"})", "钉钉会话 Webhook 返回错误：invalidParameter bad"},
        {R"({"code":"invalidParameter","errmsg":null,"msg":"bad"})",
         "钉钉会话 Webhook 返回错误：invalidParameter 未知错误"},
        {R"({"success":false})", "钉钉会话 Webhook 返回错误：success=false 未知错误"},
        {R"({"errcode":null,"success":false,"errmsg":"no"})", "钉钉会话 Webhook 返回错误：success=false no"},
        {R"({"errcode":1.5,"code":7})", ""},
    };
    for (const auto& c : cases) {
        auto s = rp::validate_dingtalk_webhook_result(app::Json::parse(c.body));
        if (c.error.empty())
            EXPECT_TRUE(s) << c.body << ": " << (s ? "" : s.error());
        else
            EXPECT_EQ(s ? "" : s.error(), c.error) << c.body;
    }
}

TEST(DingtalkRecords, StreamOpenBody) {
    // The body is compared as text, so the key order is fixed too: a writer that sorts its keys
    // would put topic before type.
    EXPECT_EQ(
        rp::build_dingtalk_stream_open_body("ding_x", "sec-7d"),
        R"({"clientId":"ding_x","clientSecret":"sec-7d","subscriptions":[{"type":"CALLBACK","topic":"/v1.0/im/bot/messages/get"}],"ua":"vexalo-work/remote-relay"})");
}

// The stream's fast reader against the strict reader: the same values (types included) for every
// text both accept, and the strict reader's own error for every text it refuses.
TEST(DingtalkRecords, FastReaderAgreesWithTheStrictReader) {
    // The object sits inside 200 nested arrays, to show that the fast reader copes with the same
    // depth as the strict one.
    std::string deep;
    for (int i = 0; i < 200; ++i) deep += "[";
    deep += "{\"a\":1}";
    for (int i = 0; i < 200; ++i) deep += "]";
    const std::string texts[] = {
        R"({"type":"CALLBACK","headers":{"topic":"/t","messageId":"m"},"data":"{\"msgId\":\"x\"}"})",
        R"({"a":[1,-1,0,-0,1.5,-2.5e3,1e2,1E-2,0.1,5e-324,1e-400,1.7976931348623157e308]})",
        R"([9223372036854775807,9223372036854775808,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
        R"({"s":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000 é 😀"})",
        R"({"a":{"b":{"c":[true,false,null,{}]}},"d":[]})",
        "  \t\r\n{\"a\" : 1 }  \n",
        "\xEF\xBB\xBF{\"bom\":1}",
        "1",
        "\"s\"",
        "null",
        "true",
        "-0",
        "0.0",
        deep,
        // refused
        "",
        "   ",
        "\xEF\xBB{}",
        "\xEF\xBB\xBF",
        "{\"a\":1,}",
        "[1,]",
        "{\"a\":1}/*c*/",
        "// c\n{}",
        "{} x",
        "{}{}",
        R"({"a":1,"a":2})",
        R"({"o":{"k":1,"k":1}})",
        R"({"a":1,"\u0061":2})",
        R"([{"a":1},{"a":1}])",
        R"({"s":"\ud800"})",
        R"({"s":"\udc00x"})",
        "{\"s\":\"\xff\"}",
        "{\"s\":\"\xc0\xaf\"}",
        "{\"s\":\"\xed\xa0\x80\"}",
        "{\"s\":\"\x01\"}",
        "{\"s\":\"a\tb\"}",
        R"({"s":"\x"})",
        "01",
        "-",
        "1.",
        ".5",
        "+1",
        "NaN",
        "1E400",
        "-1e999",
        "[1 2]",
        "{\"a\" 1}",
        "{a:1}",
        "'a'",
        "[",
        "{\"a\":",
        "tru",
        "nul",
    };
    for (const auto& text : texts) {
        auto strict = remote_chat::strict_json::parse(text);
        auto fast = rp::read_dingtalk_json(text);
        // The strict reader's answer decides what is expected, not the row's place in the table. A
        // disagreement ends the test, as the code below needs both results to be of the same sort.
        ASSERT_EQ(bool(fast), bool(strict)) << text;
        if (!strict) {
            EXPECT_EQ(fast.error(), strict.error()) << text;
            continue;
        }
        EXPECT_EQ(*fast, *strict) << text;
        // The written text shows differences that equality hides, such as 0 against -0.0.
        EXPECT_EQ(fast->dump(), strict->dump()) << text;
        // Equal values may still differ in number kinds; compare them leaf by leaf.
        std::vector<std::pair<const app::Json*, const app::Json*>> todo{{&*fast, &*strict}};
        // The walk keeps its own stack instead of recursing. The pointers lead into the two parsed
        // values, which outlive the loop.
        while (!todo.empty()) {
            // The pair is copied, not referenced, because pop_back destroys the element it came
            // from.
            auto [a, b] = todo.back();
            todo.pop_back();
            // The kinds must agree before going deeper, since b is then accessed with a's
            // positions and keys.
            ASSERT_EQ(a->type(), b->type()) << text << ": " << a->dump();
            if (a->is_array())
                for (std::size_t i = 0; i < a->size(); ++i) todo.push_back({&(*a)[i], &(*b)[i]});
            if (a->is_object())
                for (auto it = a->begin(); it != a->end(); ++it) todo.push_back({&*it, &b->at(it.key())});
        }
    }
}

// The acknowledgement as the JSON writer writes the record: texts that need escaping, bad UTF-8,
// other codes.
TEST(DingtalkRecords, AcknowledgementTextEscapesLikeTheJsonWriter) {
    struct Case {
        std::string id;
        std::int64_t code;
        std::string message, data;
    } cases[] = {
        {"m1", 200, "OK", R"({"response": null})"},
        {"a\"b\\c", 500, "Internal Server Error", "{\"opaque\":\"x\\ny\"}"},
        {"\x01\x1f\t\n", -1, "é😀",
         std::string("\xff\xfe"
                     "x",
                     3)},
        {"", 0, "", ""},
    };
    for (const auto& c : cases) {
        // The ordered type keeps the keys as inserted, so the order of these lines is the order
        // expected in the text.
        app::OrderedJson headers{{"contentType", "application/json"}, {"messageId", c.id}};
        app::OrderedJson ack{
            {"code", c.code}, {"data", c.data}, {"headers", headers}, {"message", c.message}};
        // The replace handler puts U+FFFD where the bytes are not valid UTF-8; the default handler
        // would throw on the \xff\xfe row. The -1 asks for compact output, and false leaves é and
        // 😀 unescaped.
        EXPECT_EQ(rp::build_dingtalk_ack_text(c.id, c.code, c.message, c.data),
                  ack.dump(-1, ' ', false, app::OrderedJson::error_handler_t::replace))
            << c.id;
    }
}
