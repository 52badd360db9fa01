// What the model's answer may carry on the wire besides its events, through a whole turn against
// the provider fake: a body compressed unasked (gzip, deflate, br) on the streamed and the one-shot
// path, and a header larger than the HTTP client takes.
#include <gtest/gtest.h>

#include "config/stores.hpp"
#include "fakes/compressed.hpp"
#include "chat_stream/provider_per_protocol.hpp"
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

}  // namespace
