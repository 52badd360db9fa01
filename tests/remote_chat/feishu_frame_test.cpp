// The Feishu frame codec, its helpers, reassembly, the connection tuning and the event reader.
#include <gtest/gtest.h>

#include "remote_chat/protocol/feishu_events.hpp"
#include "remote_chat/protocol/frame.hpp"
#include "remote_chat/ws_runtime_config.hpp"

using namespace remote_chat::protocol;

namespace {
// Gives bytes as uppercase pairs split by spaces, so a failed comparison can be read byte by byte.
// The loop variable must be unsigned: a plain char can be negative for 0xFF, and c >> 4 would then
// index before the digits table.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
}  // namespace

TEST(FeishuFrame, EncodesTheRequiredFieldsAndRoundTrips) {
    // The first eight bytes are fields 1 to 4 as tag and value, with 7 as the service. 2A 0C opens
    // one header of 12 bytes: tag, length and four letters for "type", then the same for "ping" (2
    // + 4 + 2 + 4).
    EXPECT_EQ(hex(encode_frame(build_ping_frame(7))),
              "08 00 10 00 18 07 20 00 2A 0C 0A 04 74 79 70 65 12 04 70 69 6E 67");
    // The four integer fields are written even when zero, while empty headers, payload and text
    // fields add no bytes.
    EXPECT_EQ(hex(encode_frame(WsFrame{})), "08 00 10 00 18 00 20 00");

    WsFrame frame;
    frame.seq_id = 3;
    // 2^53 + 1 is the first whole number a double cannot hold, so a detour through floating point
    // would show up in the round trip.
    frame.log_id = (1ull << 53) + 1;
    frame.service = -1;
    frame.method = 1;
    frame.headers = {{"type", "event"}, {"empty", ""}};
    frame.payload = "你好";
    frame.log_id_new = "L";
    const std::string bytes = encode_frame(frame);
    // The value is sign-extended to 64 bits and sent seven bits per byte: nine FF bytes carry 63
    // bits and the last 01 carries the one left. 18 is the tag of field 3.
    EXPECT_NE(hex(bytes).find("18 FF FF FF FF FF FF FF FF FF 01"), std::string::npos);  // -1 as 10 bytes
    auto back = decode_frame(bytes);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->log_id, frame.log_id);
    EXPECT_EQ(back->service, -1);
    EXPECT_EQ(back->headers.size(), 2u);
    EXPECT_EQ(back->headers[1].value, "");
    EXPECT_EQ(back->payload, "你好");

    // The three incoming headers are kept and biz_rt goes after them, which makes four. The 0
    // comes back as the biz_rt text and the 200 as the code in the payload.
    auto ack = build_ack_frame(
        WsFrame{.method = 1, .headers = {{"type", "event"}, {"sum", "2"}, {"seq", "1"}}}, 0, 200);
    ASSERT_EQ(ack.headers.size(), 4u);
    EXPECT_EQ(ack.headers[3].key, "biz_rt");
    EXPECT_EQ(ack.headers[3].value, "0");
    EXPECT_EQ(ack.payload, R"({"code":200,"data":null,"headers":null})");
}

TEST(FeishuFrame, DecoderErrorsNameTheFailure) {
    // Starting from a complete encoded frame leaves the bad text as the only reason to refuse it.
    std::string bad_utf8 = encode_frame(WsFrame{});
    bad_utf8 += "\x3A\x01\xFF";  // field 7, one byte, not UTF-8
    struct Case {
        std::string bytes;
        std::string contains;
    };
    // The literals carry explicit lengths because one built from a plain C string would stop at
    // its first zero byte, as in "\x0F\x00".
    const Case cases[] = {
        {std::string("\x42\x05\x61", 3),
         "failed to decode Protobuf message: "},                              // payload length past the end
        {std::string("\x0F\x00", 2), "failed to decode Protobuf message: "},  // wire type 7
        {bad_utf8, "failed to decode Protobuf message: WsFrame.payload_type"},
    };
    for (const auto& c : cases) {
        auto r = decode_frame(c.bytes);
        ASSERT_FALSE(r.ok()) << hex(c.bytes);
        EXPECT_EQ(r.error().rfind(c.contains, 0), 0u) << r.error();
    }
    // Unknown fields are skipped.
    auto skipped = decode_frame(std::string("\x58\x01\x20\x01", 4));
    // 58 01 is field 11, which the decoder does not know, and 20 01 is field 4, the method. Fields
    // 1 to 3 are absent, and decoding still succeeds.
    ASSERT_TRUE(skipped.ok());
    EXPECT_EQ(skipped->method, 1);
}

TEST(FeishuFrame, HeaderNumbersAndReassembly) {
    // The first four values must give the caller's default: a trailing space, a lone sign, an
    // empty text, and a number one above the signed 64-bit maximum.
    const std::vector<WsHeader> h = {{"a", "12 "}, {"b", "+"},  {"c", ""},    {"d", "9223372036854775808"},
                                     {"e", "-5"},  {"f", "+5"}, {"sum", "x"}, {"sum", "3"}};
    for (const char* key : {"a", "b", "c", "d"}) EXPECT_EQ(header_value_i64(h, key, 7), 7) << key;
    EXPECT_EQ(header_value_i64(h, "e", 0), -5);
    EXPECT_EQ(header_value_i64(h, "f", 0), 5);
    // The first "sum" decides: its "x" is not a number, so the default 1 is returned and the later
    // "3" is not tried.
    EXPECT_EQ(header_value_i64(h, "sum", 1), 1);

    auto part = [](const char* sum, const char* seq, const std::string& payload, bool with_id = true) {
        WsFrame f;
        f.method = 1;
        f.headers = {{"sum", sum}, {"seq", seq}};
        if (with_id) f.headers.push_back({"message_id", "m"});
        f.payload = payload;
        return f;
    };
    // Time is passed in as an argument, so the expiry steps below need no sleeping.
    const auto t0 = std::chrono::steady_clock::now();
    PendingPayloads pending;
    // Part 1 arrives before part 0, yet the joined text follows seq order; completing the set also
    // removes its entry.
    EXPECT_FALSE(collect_frame_payload(part("2", "1", "B"), pending, t0));
    EXPECT_EQ(collect_frame_payload(part("2", "0", "A"), pending, t0), "AB");
    EXPECT_TRUE(pending.entries.empty());
    // With a sum of 3 the valid seq values are 0 to 2, so 3 is refused. The next part has no
    // message_id to group it by. Neither may leave an entry behind.
    EXPECT_FALSE(collect_frame_payload(part("3", "3", "x"), pending, t0));
    EXPECT_FALSE(collect_frame_payload(part("2", "0", "x", false), pending, t0));
    EXPECT_TRUE(pending.entries.empty());
    // An entry 30 s old starts over.
    EXPECT_FALSE(collect_frame_payload(part("2", "0", "old"), pending, t0));
    // Had "old" survived to exactly 30 s, this part would complete the pair. The next call comes
    // 60 s after this one, so "B" has expired by then too.
    EXPECT_FALSE(collect_frame_payload(part("2", "1", "B"), pending, t0 + std::chrono::seconds(30)));
    EXPECT_FALSE(collect_frame_payload(part("2", "0", "A"), pending, t0 + std::chrono::seconds(90)));
    // A huge count reserves nothing.
    EXPECT_FALSE(collect_frame_payload(part("1099511627776", "0", "x"), pending, t0));
    // The announced count is 2^40, so sizing the slots from it would exhaust memory; at most two
    // may exist.
    EXPECT_EQ(pending.entries.count("m"), 1u);
    EXPECT_LE(pending.entries["m"].slots.size(), 2u);
}

TEST(FeishuFrame, ServerTuningIsClampedAndReported) {
    remote_chat::FeishuWsRuntimeConfig c;
    EXPECT_EQ(c.reconnect_delay(2), std::chrono::seconds(120));
    auto five = remote_chat::parse_feishu_client_config(R"({"PingInterval":5})");
    ASSERT_TRUE(five.ok());
    // The requested 5 is raised to the minimum of 10 and reported as a change. Applying the same
    // settings again changes nothing and returns false.
    EXPECT_TRUE(c.update_from_server(*five));
    EXPECT_EQ(c.ping_interval, 10u);
    EXPECT_TRUE(c.server_config_applied);
    EXPECT_FALSE(c.update_from_server(*five));
    remote_chat::FeishuWsRuntimeConfig fresh;
    EXPECT_FALSE(fresh.update_from_server(*remote_chat::parse_feishu_client_config("{}")));
    EXPECT_FALSE(fresh.server_config_applied);
    c.update_from_server(*remote_chat::parse_feishu_client_config(
        R"({"ReconnectCount":-7,"ReconnectNonce":500,"ReconnectInterval":0})"));
    EXPECT_EQ(c.reconnect_count, -1);
    EXPECT_EQ(c.reconnect_nonce, 120u);
    EXPECT_EQ(c.reconnect_interval, 1u);
    // The interval is not mentioned here, so it stays at the 1 second set just before; the retry
    // table below relies on that.
    c.update_from_server(
        *remote_chat::parse_feishu_client_config(R"({"ReconnectCount":123456,"ReconnectNonce":0})"));
    EXPECT_EQ(c.reconnect_count, 10000);
    EXPECT_EQ(c.reconnect_delay(1), std::chrono::milliseconds(0));
    // A fractional number is refused, not rounded.
    EXPECT_FALSE(remote_chat::parse_feishu_client_config(R"({"PingInterval":30.5})").ok());

    // A server that asks for a reconnect every second still gets the growing wait of a failing
    // platform; a longer interval of its own stands.
    using std::chrono::seconds;
    // With a one-second interval the first retry is immediate, and later waits match attempt + 3
    // seconds up to 30: attempt 2 gives 5, 10 gives 13, 27 gives 30. The default interval gives
    // 120 from the second attempt on.
    struct Case {
        std::uint32_t attempt;
        std::chrono::milliseconds at_one_second, at_default;
    } cases[] = {{1, seconds(0), seconds(0)}, {2, seconds(5), seconds(120)}, {10, seconds(13), seconds(120)},
                 {27, seconds(30), seconds(120)}, {5000, seconds(30), seconds(120)}};
    remote_chat::FeishuWsRuntimeConfig standard;
    standard.reconnect_nonce = 0;
    for (const Case& k : cases) {
        EXPECT_EQ(c.retry_delay(k.attempt), k.at_one_second) << k.attempt;
        EXPECT_EQ(standard.retry_delay(k.attempt), k.at_default) << k.attempt;
    }
}

TEST(FeishuEvents, UserMessagesIgnoredEventsAndErrors) {
    // Message and sender are spliced in as raw JSON, so a case can leave out or distort any field;
    // only the type is put inside quotes.
    auto event = [](const std::string& message, const std::string& sender = R"({"sender_type":"user"})",
                    const std::string& type = "im.message.receive_v1") {
        return R"({"header":{"event_id":"e1","event_type":")" + type + R"("},"event":{"sender":)" + sender +
               R"(,"message":)" + message + "}}";
    };
    // The content is JSON held in a JSON string, so it is parsed twice. The two spaces before "hi"
    // must be gone from the resulting text.
    const std::string text_hi =
        R"({"message_id":"om_1","chat_id":"oc_1","message_type":"text","content":"{\"text\":\"  hi\"}"})";
    struct Case {
        std::string payload;
        std::string outcome;  // "error:<text prefix>", "absent", or the message text
    };
    // The sender type is matched exactly, so "User" is ignored, but an event with no sender at all
    // is accepted. "IMAGE" is reported in lower case. A text message without content is absent,
    // not an error, whereas a blank message_id or chat_id is one.
    const Case cases[] = {
        {"hello", "error:解析飞书事件失败：hello"},
        {event(text_hi, R"({"sender_type":"user"})", "im.message.message_read_v1"), "absent"},
        {event(text_hi, R"({"sender_type":"User"})"), "absent"},
        {R"({"header":{"event_type":"im.message.receive_v1"},"event":{"message":)" + text_hi.substr(0) + "}}",
         "hi"},
        {event(text_hi), "hi"},
        {event(
             R"({"message_id":"m","chat_id":"c","message_type":"IMAGE","content":"{\"image_key\":\"k\"}"})"),
         "收到一条 image 消息，内容：{\"image_key\":\"k\"}"},
        {event(R"({"message_id":"m","chat_id":"c","message_type":"file","content":"  "})"),
         "收到一条 file 消息，内容：(无内容)"},
        {event(R"({"message_id":"  ","message_type":"text"})"), "error:缺少 message_id"},
        {event(R"({"message_id":"m","chat_id":" ","message_type":"text"})"), "error:缺少 chat_id"},
        {event(R"({"message_id":"m","chat_id":"c","message_type":"text"})"), "absent"},
    };
    for (const auto& c : cases) {
        auto r = parse_incoming_user_message(c.payload);
        // rfind with position 0 is a prefix test, and substr(6) drops "error:" to leave the
        // expected start of the message.
        if (c.outcome.rfind("error:", 0) == 0) {
            ASSERT_FALSE(r.ok()) << c.payload;
            EXPECT_EQ(r.error().rfind(c.outcome.substr(6), 0), 0u) << r.error();
        } else if (c.outcome == "absent") {
            ASSERT_TRUE(r.ok()) << r.error();
            // An ignored event is a success holding no message, which callers must tell apart from
            // a failure.
            EXPECT_FALSE(r->has_value()) << c.payload;
        } else {
            ASSERT_TRUE(r.ok() && r->has_value()) << c.payload << (r.ok() ? "" : r.error());
            EXPECT_EQ((*r)->text, c.outcome);
        }
    }
    auto with_ids = parse_incoming_user_message(
        event(text_hi, R"({"sender_type":"user","sender_id":{"open_id":"ou_owner"}})"));
    ASSERT_TRUE(with_ids.ok() && with_ids->has_value());
    EXPECT_EQ((*with_ids)->sender_id->open_id, "ou_owner");
    auto source = build_chat_source_context(**with_ids);
    EXPECT_EQ(source.source_label, "远程·飞书");
    EXPECT_EQ(source.source_message_id, "om_1");
}
