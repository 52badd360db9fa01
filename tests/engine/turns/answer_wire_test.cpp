// What the model's answer may carry on the wire besides its events, through a whole turn against
// the provider fake: a body compressed unasked (gzip, deflate, br) on the streamed and the one-shot
// path, and a header larger than the HTTP client takes.
#include <gtest/gtest.h>

#include "config/stores.hpp"
#include "fakes/compressed.hpp"
#include "engine/turns/provider_per_protocol.hpp"
#include "fakes/provider_fake.hpp"
#include "network/curl_global.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace {

using config::types::ApiProtocol;

struct AnswerWire : provider_per_protocol::ProviderPerProtocol {
    testing_rig::CallResult turn(fakes::Response answer, const std::string& id) {
        fake.replace_script({std::move(answer)});
        return testing_rig::call(
            "chat_assistant_stream",
            {{"req", {{"content", "hi"}, {"mode", "chat"}, {"request_id", id}, {"session_id", "s-" + id}}}},
            std::chrono::seconds(60));
    }
};

TEST_F(AnswerWire, CompressedAnswersAreDecoded) {
    const std::string stream = fakes::openai_sse::text("压缩的") + fakes::openai_sse::text("回答") +
                               fakes::openai_sse::usage(7, 3) + fakes::openai_sse::kDone;
    const std::string body =
        R"({"output":[{"type":"message","content":[{"type":"output_text","text":"压缩的回答"}]}],)"
        R"("usage":{"input_tokens":7,"output_tokens":3}})";
    int n = 0;
    for (ApiProtocol protocol : {ApiProtocol::OpenAI, ApiProtocol::OpenAIResponse}) {
        use(protocol);
        for (const char* coding : {"gzip", "deflate", "br"}) {
            SCOPED_TRACE(std::string(coding) + (protocol == ApiProtocol::OpenAI ? " streamed" : " one-shot"));
            fakes::Response answer = protocol == ApiProtocol::OpenAI
                                         ? fakes::Response::sse({{fakes::compressed(stream, coding)}})
                                         : fakes::Response::json(fakes::compressed(body, coding));
            answer.headers.emplace_back("Content-Encoding", coding);
            auto r = turn(answer, "r" + std::to_string(++n));
            ASSERT_TRUE(r.ok()) << r.body;
            EXPECT_EQ(r.data()["reply"], "压缩的回答");
            EXPECT_NE(fake.requests().back().header("Accept-Encoding").find(coding), std::string::npos);
        }
    }
}

TEST_F(AnswerWire, OversizedAnswerHeaderIsNamed) {
    use(ApiProtocol::OpenAI);
    fakes::Response answer =
        fakes::Response::sse({{fakes::openai_sse::text("x") + fakes::openai_sse::kDone}});
    answer.headers.emplace_back("X-Padding", std::string(150 * 1024, 'h'));
    auto r = turn(answer, "big");
    ASSERT_TRUE(r.resolved) << r.body;
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              std::string("调用模型时出现错误: 请求 OpenAI API 失败: ") + network::kHeaderTooLargeText);
}

// Answers whose text takes every path of the writers: characters cut between two reads of the
// wire, every kind of escape as the provider may write it (short forms, "\/", "\u" forms of plain
// characters, surrogate pairs, raw control bytes it escaped), bytes that are not UTF-8 (repaired
// to U+FFFD on the way in), and a line of 300 KB that comes in 16 KB reads. The reply, each chunk
// event and the stored line are what the JSON library writes for the same values, byte for byte,
// and the text is the whole answer.
TEST_F(AnswerWire, AnswersAreRepliedSentAndStoredAsTheLibraryWritesThem) {
    use(ApiProtocol::OpenAI);
    auto event = [](const std::string& raw_content) {
        return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + raw_content + "\"}}]}\n\n";
    };
    std::string long_text, long_stream;
    for (int i = 0; long_text.size() < 300 * 1024; ++i) {
        const std::string piece = "第" + std::to_string(i) + "段 \"引用\" path\\to\t表格 | a |\x01 ";
        long_text += piece;
        long_stream += fakes::openai_sse::text(piece);
    }
    struct Case {
        std::string name;
        std::vector<std::string> pieces;  // the wire, read apart
        std::string text;                 // the answer the turn must give
    };
    const std::string split = event("流式😀") + event("输出");
    const std::vector<Case> cases = {
        {"cut characters", {split.substr(0, 46), split.substr(46, 5), split.substr(51)}, "流式😀输出"},
        {"escapes",
         {event(R"(\"q\" \\ \/ \b\f\n\r\t \u0001\u001f \u4e2d\u6587 \ud83d\ude00 \u2028 \u007f é)")},
         "\"q\" \\ / \b\f\n\r\t \x01\x1f 中文 😀 \u2028 \x7f é"},
        {"not UTF-8",
         {event("a\xFF"
                "b\xE4\xB8"
                "c"),
          event("\xED\xA0\x80"
                "d")},
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"
         "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
         "d"},
        {"a long line", {}, long_text},
    };
    int n = 0;
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pieces.empty())
            for (std::size_t at = 0; at < long_stream.size(); at += 16 * 1024)
                c.pieces.push_back(long_stream.substr(at, 16 * 1024));
        std::vector<fakes::Chunk> chunks;
        for (const std::string& piece : c.pieces) chunks.push_back({piece, std::chrono::milliseconds(2)});
        chunks.push_back({fakes::openai_sse::kDone, std::chrono::milliseconds(2)});
        const std::string id = "lit" + std::to_string(++n);
        auto r = turn(fakes::Response::sse(chunks), id);
        ASSERT_TRUE(r.ok()) << r.body.substr(0, 300);
        EXPECT_EQ(r.data()["reply"], c.text);
        EXPECT_EQ(r.body, app::OrderedJson::parse(r.body).dump());
        std::string sent;
        for (const auto& e : sink->events_named("chat-stream-chunk")) {
            if (e.payload.value("request_id", "") != id) continue;
            EXPECT_EQ(e.raw, app::OrderedJson::parse(e.raw).dump());
            sent += e.payload["chunk"].get<std::string>();
        }
        EXPECT_EQ(sent, c.text);
        const std::string log = testing_rig::read_file(testing_rig::vexalo_root() / "work" / "sessions" /
                                                       ("s-" + id) / "messages.jsonl");
        const std::size_t last = log.rfind('\n', log.size() - 2) + 1;
        const std::string line = log.substr(last, log.size() - last - 1);
        EXPECT_EQ(line, app::Json::parse(line).dump());
        EXPECT_EQ(app::Json::parse(line)["content"], c.text);
    }
}

}  // namespace
