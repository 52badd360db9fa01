// Each vendor's request as its fake sees it, through update_tts_provider_cmd and synthesize_tts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "fakes/http_server.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"
#include "tts/tts.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace {

using app::Json;
using testing_rig::call;

// Fields left out of the update keep their stored values, which the later Aliyun steps depend on.
// A failing ASSERT here returns from this helper only; the calling test carries on.
void configure_vendor(const std::string& id, const Json& fields) {
    Json req = fields;
    req["provider_id"] = id;
    auto r = call("update_tts_provider_cmd", {{"req", req}});
    ASSERT_TRUE(r.ok()) << r.body;
}

// Fallback and retries are off, so a vendor's failure stays visible as the first attempt instead
// of being covered by another provider or a second try. Entries in extra are written last and
// replace the defaults, as the long-text test does with "text".
testing_rig::CallResult speak(const std::string& id, Json extra = Json::object()) {
    Json req = {{"text", "你好"}, {"provider_id", id}, {"enable_fallback", false}, {"retry_count", 0}};
    for (auto it = extra.begin(); it != extra.end(); ++it) req[it.key()] = it.value();
    return call("synthesize_tts", {{"req", req}});
}

// Returns an empty string when there was no attempt or the attempt has no text error, so a
// comparison with an expected message fails cleanly instead of throwing on a wrong JSON type.
std::string first_error(const testing_rig::CallResult& r) {
    const auto& a = r.data()["attempts"];
    return a.empty() || !a[0]["error_detail"].is_string() ? "" : a[0]["error_detail"].get<std::string>();
}

// Splits at each & and then at the first =. Values stay encoded, a piece without = is dropped, and
// a repeated name keeps its last value. For "a=1&b&a=2" the result is the single pair a, 2.
std::map<std::string, std::string> query_pairs(const std::string& query) {
    std::map<std::string, std::string> out;
    std::size_t pos = 0;
    // The <= lets a query ending in & run one more round on an empty piece, which has no = and is
    // dropped; with no further & the loop then breaks.
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        std::size_t eq = pair.find('=');
        if (eq != std::string::npos) out[pair.substr(0, eq)] = pair.substr(eq + 1);
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return out;
}

// Undoes form encoding byte by byte, so "%E4%BD%A0" gives the three bytes of one UTF-8 character
// and + gives a space.
std::string form_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The bound requires two characters after the percent sign; a cut-off escape such as "%4"
        // at the end is copied as it stands.
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

TEST(TtsVendors, TencentSignsAndJudgesItsAnswer) {
    fakes::HttpServer fake;
    std::string verdict;
    bool refuse = false;
    // The handler reads refuse and writes verdict by reference, so the test can switch the
    // vendor's answer between calls and look at the result afterwards.
    fake.route("POST", "/", [&](const fakes::RecordedRequest& r) {
        if (refuse) return fakes::Response::json(R"({"Response":{"Error":{"Code":"AuthFailure"}}})");
        // Recompute the signature from what arrived, with the secret the fake knows.
        auto ts = std::stoll(r.header("X-TC-Timestamp"));
        // Every input except the key pair and service name is taken from the received request, so
        // a header or body byte altered after signing makes the two authorizations differ.
        auto sig = tts::tc3_sign("sid-1", "skey-tencent-1", "tts", r.header("Host"), "",
                                 r.header("Content-Type"), r.body, ts);
        verdict = sig && sig->authorization == r.header("Authorization") ? "signed" : "bad signature";
        return fakes::Response::json(
            Json{{"Response", {{"Audio", util::base64_encode("MP3DATA")}, {"RequestId", "r"}}}}.dump());
    });
    // The configured path /x must be cut off: the fake only has a route for "/", and a request to
    // /x would not reach it.
    configure_vendor("tencent",
              {{"endpoint", fake.base_url() + "/x"},
               {"credentials", {{"secret_id", "sid-1"}, {"secret_key", "skey-tencent-1"}, {"app_id", "1"}}}});
    auto r = speak("tencent");
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(r.data()["success"], true) << r.body;
    EXPECT_EQ(r.data()["audio_mime"], "audio/mpeg");
    EXPECT_EQ(r.data()["message"], "语音合成成功（腾讯云语音合成）");
    EXPECT_EQ(verdict, "signed");
    auto req = fake.requests().at(0);
    EXPECT_EQ(req.header("X-TC-Action"), "TextToVoice");
    EXPECT_EQ(req.header("X-TC-Version"), "2019-08-23");
    EXPECT_EQ(req.header("X-TC-Region"), "ap-beijing");
    // The fake listens on a port of its own, yet the Host value carries none. The signature covers
    // this value, so what is signed and what is sent must agree on leaving it out.
    EXPECT_EQ(req.header("Host"), "127.0.0.1");
    auto body = Json::parse(req.body);
    EXPECT_EQ(body["VoiceType"], 101001);
    // Looks at the raw text because parsing would lose the key order; Codec has to come first.
    EXPECT_EQ(req.body.substr(0, 9), "{\"Codec\":");
    // The normal speed 1.0 is sent as 0.0 and written as a float. A parsed comparison would not
    // tell 0 from 0.0, hence the text search.
    EXPECT_NE(req.body.find("\"Speed\":0.0,"), std::string::npos) << req.body;

    refuse = true;
    auto failed = speak("tencent");
    // The refusal holds a code but no message, so the placeholder text fills the second half.
    EXPECT_EQ(first_error(failed), "腾讯云 TTS 返回错误: AuthFailure - 未知错误");
}

TEST(TtsVendors, AliyunSendsGetWithStoredOrFreshToken) {
    fakes::HttpServer fake;
    int mode = 0;  // 0 streamed audio, 1 a plain-text 400, 2 one piece of audio
    fake.route("GET", "/stream/v1/tts", [&](const fakes::RecordedRequest&) {
        if (mode == 1) return fakes::Response::text("oops", 400);
        fakes::Response r;
        r.headers = {{"Content-Type", "audio/mpeg"}};
        if (mode == 2) {
            r.body = "A";
        } else {
            // Two chunks with a short pause make the client collect a body that arrives in parts;
            // the answer must hold both, joined as ID3MORE.
            r.chunks = {{"ID3"}, {"MORE", std::chrono::milliseconds(5)}};
        }
        return r;
    });
    configure_vendor("aliyun", {{"endpoint", "ws://127.0.0.1:" + std::to_string(fake.port()) + "/ws/v1"},
                         {"credentials",
                          {{"app_key", "APP"},
                           {"token", "tk0"},
                           {"access_key_id", "AK"},
                           {"access_key_secret", "SECRET-ALI"}}}});
    auto r = speak("aliyun");
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(r.data()["success"], true) << r.body;
    EXPECT_EQ(r.data()["audio_base64"], util::base64_encode("ID3MORE"));
    EXPECT_EQ(r.data()["audio_mime"], "audio/mpeg");
    // Compares the whole target, so parameter order counts. The text is percent-encoded UTF-8, and
    // the neutral settings map to speech_rate 0 and volume 50.
    EXPECT_EQ(
        fake.requests().at(0).target,
        "/stream/v1/tts?appkey=APP&token=tk0&text=%E4%BD%A0%E5%A5%BD&voice=xiaoyun&format=mp3&sample_rate="
        "24000&speech_rate=0&pitch_rate=0&volume=50");

    mode = 1;
    // A body that is not JSON is wrapped under "raw", so the vendor's own words still reach the
    // error detail.
    EXPECT_EQ(first_error(speak("aliyun")), R"(阿里云 TTS 合成失败: {"raw":"oops"})");

    // Without a stored token one is made with the access keys, signed as the vendor checks it.
    fakes::HttpServer token_fake;
    std::string verdict;
    token_fake.route("GET", "/", [&](const fakes::RecordedRequest& req) {
        auto q = query_pairs(req.query);
        // The timestamp arrives with its colons as %3A and is decoded first, because the signer
        // escapes it again; otherwise %3A would turn into %253A and the queries would never match.
        auto sig = tts::aliyun_pop_sign(q["AccessKeyId"], "SECRET-ALI", q["SignatureNonce"],
                                        form_decode(q["Timestamp"]));
        // Comparing the full query checks order and escaping along with the signature, and keeps
        // the received query for the failure message.
        verdict = req.query == sig.query ? "signed" : "bad: " + req.query;
        return fakes::Response::json(R"({"Token":{"Id":"t1","ExpireTime":1}})");
    });
    mode = 2;
    // The override must be in place before speak, because the token is fetched during that call;
    // it is removed straight afterwards so that later tests do not reach this fake.
    setenv("VEXALO_ALIYUN_TOKEN_BASE_URL", token_fake.base_url().c_str(), 1);
    // Only the token is emptied. The endpoint, app_key and both access keys stay stored from the
    // first call, and the fetch needs them.
    configure_vendor("aliyun", {{"credentials", {{"token", ""}}}});
    auto fresh = speak("aliyun");
    unsetenv("VEXALO_ALIYUN_TOKEN_BASE_URL");
    EXPECT_EQ(fresh.data()["success"], true) << fresh.body;
    EXPECT_EQ(verdict, "signed");
    ASSERT_EQ(token_fake.request_count(), 1u);
    EXPECT_TRUE(token_fake.requests()[0].query.find("&Signature=") != std::string::npos);
    // Nine signed parameters plus Signature.
    EXPECT_EQ(query_pairs(token_fake.requests()[0].query).size(), 10u);
    // The Id from the token answer has to turn up in the synthesis request, which shows that the
    // fetched token is the one used.
    EXPECT_EQ(query_pairs(fake.requests().back().query)["token"], "t1");

    // Without app_key nothing is sent at all.
    configure_vendor("aliyun", {{"credentials", {{"app_key", ""}}}});
    // The count is taken before the call because this fake has already served earlier requests; an
    // unchanged number is the proof that the missing field was caught before sending.
    std::size_t before = fake.request_count();
    auto r2 = call("synthesize_tts",
                   {{"req", {{"text", "你好"}, {"provider_id", "aliyun"}, {"enable_fallback", false}}}});
    EXPECT_EQ(first_error(r2), "缺少认证字段: app_key") << r2.body;
    EXPECT_EQ(fake.request_count(), before);
}

TEST(TtsVendors, HuaweiSignsTheSlashEndedUri) {
    fakes::HttpServer fake;
    std::string verdict;
    fake.route("POST", "/v1/p1/tts", [&](const fakes::RecordedRequest& r) {
        // X-Sdk-Date back to a clock reading.
        std::tm tm{};
        strptime(r.header("X-Sdk-Date").c_str(), "%Y%m%dT%H%M%SZ", &tm);
        // The signed path ends in a slash although the request went to /v1/p1/tts without one.
        // timegm reads the fields as UTC, matching the Z in the header; mktime would shift the
        // time by the local zone.
        auto sig = tts::huawei_sign("POST", "/v1/p1/tts/", "", r.header("Host"), r.body, "AKH", "SKH-secret",
                                    timegm(&tm));
        verdict = sig && sig->authorization == r.header("Authorization") ? "signed" : "bad";
        // Two different payloads show which one counts: result.data must win over the top-level
        // data.
        return fakes::Response::json(R"({"result":{"data":"AAEC"},"data":"ZZZZ"})");
    });
    // The path of the endpoint is thrown away; the request path is built from project_id, giving
    // /v1/p1/tts.
    configure_vendor("huawei", {{"endpoint", fake.base_url() + "/v1/ignored"},
                         {"credentials",
                          {{"access_key", "AKH"},
                           {"secret_key", "SKH-secret"},
                           {"project_id", "p1"},
                           {"region", "cn-north-4"}}}});
    auto r = speak("huawei");
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(r.data()["audio_base64"], "AAEC") << r.body;
    EXPECT_EQ(verdict, "signed");
    auto req = fake.requests().at(0);
    std::vector<std::string> names;
    // Keeps only the four headers under test, so others that the HTTP client adds do not disturb
    // the order check.
    for (const auto& [k, v] : req.headers)
        if (k == "Content-Type" || k == "Host" || k == "X-Sdk-Date" || k == "Authorization")
            names.push_back(k);
    // libcurl writes the Host line first whatever the order given; the others keep theirs.
    std::erase(names, "Host");
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-Sdk-Date", "Authorization"}));
    EXPECT_EQ(req.header("Host"), "127.0.0.1");
    // An exact text match: the keys are in sorted order, sample_rate is a string while the other
    // numbers are not, and neutral speed and volume become 0 and 50.
    EXPECT_EQ(req.body,
              R"({"config":{"audio_format":"mp3","pitch":0,"property":"chinese_female_meilinvyou_common",)"
              R"("sample_rate":"24000","speed":0,"volume":50},"text":"你好"})");
}

TEST(TtsVendors, VolcengineAcceptsItsSuccessCode) {
    fakes::HttpServer fake;
    bool refuse = false;
    // The result is decided by the code in the JSON: 3000 carries audio, while 3001 is a failure
    // whose message goes into the error detail.
    fake.route("POST", "/api/v1/tts", [&](const fakes::RecordedRequest&) {
        return fakes::Response::json(refuse ? R"({"code":3001,"message":"bad"})"
                                            : R"({"code":3000,"message":"Success","data":"AAEC"})");
    });
    configure_vendor("volcengine",
              {{"endpoint", "ws://127.0.0.1:" + std::to_string(fake.port()) + "/api/v1/tts/ws_binary"},
               {"credentials", {{"app_id", "A"}, {"access_token", "tok"}}}});
    auto r = speak("volcengine");
    EXPECT_EQ(r.data()["success"], true) << r.body;
    EXPECT_EQ(r.data()["audio_base64"], "AAEC");
    refuse = true;
    EXPECT_EQ(first_error(speak("volcengine")), "火山引擎 TTS 返回错误: bad");
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // A semicolon, not a space, separates Bearer from the token.
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer;tok");
    auto a = Json::parse(reqs[0].body), b = Json::parse(reqs[1].body);
    // Each request needs a fresh id, even when text and settings are the same.
    EXPECT_NE(a["request"]["reqid"], b["request"]["reqid"]);
    // No cluster was configured, so this is the provider's default.
    EXPECT_EQ(a["app"]["cluster"], "volcano_tts");
    EXPECT_EQ(a["user"]["uid"], "vexalo-work");
}

TEST(TtsVendors, BaiduTokenThenStreamedForm) {
    fakes::HttpServer oauth, fake;
    oauth.route("POST", "/oauth/2.0/token", fakes::Response::json(R"({"access_token":"bt-1"})"));
    std::string content_type = "audio/mp3";
    // Reads content_type at the time of each request, so changing that variable later turns the
    // same route into a failing one.
    fake.route("POST", "/text2audio", [&](const fakes::RecordedRequest&) {
        fakes::Response r;
        r.headers = {{"Content-Type", content_type}};
        r.body = content_type == "application/json" ? R"({"message":"bad"})" : "AUDIO";
        return r;
    });
    // Stays set through the streaming part below, is then replaced by a closed port, and is
    // removed only after that last call.
    setenv("VEXALO_BAIDU_OAUTH_BASE_URL", oauth.base_url().c_str(), 1);
    configure_vendor("baidu", {{"endpoint", fake.base_url() + "/text2audio"},
                        {"credentials", {{"api_key", "K"}, {"secret_key", "S"}}}});
    struct Case {
        Json extra;
        std::string aue;
    };
    // For ogg the code is that of mp3, and for pcm it depends on the sample rate: 16000 gives 4
    // and 8000 gives 5.
    for (const auto& c : std::vector<Case>{{{{"format", "mp3"}}, "3"},
                                           {{{"format", "ogg"}}, "3"},
                                           {{{"format", "wav"}}, "6"},
                                           {{{"format", "pcm"}, {"sample_rate", 16000}}, "4"},
                                           {{{"format", "pcm"}, {"sample_rate", 8000}}, "5"}}) {
        auto r = speak("baidu", c.extra);
        EXPECT_EQ(r.data()["success"], true) << r.body;
        // The type comes from the vendor's Content-Type header, not from the requested format, so
        // even the wav case reports audio/mp3.
        EXPECT_EQ(r.data()["audio_mime"], "audio/mp3");
        auto q = query_pairs(fake.requests().back().body);
        EXPECT_EQ(q["aue"], c.aue) << c.extra.dump();
    }
    auto token_req = oauth.requests().at(0);
    // The token request carries its parameters in the query and leaves the body empty, though it
    // is a POST.
    EXPECT_EQ(token_req.target, "/oauth/2.0/token?grant_type=client_credentials&client_id=K&client_secret=S");
    EXPECT_TRUE(token_req.body.empty());
    const std::string form = fake.requests().at(0).body;
    std::vector<std::string> keys;
    // Walks the form by hand because query_pairs returns a map, which sorts the names and would
    // hide the order being tested. Without a further & the position jumps to the end and stops the
    // loop.
    for (std::size_t pos = 0; pos < form.size();) {
        std::size_t eq = form.find('=', pos), amp = form.find('&', pos);
        keys.push_back(form.substr(pos, eq - pos));
        pos = amp == std::string::npos ? form.size() : amp + 1;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"tex", "tok", "cuid", "ctp", "lan", "spd", "pit", "vol", "per",
                                              "aue"}));
    EXPECT_EQ(query_pairs(form)["tok"], "bt-1");

    // A JSON answer fails, after its bytes already went out as a chunk.
    content_type = "application/json";
    // Installed before the call so that no event of the stream is missed.
    auto sink = testing_rig::RecordingSink::install();
    auto s =
        call("synthesize_tts_stream",
             {{"req",
               {{"text", "你好"}, {"provider_id", "baidu"}, {"enable_fallback", false}, {"retry_count", 0}}},
              {"onEvent", Json::object({{"__channel", 7u}})}});
    ASSERT_TRUE(s.ok()) << s.body;
    EXPECT_EQ(first_error(s), "百度 TTS 合成失败: bad");
    // Events may still be arriving when the call has returned, so this polls for "done" for up to
    // 500 × 10 ms, about five seconds. Each pass reads the whole list again, so a chunk recorded
    // earlier is still counted.
    bool chunk_seen = false, done = false;
    for (int i = 0; i < 500 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (const auto& e : sink->events()) {
            if (e.channel == 7 && e.payload["event"] == "audio_chunk") chunk_seen = true;
            if (e.channel == 7 && e.payload["event"] == "done") done = true;
        }
    }
    EXPECT_TRUE(chunk_seen);

    // A refused token host: the step text with the transport's cause, never the URL or a secret.
    setenv("VEXALO_BAIDU_OAUTH_BASE_URL",
           ("http://127.0.0.1:" + std::to_string(fakes::closed_port())).c_str(), 1);
    auto refused = speak("baidu");
    unsetenv("VEXALO_BAIDU_OAUTH_BASE_URL");
    const std::string error = first_error(refused);
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // of the message depends on the transport.
    EXPECT_EQ(error.rfind("百度 Token 请求失败: ", 0), 0u) << error;
    EXPECT_NE(error.find("connect"), std::string::npos) << error;
    // Fragments of the token URL rather than the credential values: K and S are single letters
    // that could occur in any message.
    for (const char* hidden : {"oauth", "client_secret", "client_id", "token?"})
        EXPECT_EQ(error.find(hidden), std::string::npos) << error;
}

TEST(TtsVendors, LongTextGoesOutInPieces) {
    fakes::HttpServer oauth, fake;
    oauth.route("POST", "/oauth/2.0/token", fakes::Response::json(R"({"access_token":"bt-1"})"));
    fake.route("POST", "/text2audio", [](const fakes::RecordedRequest&) {
        fakes::Response r;
        r.headers = {{"Content-Type", "audio/mp3"}};
        r.body = "P";
        return r;
    });
    setenv("VEXALO_BAIDU_OAUTH_BASE_URL", oauth.base_url().c_str(), 1);
    // The endpoint and keys are set again so that this test does not depend on what an earlier one
    // stored.
    configure_vendor("baidu", {{"endpoint", fake.base_url() + "/text2audio"},
                        {"credentials", {{"api_key", "K"}, {"secret_key", "S"}}}});
    std::string text;
    // 1440 bytes against a limit of 1024: 28 sentences take 1008 bytes and one more would make
    // 1044, so the first request holds 28 and the second the remaining 12.
    for (int i = 0; i < 40; ++i) text += "这是一个用于测试的句子。";  // 40 × 36 bytes
    auto r = speak("baidu", {{"text", text}});
    unsetenv("VEXALO_BAIDU_OAUTH_BASE_URL");
    EXPECT_EQ(r.data()["success"], true) << r.body;
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    std::string sent;
    for (const auto& q : reqs) {
        // Decoded before measuring, since the limit applies to the text itself; each Chinese
        // character takes three bytes, but nine once percent-encoded.
        std::string tex = form_decode(query_pairs(q.body)["tex"]);
        EXPECT_LE(tex.size(), 1024u);
        EXPECT_TRUE(tex.ends_with("。"));
        sent += tex;
    }
    // Joined in order of arrival, the pieces must give back the text with nothing lost, repeated
    // or swapped.
    EXPECT_EQ(sent, text);
    // One "P" per request, so "PP" shows that both answers were joined into one result.
    EXPECT_EQ(r.data()["audio_base64"], util::base64_encode("PP"));
}

}  // namespace

namespace {

// Every vendor pointed at a closed port or at a server that echoes the request back in its error:
// no answer or event carries a credential, a signed query or a token.
TEST(TtsVendors, NoSecretInAnswersOrEvents) {
    fakes::HttpServer echo;
    // Serves any path and method, token requests included, and puts target, body and headers into
    // the error message. Whatever the client sent therefore comes back and would show up if it
    // were passed on unmasked.
    echo.fallback([](const fakes::RecordedRequest& r) {
        std::string all = r.target + " " + r.body;
        for (const auto& [k, v] : r.headers) all += " " + k + ": " + v;
        return fakes::Response::json(Json{{"message", all}}.dump(), 400);
    });
    // The token hosts are separate from the endpoints, so they need their own redirection to the
    // echo; otherwise those requests would not go to the fake.
    setenv("VEXALO_BAIDU_OAUTH_BASE_URL", echo.base_url().c_str(), 1);
    setenv("VEXALO_ALIYUN_TOKEN_BASE_URL", echo.base_url().c_str(), 1);
    configure_vendor("baidu", {{"endpoint", echo.base_url() + "/text2audio"},
                        {"credentials", {{"api_key", "K-baidu-key"}, {"secret_key", "S-baidu-secret"}}}});
    configure_vendor(
        "aliyun",
        {{"endpoint", echo.base_url() + "/ws/v1"},
         {"credentials",
          {{"app_key", "APP-ali"}, {"access_key_id", "AK-ali-id"}, {"access_key_secret", "SK-ali-secret"}}}});
    configure_vendor("tencent", {{"endpoint", echo.base_url() + "/"},
                          {"credentials",
                           {{"secret_id", "SID-tc"}, {"secret_key", "SKEY-tc-secret"}, {"app_id", "1"}}}});
    configure_vendor("volcengine", {{"endpoint", echo.base_url() + "/api/v1/tts"},
                             {"credentials", {{"app_id", "A"}, {"access_token", "TOK-volc-secret"}}}});
    configure_vendor(
        "huawei",
        {{"endpoint", echo.base_url()},
         {"credentials",
          {{"access_key", "AK-hw"}, {"secret_key", "SK-hw-secret"}, {"project_id", "p1"}, {"region", "r"}}}});
    auto sink = testing_rig::RecordingSink::install();
    // Collects both ways out, the command answers and the raw events, so that one search covers
    // them.
    std::string seen;
    for (const char* id : {"baidu", "aliyun", "tencent", "volcengine", "huawei"}) {
        auto r = call(
            "synthesize_tts_stream",
            {{"req", {{"text", "你好"}, {"provider_id", id}, {"enable_fallback", false}, {"retry_count", 0}}},
             {"onEvent", Json::object({{"__channel", 9u}})}});
        // Failure is required here: only an error path carries the echoed text, and a success
        // would leave nothing to check.
        EXPECT_EQ(r.data()["success"], false) << r.body;
        seen += r.body;
    }
    unsetenv("VEXALO_BAIDU_OAUTH_BASE_URL");
    unsetenv("VEXALO_ALIYUN_TOKEN_BASE_URL");
    // Gives events still under way time to reach the sink before it is read, since a late one
    // would escape the search.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& e : sink->events()) seen += e.raw;
    // The echo reflects parameter names on purpose; the values must not come back.
    for (const char* secret :
         {"S-baidu-secret", "SK-ali-secret", "SKEY-tc-secret", "TOK-volc-secret", "SK-hw-secret"})
        EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " in " << seen;
    // Nor do the signatures: each "Signature=" the echo reflects is followed by the mask.
    for (std::size_t p = seen.find("Signature="); p != std::string::npos;
         p = seen.find("Signature=", p + 1)) {
        // "Signature=" has ten characters, so this takes the three that follow it. A match at the
        // very end yields an empty string, not an exception, because the start may equal the
        // length.
        std::string after = seen.substr(p + 10, 3);
        EXPECT_TRUE(after == "***" || after == "%3D" || after.starts_with("\\")) << seen.substr(p, 40);
    }
}

}  // namespace
