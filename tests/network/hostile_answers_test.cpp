// Every client against servers that never stop sending: a compressed body that expands a
// thousandfold, event streams and chunked bodies without end, a body that trickles, a head without
// end. Each call ends with its own limit's text, about when its time limit says, and without
// holding what the server sent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "fakes/hostile_server.hpp"
#include "llm/llm.hpp"
#include "network/curl_global.hpp"
#include "network/http_client.hpp"
#include "network/http_stream.hpp"
#include "stats/stat.hpp"
#include "support/ipc.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::Hostile;
using fakes::HostileServer;
using testing_rig::call;
using HK = Hostile::Kind;

// Far below the 2 GB a bomb expands to, far above what the rig itself takes.
constexpr long kPeakMbCeiling = 400;

std::chrono::nanoseconds thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

struct Timed {
    std::chrono::milliseconds took{0};
    std::chrono::milliseconds cpu{0};  // of the calling thread
    template <class F>
    auto operator()(F&& f) {
        auto start = std::chrono::steady_clock::now();
        auto cpu_start = thread_cpu();
        auto out = f();
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        cpu = std::chrono::duration_cast<std::chrono::milliseconds>(thread_cpu() - cpu_start);
        return out;
    }
};

Hostile bomb(const char* coding, int status = 200, const char* type = "application/json") {
    Hostile h;
    h.kind = HK::Bomb;
    h.coding = coding;
    h.status = status;
    h.content_type = type;
    return h;
}

Hostile shape(HK kind, std::chrono::milliseconds pause = 0ms, const char* type = "application/json") {
    Hostile h;
    h.kind = kind;
    h.pause = pause;
    h.content_type = type;
    return h;
}

const std::string kBodyLimit = network::body_too_large_text(network::kJsonBodyLimit);

void expect_bounded(const std::string& what, const std::string& error, const std::string& wanted,
                    std::chrono::milliseconds took, std::chrono::milliseconds within) {
    EXPECT_NE(error.find(wanted), std::string::npos) << what << ": " << error;
    EXPECT_LT(took, within) << what;
    EXPECT_LT(fakes::peak_resident_mb(), kPeakMbCeiling) << what;
}

}  // namespace

TEST(HostileAnswers, OneRequestStopsAtEachLimit) {
    struct Case {
        const char* name;
        Hostile shape;
        std::chrono::milliseconds total;
        std::string wanted;
        std::chrono::milliseconds within;
    } cases[] = {
        {"gzip bomb", bomb("gzip"), 15s, kBodyLimit, 10s},
        {"deflate bomb", bomb("deflate"), 15s, kBodyLimit, 10s},
        {"br bomb", bomb("br"), 15s, kBodyLimit, 10s},
        {"chunked without end", shape(HK::EndlessChunks), 15s, kBodyLimit, 10s},
        {"head without end", shape(HK::EndlessHead), 15s, network::kHeaderTooLargeText, 10s},
        // Bytes keep coming, never the end: the whole-time limit ends it, not a gap between bytes.
        {"trickle", shape(HK::Trickle, 100ms), 1500ms, network::transfer_time_text(1500ms), 4s},
    };
    for (const Case& c : cases) {
        HostileServer server(c.shape);
        network::HttpClient client;
        client.total_timeout = c.total;
        network::HttpRequest req;
        req.url = server.base_url() + "/x";
        Timed timed;
        auto whole = timed([&] { return network::perform(client, req); });
        ASSERT_FALSE(whole.ok()) << c.name;
        expect_bounded(std::string(c.name) + " (whole)", whole.error(), c.wanted, timed.took, c.within);

        network::StreamHandlers handlers;
        std::size_t got = 0;
        handlers.on_body = [&](std::string_view piece) { got += piece.size(); };
        auto streamed = timed([&] { return network::perform_streamed(client, req, handlers); });
        ASSERT_FALSE(streamed.ok()) << c.name;
        expect_bounded(std::string(c.name) + " (streamed)", streamed.error(), c.wanted, timed.took, c.within);
        EXPECT_LE(got, network::kJsonBodyLimit) << c.name;
    }
}

TEST(HostileAnswers, ProviderTestEndsAtTheBodyLimit) {
    for (const char* coding : {"gzip", "br"}) {
        HostileServer server(bomb(coding));
        auto added = call("add_provider_cmd", {{"req",
                                                {{"name", std::string("Bomb ") + coding},
                                                 {"api_key", "sk-test-secret-1"},
                                                 {"protocol", "openai"},
                                                 {"base_url", server.base_url() + "/v1"},
                                                 {"models", {"m1"}}}}});
        ASSERT_TRUE(added.ok()) << added.body;
        Timed timed;
        auto r = timed([&] {
            return call("test_provider_cmd", {{"req",
                                               {{"provider_id", std::string("bomb_") + coding},
                                                {"protocol", "openai"},
                                                {"model_id", "m1"}}}});
        });
        ASSERT_TRUE(r.ok()) << r.body;
        EXPECT_EQ(r.data()["success"], false);
        expect_bounded(coding, r.data()["error_detail"].dump(), kBodyLimit, timed.took, 10s);
    }
}

TEST(HostileAnswers, ModelStreamIsBoundedPerRound) {
    struct Case {
        const char* name;
        Hostile shape;
        std::chrono::milliseconds round_time;
        std::string wanted;
        std::chrono::milliseconds within;
    } cases[] = {
        {"events without end", shape(HK::EndlessEvents, 0ms, "text/event-stream"), 60s,
         "OpenAI 流式响应过长（超过 32 MB），已停止读取", 20s},
        {"slow events without end", shape(HK::EndlessEvents, 50ms, "text/event-stream"), 1s,
         "OpenAI 流式响应超时（超过 1 秒仍未结束）", 5s},
        {"gzip bomb as a stream", bomb("gzip", 200, "text/event-stream"), 60s,
         "OpenAI 流式响应过长（超过 32 MB）", 20s},
        {"gzip bomb as an error", bomb("gzip", 401), 60s, kBodyLimit, 10s},
    };
    for (const Case& c : cases) {
        HostileServer server(c.shape);
        llm::ResolvedEndpoint endpoint{server.base_url() + "/v1", "k1", "m1", {}, config::types::ApiProtocol::OpenAI,
                                       0};
        std::string text;
        llm::StreamOptions options;
        options.text = &text;
        options.max_round_time = c.round_time;
        Timed timed;
        auto r = timed([&] {
            return llm::call_llm_stream(endpoint, {llm::ChatMessage::user("hi")}, [](const std::string&) {},
                                        llm::CancelReceiver(), std::nullopt, options);
        });
        ASSERT_FALSE(r.ok()) << c.name;
        expect_bounded(c.name, r.error(), c.wanted, timed.took, c.within);
        // The calling thread's own work, which the machine's load does not stretch: what the client
        // does past a limit (inflating the rest of a bomb) shows here.
        EXPECT_LT(timed.cpu, 3s) << c.name;
        EXPECT_LE(text.size(), llm::kStreamRoundBytes) << c.name;
    }
}

TEST(HostileAnswers, OnboardingEndsAtTheBodyLimit) {
    HostileServer server(bomb("gzip"));
    setenv("VEXALO_FEISHU_OPEN_BASE_URL", server.base_url().c_str(), 1);
    setenv("VEXALO_DINGTALK_OPEN_BASE_URL", server.base_url().c_str(), 1);
    Timed timed;
    auto feishu = timed([&] {
        return call("onboard_feishu_websocket_cmd",
                    {{"req", {{"app_id", "cli_x"}, {"app_secret", "sec-9f"}, {"open_base_url", server.base_url()}}}});
    });
    expect_bounded("feishu", feishu.error(), kBodyLimit, timed.took, 10s);
    auto dingtalk = timed([&] {
        return call("onboard_dingtalk_stream_cmd",
                    {{"req", {{"app_id", "ding_x"}, {"app_secret", "sec-7d"}, {"open_base_url", server.base_url()}}}});
    });
    expect_bounded("dingtalk", dingtalk.error(), kBodyLimit, timed.took, 10s);
    unsetenv("VEXALO_FEISHU_OPEN_BASE_URL");
    unsetenv("VEXALO_DINGTALK_OPEN_BASE_URL");
}

TEST(HostileAnswers, SpeechTokenEndsAtTheBodyLimit) {
    HostileServer server(bomb("gzip"));
    setenv("VEXALO_ALIYUN_TOKEN_BASE_URL", server.base_url().c_str(), 1);
    auto configured = call("update_tts_provider_cmd",
                           {{"req",
                             {{"provider_id", "aliyun"},
                              {"credentials",
                               {{"app_key", "APP"}, {"token", ""}, {"access_key_id", "AK"},
                                {"access_key_secret", "SECRET-ALI"}}}}}});
    ASSERT_TRUE(configured.ok()) << configured.body;
    Timed timed;
    auto r = timed([&] {
        return call("synthesize_tts", {{"req",
                                        {{"text", "你好"},
                                         {"provider_id", "aliyun"},
                                         {"enable_fallback", false},
                                         {"retry_count", 0}}}});
    });
    unsetenv("VEXALO_ALIYUN_TOKEN_BASE_URL");
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(r.data()["success"], false);
    expect_bounded("aliyun token", r.data()["attempts"].dump(), "读取阿里云 Token 响应失败: " + kBodyLimit,
                   timed.took, 10s);
}

TEST(HostileAnswers, PriceListEndsAtItsLimits) {
    for (Hostile h : {bomb("gzip"), shape(HK::EndlessChunks), shape(HK::Trickle, 100ms)}) {
        HostileServer server(h);
        setenv("VEXALO_OPENROUTER_BASE_URL", server.base_url().c_str(), 1);
        Timed timed;
        auto r = timed([&] { return stats::fetch_openrouter_pricing_from_api("openai/gpt-4o"); });
        unsetenv("VEXALO_OPENROUTER_BASE_URL");
        ASSERT_FALSE(r.ok());
        const std::string wanted = h.kind == HK::Trickle ? network::transfer_time_text(8s)
                                                            : network::body_too_large_text(16u << 20);
        expect_bounded("price list", r.error(), wanted, timed.took, 11s);
    }
}
