// The quick event reader against the strict one: wherever it gives a value, that value is the strict
// reader's; it gives up on what it does not handle, and on every input the strict reader refuses.
#include <gtest/gtest.h>

#include <random>

#include "remote_chat/protocol/feishu_fast_json.hpp"
#include "remote_chat/strict_json.hpp"

namespace {

const std::string kFastJsonEvent =
    R"({"schema":"2.0","header":{"event_id":"e1","event_type":"im.message.receive_v1","create_time":"1700000000000"},)"
    R"("event":{"sender":{"sender_type":"user","sender_id":{"open_id":"ou_1","user_id":null}},"n":[0,-7,18446744073709551615,true,false,{}],)"
    R"("message":{"message_id":"om_1","chat_id":"oc_1","message_type":"text","content":"{\"text\":\"你好 \\\\ \\/ \\n\"}"}}})";

void expect_same_as_strict(const std::string& text) {
    auto quick = remote_chat::protocol::fast_parse_event_json(text);
    if (!quick) return;
    auto strict = remote_chat::strict_json::parse(text);
    ASSERT_TRUE(strict.ok()) << "accepted what the strict reader refuses: " << text;
    EXPECT_EQ(*quick, *strict) << text;
    EXPECT_EQ(quick->dump(), strict->dump()) << text;  // number kinds too
}

}  // namespace

TEST(FeishuFastJson, AgreesWithTheStrictReaderOrGivesUp) {
    ASSERT_TRUE(remote_chat::protocol::fast_parse_event_json(kFastJsonEvent));
    expect_same_as_strict(kFastJsonEvent);
    for (const std::string text :
         {"{}", "[]", " {\"a\" : [ 1 , 2 ] } ", "\"x\"", "0", "-0", "null", "[true,false]"})
        expect_same_as_strict(text);

    // Handed to the strict reader: forms left out on purpose and everything malformed.
    const std::string gives_up[] = {R"({"a":1.5})",
                                    R"({"a":1e3})",
                                    R"({"a":"\u00e9"})",
                                    R"({"a":1,"a":2})",
                                    "{\"a\":\"\xC3\x28\"}",
                                    "{\"a\":\"\xED\xA0\x80\"}",
                                    "{\"a\":\"\xF4\x90\x80\x80\"}",
                                    "{\"a\":\"\xC0\xAF\"}",
                                    "{\"a\":\"x\ty\"}",
                                    R"({"a":18446744073709551616})",
                                    R"({"a":-9223372036854775809})",
                                    R"({"a":01})",
                                    R"({"a":+1})",
                                    "{",
                                    R"({"a":})",
                                    R"({"a":1,})",
                                    R"([1,])",
                                    R"({"a":1} x)",
                                    "",
                                    "hello",
                                    R"({"a":tru})",
                                    R"({'a':1})",
                                    std::string(100, '[') + std::string(100, ']')};
    for (const auto& text : gives_up)
        EXPECT_FALSE(remote_chat::protocol::fast_parse_event_json(text)) << text;

    // Damaged copies of the event: a byte changed, removed or the text cut.
    std::mt19937 rng(7);
    const std::string alphabet = "{}[]\":,\\ -0123456789.eEtrufalsn\x80\xC3\xE4\xED\xF4\xFF";
    for (int i = 0; i < 20000; ++i) {
        std::string text = kFastJsonEvent;
        const std::size_t at = rng() % text.size();
        switch (rng() % 3) {
            case 0:
                text[at] = alphabet[rng() % alphabet.size()];
                break;
            case 1:
                text.erase(at, 1 + rng() % 3);
                break;
            default:
                text.resize(at);
                break;
        }
        expect_same_as_strict(text);
    }
}
