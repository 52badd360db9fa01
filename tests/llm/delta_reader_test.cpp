// The targeted text-delta reader against the full parse: whatever it answers itself must be what
// the full parse of the same payload gives, and the forms it is unsure of must go to the full parse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/delta_reader.hpp"
#include "util/text.hpp"

namespace {

using llm::detail::DeltaRead;
using nlohmann::json;

// The text the stream handler takes from an OpenAI chunk by the full parse, or nothing when the
// chunk is discarded or carries more than text.
std::optional<std::string> openai_by_full_parse(std::string_view payload) {
    json e = json::parse(payload, nullptr, false);
    if (e.is_discarded() || !e.is_object()) return std::nullopt;
    const json* choice = e.contains("choices") && e["choices"].is_array() && !e["choices"].empty()
                             ? &e["choices"][0]
                             : nullptr;
    if (!choice || !choice->is_object() || !choice->contains("delta")) return std::string();
    const json& delta = (*choice)["delta"];
    if (!delta.is_object() || !delta.contains("content") || !delta["content"].is_string())
        return std::string();
    return delta["content"].get<std::string>();
}

TEST(DeltaReader, OpenAiAnswersAgreeWithTheFullParse) {
    struct Case {
        const char* payload;
        DeltaRead expected;
    };
    const Case cases[] = {
        {R"({"choices":[{"index":0,"delta":{"content":"hi"}}]})", DeltaRead::Text},
        {R"( { "id" : "x" , "choices" : [ { "delta" : { "role" : "assistant" , "content" : "a b" } } ] } )",
         DeltaRead::Text},
        {R"({"choices":[{"delta":{"content":"\u4e2d\ud83d\ude00\n\"\\\/\b\f\r\t"}}],"usage":null,"error":null})",
         DeltaRead::Text},
        {R"({"choices":[{"delta":{"content":"x"}},{"delta":{"content":"second ignored"}}]})",
         DeltaRead::Text},
        {R"({"choices":[{"delta":{"content":"x"},"logprobs":null,"finish_reason":null}],"n":[1,-2.5,0,true,false,{"a":[]}]})",
         DeltaRead::Text},
        {R"({"choices":[{"delta":{"role":"assistant","content":""}}]})", DeltaRead::Nothing},
        {R"({"choices":[{"delta":{"content":null,"tool_calls":null,"refusal":null}}]})", DeltaRead::Nothing},
        {R"({"choices":[]})", DeltaRead::Nothing},
        {R"({})", DeltaRead::Nothing},
        // Everything below goes to the full parse.
        {R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})", DeltaRead::FullParse},
        {R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":1}})", DeltaRead::FullParse},
        {R"({"choices":[{"delta":{"content":"x"}}],"error":{"message":"m"}})", DeltaRead::FullParse},
        {R"({"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})", DeltaRead::FullParse},
        {R"({"choices":[{"delta":{"refusal":"no"}}]})", DeltaRead::FullParse},
        {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", DeltaRead::FullParse},
        {R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})", DeltaRead::FullParse},
        {R"({"choi\u0063es":[{"delta":{"content":"a"}}]})", DeltaRead::FullParse},
        {R"({"choices":[{"delta":{"content":"a"}}],"n":1e999})", DeltaRead::FullParse},
        {R"({"choices":[{"delta":{"content":"a"}}],"n":01})", DeltaRead::FullParse},
        {R"({"choices":[{"delta":{"content":"\ud83d"}}]})", DeltaRead::FullParse},
        {R"({"choices":[{"delta":{"content":"\x"}}]})", DeltaRead::FullParse},
        {"{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}", DeltaRead::FullParse},
        {R"({"choices":[{"delta":{"content":"a"}}],})", DeltaRead::FullParse},
        {R"({"choices":[{"delta":{"content":"a"}}]} x)", DeltaRead::FullParse},
        {R"({"choices":[{"delta":{"content":"a"}}])", DeltaRead::FullParse},
        {R"({"choices":[1]})", DeltaRead::FullParse},
        {R"({"choices":[{"delta":{"content":5}}]})", DeltaRead::FullParse},
        {R"([1,2])", DeltaRead::FullParse},
        {R"({"n":tru})", DeltaRead::FullParse},
    };
    for (const auto& c : cases) {
        std::string text;
        DeltaRead got = llm::detail::read_openai_text_delta(c.payload, text);
        EXPECT_EQ(got, c.expected) << c.payload;
        if (got == DeltaRead::FullParse) continue;
        auto full = openai_by_full_parse(c.payload);
        ASSERT_TRUE(full.has_value()) << c.payload;
        EXPECT_EQ(got == DeltaRead::Text ? text : std::string(), *full) << c.payload;
    }
}

// A text with one mark (an escape of each kind, a refused escape, a raw control character, a
// character that is not ASCII, a byte that is not UTF-8) at every place of the first windows and
// blocks the decoder scans, in Chinese or ASCII text with line breaks escaped after it, is read as
// the full parse reads it: alone, by the reader of one stream around its kept envelope, and as a
// whole event straight from the body, which takes only valid UTF-8 and gives its text's literal
// only where the escapes are the ones the text would be written with.
TEST(DeltaReader, OpenAiContentDecodedAsTheFullParseAtEveryPlaceOfABlock) {
    struct Mark {
        std::string text;
        // Where the payload is valid, its escapes are those util::append_json_string writes
        // ("\\u12" is completed by an ASCII fill to an escape it does not write).
        bool written;
    };
    const Mark marks[] = {{R"(\n)", true},        {R"(\")", true},     {R"(\\)", true},      {R"(\/)", false},
                          {R"(\u4e2d)", false},   {R"(\ud83d\ude00)", false}, {R"(\u0001)", true},
                          {"\t", true},           {R"(\q)", true},     {R"(\ud83d)", true},   {R"(\u12)", false},
                          {"中", true},            {"\xE4\xB8", true}, {"\xFF", true}};
    const std::string before = R"({"choices":[{"delta":{"content":")";
    const std::string after = R"("}}]})";
    for (const std::string& fill : {std::string("a"), std::string("文")}) {
        for (const Mark& mark : marks) {
            const bool utf8 = util::is_valid_utf8(mark.text);
            for (std::size_t at = 0; at < 150; ++at) {
                std::string text;
                while (text.size() < at) text += fill;
                text += mark.text;
                for (std::size_t k = 0; k < 60; ++k) text += k % 7 == 3 ? R"(\n)" : fill;
                for (bool closed : {true, false}) {
                    const std::string payload = before + text + (closed ? after : "");
                    const json full = json::parse(payload, nullptr, false);
                    if (utf8) {
                        std::string got_text = "left before";
                        const DeltaRead got = llm::detail::read_openai_text_delta(payload, got_text);
                        if (full.is_discarded()) {
                            ASSERT_EQ(got, DeltaRead::FullParse) << payload;
                            continue;
                        }
                        ASSERT_EQ(got, DeltaRead::Text) << payload;
                        ASSERT_EQ(got_text, *openai_by_full_parse(payload)) << payload;
                    }
                    if (!closed) continue;
                    llm::detail::OpenAiDeltaReader reader;
                    std::string kept;
                    std::string_view quoted;
                    ASSERT_EQ(reader.read_onto(before + "x" + after, kept, quoted), DeltaRead::Text);
                    if (utf8) {
                        std::string got_text = "已有";
                        ASSERT_EQ(reader.read_onto(payload, got_text, quoted), DeltaRead::Text) << payload;
                        ASSERT_EQ(got_text, "已有" + *openai_by_full_parse(payload)) << payload;
                        ASSERT_EQ(quoted.empty(), !mark.written) << payload;
                    }
                    const std::string event = "data: " + payload + "\n\n";
                    std::string onto = "已有";
                    const std::size_t took = reader.read_event_onto(event, onto, quoted);
                    if (!utf8 || full.is_discarded()) {
                        ASSERT_EQ(took, 0u) << payload;
                        ASSERT_EQ(onto, "已有");
                        continue;
                    }
                    ASSERT_EQ(took, event.size()) << payload;
                    ASSERT_EQ(onto, "已有" + *openai_by_full_parse(payload)) << payload;
                    ASSERT_EQ(quoted.empty(), !mark.written) << payload;
                }
            }
        }
    }
}

// The reader of one stream keeps the bytes around the text of the last chunk it read in full and
// reads a chunk with the same bytes around a string by the string alone: every chunk of these
// streams, read in order, must get the answer and text the stateless reader gives it alone,
// whether the kept bytes fit it, almost fit it, or do not.
TEST(DeltaReader, OpenAiStreamReaderAnswersAsEachChunkAlone) {
    const std::vector<std::vector<std::string>> streams = {
        // The envelope of a real stream: every chunk after the first read by its string, including
        // escapes, an empty text and a text that spells the bytes after it.
        {R"({"id":"c1","created":1,"choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}],"usage":null})",
         R"({"id":"c1","created":1,"choices":[{"index":0,"delta":{"role":"assistant","content":"你好"},"finish_reason":null}],"usage":null})",
         R"({"id":"c1","created":1,"choices":[{"index":0,"delta":{"role":"assistant","content":"a\n\"b\"\\\u4e2d\ud83d\ude00"},"finish_reason":null}],"usage":null})",
         R"({"id":"c1","created":1,"choices":[{"index":0,"delta":{"role":"assistant","content":"x\"},\"finish_reason\":null}],\"usage\":null}"},"finish_reason":null}],"usage":null})",
         R"({"id":"c1","created":1,"choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}],"usage":null})",
         // The closing chunks: a finish reason, then usage, then text again.
         R"({"id":"c1","created":1,"choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":"stop"}],"usage":null})",
         R"({"id":"c1","created":1,"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})",
         R"({"id":"c1","created":1,"choices":[{"index":0,"delta":{"role":"assistant","content":"again"},"finish_reason":null}],"usage":null})"},
        // The same bytes before and after, and between them what is not one plain string.
        {R"({"choices":[{"delta":{"content":"A"}}]})",
         R"({"choices":[{"delta":{"content":"B","content":"C"}}]})",
         R"({"choices":[{"delta":{"content":"B"},"x":"y"}}]})", R"({"choices":[{"delta":{"content":null}}]})",
         R"({"choices":[{"delta":{"content":"a\"}}]})", R"({"choices":[{"delta":{"content":"\x"}}]})",
         "{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}",
         R"({"choices":[{"delta":{"content":"\ud83d"}}]})", R"({"choices":[{"delta":{"content":5}}]})",
         R"({"choices":[{"delta":{"content":""}}]})", R"({"choices":[{"delta":{"content":"D"}}]})"},
        // Envelopes that change: another id, blanks, a member before the text, a tool call.
        {R"({"id":"a","choices":[{"delta":{"content":"1"}}]})",
         R"({"id":"b","choices":[{"delta":{"content":"2"}}]})",
         R"({"id":"b","choices":[{"delta":{"content": "3"}}]})",
         R"({"id":"b","choices":[{"delta":{"content":"4"}}]})",
         R"({"id":"b","choices":[{"delta":{"content":"5"}}],"usage":{"prompt_tokens":1}})",
         R"({"id":"b","choices":[{"delta":{"tool_calls":[{"index":0}],"content":"6"}}]})",
         R"({"id":"b","choices":[{"delta":{"content":"7"}}]})"},
    };
    for (const auto& stream : streams) {
        // `onto` reads the same chunks onto the end of a text that holds something: it gains the
        // chunk's text on Text and is left as it was on any other answer.
        llm::detail::OpenAiDeltaReader reader, onto;
        const std::string held = "已有 text\n";
        for (const std::string& payload : stream) {
            std::string alone_text, text = "left over";
            const DeltaRead alone = llm::detail::read_openai_text_delta(payload, alone_text);
            const DeltaRead got = reader.read(payload, text);
            EXPECT_EQ(got, alone) << payload;
            if (got != DeltaRead::FullParse) {
                EXPECT_EQ(text, alone_text) << payload;
            }
            std::string grown = held;
            std::string_view quoted;
            EXPECT_EQ(onto.read_onto(payload, grown, quoted), alone) << payload;
            EXPECT_EQ(grown, alone == DeltaRead::Text ? held + alone_text : held) << payload;
        }
    }
}

// The content's literal is handed out only when writing the text again gives the same bytes, on
// the first chunk (read in full) and on the next ones (read around the kept envelope) alike.
TEST(DeltaReader, OpenAiQuotedContentOnlyWhenItIsHowTheTextIsWritten) {
    struct Case {
        const char* content;  // the content string's inside, as it stands in the chunk
        bool quoted;
    };
    const Case cases[] = {
        {"plain 中文 text \xF0\x9F\x98\x80", true},
        {R"(a\nb\"c\\d\te\rf\bg\fh)", true},
        {R"(\u0000\u001f\u0001\u000b)", true},
        {R"(\u007f)", false},  // the writer leaves DEL as it is
        {R"(\u001F)", false},  // upper case hex
        {R"(\u000a)", false},  // a line break has a short form
        {R"(\u0009)", false},  // so has a tab
        {R"(a\/b)", false},    // the writer leaves '/' as it is
        {R"(\u00e9)", false},  // and every character but the control ones
        {R"(\ud83d\ude00)", false},
    };
    const std::string before = R"({"id":"x","choices":[{"index":0,"delta":{"content":")";
    const std::string after = R"("},"finish_reason":null}],"usage":null})";
    for (const Case& c : cases) {
        const std::string payload = before + c.content + after;
        llm::detail::OpenAiDeltaReader reader;
        for (int chunk = 0; chunk < 2; ++chunk) {
            std::string text;
            std::string_view quoted = "left over";
            ASSERT_EQ(reader.read(payload, text, quoted), DeltaRead::Text) << payload;
            EXPECT_EQ(text, json::parse(payload)["choices"][0]["delta"]["content"].get<std::string>());
            if (c.quoted) {
                EXPECT_EQ(quoted, c.content);
                EXPECT_EQ("\"" + std::string(quoted) + "\"", json(text).dump()) << c.content;
            } else {
                EXPECT_TRUE(quoted.empty()) << c.content;
            }
        }
    }
    llm::detail::OpenAiDeltaReader reader;
    std::string text;
    std::string_view quoted = "left over";
    EXPECT_EQ(reader.read(R"({"choices":[{"delta":{"content":""}}]})", text, quoted), DeltaRead::Nothing);
    EXPECT_TRUE(quoted.empty());
}

TEST(DeltaReader, AnthropicTextDeltasOnly) {
    struct Case {
        const char* payload;
        DeltaRead expected;
        const char* text;
    };
    const Case cases[] = {
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})",
         DeltaRead::Text, "Hi"},
        {R"({"delta":{"text":"\u00e9\n","type":"text_delta"},"index":3,"type":"content_block_delta"})",
         DeltaRead::Text, "\xC3\xA9\n"},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})",
         DeltaRead::Nothing, ""},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{"}})",
         DeltaRead::FullParse, ""},
        {R"({"type":"message_stop"})", DeltaRead::FullParse, ""},
        {R"({"type":"content_block_delta","type":"error","delta":{"type":"text_delta","text":"x"}})",
         DeltaRead::FullParse, ""},
        {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"x","text":"y"}})",
         DeltaRead::FullParse, ""},
        {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"x"})", DeltaRead::FullParse,
         ""},
    };
    for (const auto& c : cases) {
        std::string text;
        DeltaRead got = llm::detail::read_anthropic_text_delta(c.payload, text);
        EXPECT_EQ(got, c.expected) << c.payload;
        if (got == DeltaRead::Text) {
            EXPECT_EQ(text, c.text) << c.payload;
        }
    }
}

}  // namespace

namespace {

// Long texts are decoded a window of room at a time: escapes, surrogate pairs and multi-byte
// characters on every side of a window's end, a string that stops short or runs past the end,
// read onto a text that holds something. The text is the full parser's, the held text stays.
TEST(DeltaReader, LongTextsReadAcrossTheRoomMadeForThem) {
    const std::string pieces[] = {"a",    "中",      "\\n", "\\\"", "\\u00e9", "\\ud83d\\ude00",
                                  "\\\\", "\\u0001", "x"};
    const std::string before = R"({"id":"x","choices":[{"index":0,"delta":{"content":")";
    const std::string after = R"("},"finish_reason":null}],"usage":null})";
    for (std::size_t length : {16u * 1024 - 3, 16u * 1024, 40000u, 70000u}) {
        for (std::size_t step = 1; step <= 5; ++step) {
            std::string inside;
            for (std::size_t i = 0; inside.size() < length; i += step)
                inside += pieces[i % std::size(pieces)];
            const std::string payload = before + inside + after;
            const std::string expected = json::parse(payload)["choices"][0]["delta"]["content"];
            llm::detail::OpenAiDeltaReader reader;
            for (int chunk = 0; chunk < 2; ++chunk) {  // read in full, then around the kept envelope
                std::string text = "已有";
                std::string_view quoted;
                ASSERT_EQ(reader.read_onto(payload, text, quoted), DeltaRead::Text) << length << " " << step;
                EXPECT_EQ(text, "已有" + expected) << length << " " << step;
            }
            // Cut before its closing quote, the string is refused and the text left as it was.
            std::string text = "已有";
            std::string_view quoted;
            EXPECT_EQ(reader.read_onto(before + inside, text, quoted), DeltaRead::FullParse);
            EXPECT_EQ(text, "已有");
        }
    }
}

}  // namespace
