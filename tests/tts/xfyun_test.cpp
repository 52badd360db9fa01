// iFlytek synthesis against the loopback WebSocket fake.
#include <gtest/gtest.h>

#include "fakes/http_server.hpp"
#include "fakes/websocket_server.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"
#include "tts/tts.hpp"
#include "util/base64.hpp"

namespace {

using app::Json;
using testing_rig::call;

// Two-second limits hold for as long as the object lives. The destructor runs even when an ASSERT
// returns early from the test body, so default-constructed limits are back before the next test.
struct ShortBounds {
    ShortBounds() {
        tts::set_xfyun_limits({std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)});
    }
    ~ShortBounds() { tts::set_xfyun_limits({}); }
};

// Also used for providers other than xfyun, since the id is a parameter. The ASSERT returns only
// from this helper: after a failed update the calling test still goes on.
void configure_xfyun(const std::string& id, const Json& fields) {
    Json req = fields;
    req["provider_id"] = id;
    auto r = call("update_tts_provider_cmd", {{"req", req}});
    ASSERT_TRUE(r.ok()) << r.body;
}

// Takes raw audio bytes and encodes them itself. The test below sends status 1 with the first
// piece and 2 with the last.
Json frame(int code, const std::string& audio, int status, const std::string& message = "ok") {
    Json j = {{"code", code}, {"message", message}, {"sid", "s"}};
    j["data"] = {{"audio", util::base64_encode(audio)}, {"status", status}};
    return j;
}

TEST(TtsXfyun, SignedUrlFirstFrameAndJoinedAudio) {
    ShortBounds bounds;
    fakes::WebSocketServer ws;
    ws.on_message([](fakes::WebSocketServer& s, const fakes::WsReceived&) {
        // Each piece is encoded on its own, "QUI=" and "Q0Q=", so gluing the base64 texts together
        // would leave padding in the middle. The expected "QUJDRA==" needs the decoded bytes
        // joined first.
        s.send_text(frame(0, "AB", 1).dump());
        s.send_text(frame(0, "CD", 2).dump());
    });
    configure_xfyun("xfyun",
              {{"endpoint", ws.url("/v2/tts")},
               {"sample_rate", 16000},
               {"credentials", {{"app_id", "A"}, {"api_key", "key-x"}, {"api_secret", "secret-xfyun"}}}});
    auto r = call(
        "synthesize_tts",
        {{"req",
          {{"text", "你好"}, {"provider_id", "xfyun"}, {"enable_fallback", false}, {"retry_count", 0}}}});
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(r.data()["success"], true) << r.body;
    EXPECT_EQ(r.data()["audio_base64"], util::base64_encode("ABCD"));
    EXPECT_EQ(r.data()["audio_format"], "mp3");
    auto up = ws.upgrades().at(0);
    EXPECT_EQ(up.path, "/v2/tts");
    ASSERT_TRUE(up.query.starts_with("authorization=")) << up.query;
    auto date_at = up.query.find("&date="), host_at = up.query.find("&host=127.0.0.1");
    EXPECT_NE(date_at, std::string::npos);
    EXPECT_GT(host_at, date_at);
    auto got = ws.received().at(0);
    // Compared as whole text, so key order and spacing count too. The rate comes from the
    // configured sample_rate, and 5L2g5aW9 is the base64 of the UTF-8 bytes of 你好.
    EXPECT_EQ(
        got.data,
        R"({"business":{"aue":"lame","auf":"audio/L16;rate=16000","pitch":50,"speed":50,"tte":"utf8","vcn":"xiaoyan","volume":50},"common":{"app_id":"A"},"data":{"status":2,"text":"5L2g5aW9"}})");
}

TEST(TtsXfyun, VendorErrorAndSilenceMoveToTheNextCandidate) {
    ShortBounds bounds;
    fakes::WebSocketServer ws;
    ws.on_message([](fakes::WebSocketServer& s, const fakes::WsReceived&) {
        s.send_text(R"({"code":10105,"message":"x"})");
    });
    configure_xfyun("xfyun",
              {{"endpoint", ws.url("/v2/tts")},
               {"credentials", {{"app_id", "A"}, {"api_key", "key-x"}, {"api_secret", "secret-xfyun"}}}});
    // With no retries and no fallback, the vendor's error frame is the outcome of the single
    // attempt, read back as attempts[0].
    Json req = {{"text", "你好"}, {"provider_id", "xfyun"}, {"enable_fallback", false}, {"retry_count", 0}};
    auto r = call("synthesize_tts", {{"req", req}});
    EXPECT_EQ(r.data()["attempts"][0]["error_detail"], "讯飞 TTS 返回错误: x") << r.body;

    // Silent after the handshake: the bound ends the attempt and the next candidate runs.
    ws.on_message(nullptr);
    fakes::HttpServer volc;
    volc.route("POST", "/api/v1/tts",
               fakes::Response::json(R"({"code":3000,"message":"Success","data":"AAEC"})"));
    configure_xfyun("volcengine", {{"endpoint", volc.base_url() + "/api/v1/tts"},
                             {"credentials", {{"app_id", "A"}, {"access_token", "tok"}}}});
    // The rest of the request is kept, so xfyun is still tried first and its failure stays in
    // attempts[0] although the call as a whole succeeds.
    req["enable_fallback"] = true;
    req["fallback_provider_ids"] = {"volcengine"};
    auto silent = call("synthesize_tts", {{"req", req}});
    ASSERT_TRUE(silent.ok()) << silent.body;
    EXPECT_EQ(silent.data()["attempts"][0]["error_detail"], "读取讯飞 TTS 响应失败");
    EXPECT_EQ(silent.data()["provider_id"], "volcengine");
    EXPECT_EQ(silent.data()["used_fallback"], true);
}

}  // namespace
