// The synthesis and settings commands through the real command table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "config/tts_settings.hpp"
#include "fakes/http_server.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"
#include "tts/synthesis.hpp"

namespace {

using app::Json;
using testing_rig::call;

// The file is missing until a provider is first updated; reading the settings does not create it,
// as SettingsRefusalsLeaveTheFile checks.
std::filesystem::path tts_file() {
    return testing_rig::vexalo_root() / "settings" / "tts_providers.toml";
}

// Updates one provider through the real command, with the id written over whatever `fields` holds.
// A failed ASSERT here leaves just this helper: the calling test is marked as failed but runs on.
void configure(const std::string& id, const Json& fields) {
    Json req = fields;
    req["provider_id"] = id;
    auto r = call("update_tts_provider_cmd", {{"req", req}});
    ASSERT_TRUE(r.ok()) << r.body;
}

// Channel messages go through the outbox and may trail the answer: wait for the call's "done".
bool wait_for_done(const testing_rig::RecordingSink& sink, std::uint64_t channel) {
    // Polls up to 500 times with 10 ms between, about 5 s in all. It returns false instead of
    // failing, so that the caller can print what did arrive.
    for (int i = 0; i < 500; ++i) {
        for (const auto& e : sink.events())
            if (e.channel == channel && e.payload["event"] == "done") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Records the waits between retries instead of sleeping.
struct RecordedWaits {
    // The constructor puts its hook in place of the retry sleep and keeps the former one; the
    // destructor puts that back. Keep one alive for the whole of a synthesis call whose retries
    // should not really wait.
    std::vector<long> ms;
    tts::SleepFn previous;
    RecordedWaits() {
        // The hook holds `this`, so the object must stay where it was built: a copy or a move
        // would leave the hook writing to the old one.
        previous = tts::set_retry_sleep([this](std::chrono::milliseconds d) { ms.push_back(d.count()); });
    }
    // Without this the hook would outlive the vector it writes to, and a retry in a later test
    // would write to freed memory.
    ~RecordedWaits() { tts::set_retry_sleep(previous); }
};

// A Volcengine provider at a fake (one HTTP request per attempt).
void volcengine_at(const fakes::HttpServer& fake, const std::string& id = "volcengine") {
    // Both credentials are needed before the provider counts as configured; the test of the
    // vendors' required fields names the same two.
    configure(id, {{"endpoint", fake.base_url() + "/api/v1/tts"},
                   {"credentials", {{"app_id", "A"}, {"access_token", "tok-volc-1"}}}});
}

TEST(TtsCommands, EarlyRefusals) {
    struct Case {
        std::string text, error;
    };
    // Each of these characters takes three bytes, so 2000 of them are 6000 bytes. That this text
    // passes and one more character does not shows that the limit counts characters, not bytes.
    std::string cjk2000, cjk2001;
    for (int i = 0; i < 2000; ++i) cjk2000 += "字";
    cjk2001 = cjk2000 + "字";
    for (const auto& c :
         std::vector<Case>{{"   ", "播报文本不能为空"}, {cjk2001, "播报文本过长，建议控制在 2000 字以内"}}) {
        auto r = call("synthesize_tts", {{"req", {{"text", c.text}}}});
        // The whole reply is compared as text, which fixes its three keys, their order and the
        // null `data` of a refusal.
        EXPECT_EQ(r.body, R"({"ok":false,"data":null,"error":")" + c.error + "\"}");
    }
    // 2000 characters pass the check (and then fail for want of credentials, which is not an error).
    auto ok = call("synthesize_tts", {{"req", {{"text", cjk2000}, {"enable_fallback", false}}}});
    EXPECT_TRUE(ok.ok()) << ok.body;

    // A provider that cannot be used is no command error: the reply is ok, and `success` inside
    // its data is false. In the message, `baidu#1` is the provider id and the number of the
    // attempt.
    configure("baidu", {{"enabled", false}});
    auto disabled = call("synthesize_tts",
                         {{"req", {{"text", "你好"}, {"provider_id", "baidu"}, {"enable_fallback", false}}}});
    ASSERT_TRUE(disabled.ok());
    EXPECT_EQ(disabled.data()["success"], false);
    EXPECT_EQ(disabled.data()["message"], "语音合成失败：baidu#1: 服务商已停用");
}

// retry_count, enable_fallback and fallback_provider_ids have defaults for an absent key only: null
// is refused by the argument reader, as is a retry count outside an 8-bit integer.
TEST(TtsCommands, SynthesisRequestRefusesNullDefaultsAndOutOfRangeRetries) {
    // Keeps the accepted cases quick: should a request with 255 retries come to a retry, its waits
    // are noted and not slept.
    RecordedWaits waits;
    const std::string prefix = "命令 synthesize_tts 的参数 req 无效: ";
    struct Case {
        Json fields;
        std::string error;  // empty: accepted
    };
    // Each refused row has one bad field. For the retry count, 255 passes while 256 and -1 do not,
    // and the string "2" is not converted. A null `provider_id` or `voice` is accepted, unlike a
    // null in the three fields with defaults. Json::object keeps a lone key and value from being
    // read as a two-element array.
    const Case cases[] = {
        {Json::object({{"retry_count", nullptr}}), "`retry_count`: invalid type: null, expected u8"},
        {Json::object({{"enable_fallback", nullptr}}), "`enable_fallback`: invalid type: null, expected a boolean"},
        {Json::object({{"fallback_provider_ids", nullptr}}),
         "`fallback_provider_ids`: invalid type: null, expected a sequence"},
        {Json::object({{"retry_count", 256}}), "`retry_count`: invalid value: integer `256`, expected u8"},
        {Json::object({{"retry_count", -1}}), "`retry_count`: invalid value: integer `-1`, expected u8"},
        {Json::object({{"retry_count", "2"}}), "`retry_count`: invalid type: string \"2\", expected u8"},
        {Json::object({{"retry_count", 255}, {"enable_fallback", false}}), ""},
        {Json::object({{"provider_id", nullptr}, {"voice", nullptr}, {"enable_fallback", false}}), ""},
    };
    for (const Case& c : cases) {
        Json req = c.fields;
        // The required text is added to each row, so a refusal can be due only to the field under
        // test.
        req["text"] = "你好";
        auto r = call("synthesize_tts", {{"req", req}});
        // Accepted means that the request was read, not that speech was made: a failed synthesis
        // is an ok reply too.
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << req.dump() << " → " << r.body;
        } else {
            // Here the call itself is rejected, and its body is the bare message, without the
            // ok/data/error wrapper that EarlyRefusals sees.
            EXPECT_FALSE(r.resolved) << req.dump();
            EXPECT_EQ(r.body, prefix + c.error) << req.dump();
        }
    }
}

TEST(TtsCommands, RetriesWaitAndFallbackOrder) {
    // Answers each POST with status 500, so an attempt never succeeds and the number of requests
    // shows how many were made.
    fakes::HttpServer failing;
    failing.route("POST", "*", fakes::Response::json(R"({"message":"down"})", 500));
    volcengine_at(failing);
    struct Case {
        Json retry;
        std::size_t attempts;
        std::vector<long> waits;
    };
    // Attempts are the retries plus the first try, and retries stop at three: 10 gives 4 attempts,
    // with waits that double from 250 ms to 500 and 1000. Without a count there is one retry, so 2
    // attempts and one wait; 0 gives a single attempt and no wait.
    for (const auto& c : std::vector<Case>{{10, 4, {250, 500, 1000}}, {nullptr, 2, {250}}, {0, 1, {}}}) {
        RecordedWaits waits;
        // The server counts requests over its whole life, so each case compares the difference and
        // not the total.
        std::size_t before = failing.request_count();
        Json req = {{"text", "你好"}, {"provider_id", "volcengine"}, {"enable_fallback", false}};
        // The null in the table means "leave the key out". Sending a real null would be refused
        // before any attempt.
        if (!c.retry.is_null()) req["retry_count"] = c.retry;
        auto r = call("synthesize_tts", {{"req", req}});
        ASSERT_TRUE(r.ok()) << r.body;
        EXPECT_EQ(r.data()["attempts"].size(), c.attempts);
        // Ties the attempts in the reply to the requests that really reached the server.
        EXPECT_EQ(failing.request_count() - before, c.attempts);
        EXPECT_EQ(waits.ms, c.waits);
        // The detail is the `message` field of the vendor's JSON answer, put after the vendor's
        // own prefix.
        EXPECT_EQ(r.data()["attempts"][0]["error_detail"], "火山引擎 TTS 请求失败: down");
    }

    // Fallback ids are trimmed, blanks and repeats dropped; then the enabled providers follow.
    config::types::TtsSettings s = config::settings::default_tts_settings();
    // The list is first reduced to b and a. The chosen id x leads, although no such provider
    // exists: ids are not looked up at this stage.
    auto ids =
        tts::collect_tts_candidate_ids(s, "x", tts::normalize_provider_ids({" b ", "", "b", "a"}), true);
    EXPECT_EQ(ids, (std::vector<std::string>{"x", "b", "a", "aliyun", "tencent", "xfyun", "huawei",
                                             "volcengine", "baidu"}));
    // With fallback off the given list is ignored and only the chosen id is left, with its spaces
    // trimmed.
    EXPECT_EQ(tts::collect_tts_candidate_ids(s, " x ", {"b"}, false), std::vector<std::string>{"x"});
    std::vector<tts::TtsSynthesizeAttemptItem> many;
    for (int i = 1; i <= 8; ++i)
        many.push_back({"p", "P", static_cast<std::uint8_t>(i), false, std::nullopt});
    // Of eight failures the summary names no more than the first six, which keeps the message
    // short: #6 is there, #7 is not. An attempt without a detail gets the text for an unknown
    // error.
    std::string summary = tts::summarize_tts_failures(many);
    EXPECT_EQ(summary.find("p#7"), std::string::npos);
    EXPECT_NE(summary.find("p#6: 未知错误"), std::string::npos);
}

TEST(TtsCommands, StreamEventsWithFallback) {
    fakes::HttpServer failing, working;
    failing.route("POST", "*", fakes::Response::json(R"({"message":"down"})", 500));
    // Sends the audio in two pieces. They may reach the client joined or apart, so the checks
    // below do not fix the number of chunks.
    working.route("POST", "/text2audio", [](const fakes::RecordedRequest&) {
        fakes::Response r;
        r.headers = {{"Content-Type", "audio/mp3"}};
        r.chunks = {{"AAA"}, {"BBB", std::chrono::milliseconds(20)}};
        return r;
    });
    working.route("POST", "/oauth/2.0/token", fakes::Response::json(R"({"access_token":"bt"})"));
    // The token is fetched from a different base address than the speech endpoint, so it has to be
    // redirected separately, and before the call. It is unset again ahead of the first ASSERT, as
    // an early return would otherwise leave it set for later tests.
    setenv("VEXALO_BAIDU_OAUTH_BASE_URL", working.base_url().c_str(), 1);
    volcengine_at(failing);
    configure("baidu", {{"endpoint", working.base_url() + "/text2audio"},
                        {"credentials", {{"api_key", "K"}, {"secret_key", "S"}}}});
    // Installed before the call, so that the first events are caught as well.
    auto sink = testing_rig::RecordingSink::install();
    // With no retries the first provider fails exactly once before the fallback starts, which
    // makes the opening events predictable. The channel number 3 marks the events that belong to
    // this call.
    auto r = call("synthesize_tts_stream", {{"req",
                                             {{"text", "你好"},
                                              {"provider_id", "volcengine"},
                                              {"retry_count", 0},
                                              {"fallback_provider_ids", {"baidu"}}}},
                                            {"onEvent", Json::object({{"__channel", 3u}})}});
    unsetenv("VEXALO_BAIDU_OAUTH_BASE_URL");
    ASSERT_TRUE(r.ok()) << r.body;
    ASSERT_TRUE(wait_for_done(*sink, 3)) << sink->events().size() << " " << (sink->events().empty() ? "" : sink->events()[0].raw) << r.body;
    EXPECT_EQ(r.data()["used_fallback"], true);
    EXPECT_TRUE(r.data()["message"].get<std::string>().starts_with("语音合成成功（已从默认服务商回退到 "));
    std::vector<std::string> kinds;
    std::vector<std::uint64_t> chunk_indexes;
    std::string audio;
    for (const auto& e : sink->events()) {
        // The sink may hold events of other channels; just those of this call count.
        if (e.channel != 3) continue;
        kinds.push_back(e.payload["event"]);
        std::vector<std::string> keys;
        // Parsed again from the raw text because ordered_json keeps the keys as they were sent,
        // while plain nlohmann::json sorts them. The comparison thus fixes the order too, and each
        // event must carry all eleven keys, even those that do not apply to it.
        const auto parsed = nlohmann::ordered_json::parse(e.raw);
        for (const auto& [k, v] : parsed.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"event", "provider_id", "provider_name", "attempt",
                                                  "chunk_index", "chunk_base64", "audio_mime", "audio_format",
                                                  "success", "message", "error_detail"}));
        if (e.payload["event"] == "audio_chunk") chunk_indexes.push_back(e.payload["chunk_index"]);
        if (e.payload["event"] == "attempt_failed") {
            EXPECT_EQ(e.payload["message"], "本次合成失败");
        }
    }
    // The least that can arrive is a start and a failure for the first provider, then a start, one
    // audio chunk and "done" for the second: five events.
    ASSERT_GE(kinds.size(), 5u);
    EXPECT_EQ(kinds[0], "attempt_started");
    EXPECT_EQ(kinds[1], "attempt_failed");
    EXPECT_EQ(kinds[2], "attempt_started");
    EXPECT_EQ(kinds.back(), "done");
    // The failed provider must not send a "done" of its own, since a listener takes that event as
    // the end of the whole call.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "done"), 1);
    ASSERT_FALSE(chunk_indexes.empty());
    // Chunk numbers begin at 1 and rise without gaps, so a listener can put the audio together in
    // order.
    for (std::size_t i = 0; i < chunk_indexes.size(); ++i) EXPECT_EQ(chunk_indexes[i], i + 1);
}

TEST(TtsCommands, ListAndValidationNameTheSameCredentialsOfEachVendor) {
    // The one table both commands are held against. The fields are compared as arrays, so their
    // order counts as well.
    const std::map<std::string, Json> required = {
        {"aliyun", {"access_key_id", "access_key_secret", "app_key"}},
        {"tencent", {"secret_id", "secret_key", "app_id"}},
        {"xfyun", {"app_id", "api_key", "api_secret"}},
        {"huawei", {"access_key", "secret_key", "project_id", "region"}},
        {"volcengine", {"app_id", "access_token"}},
        {"baidu", {"api_key", "secret_key"}},
    };
    // One credential given, blank values for the rest: only the given one counts as configured.
    configure("huawei", {{"credentials", {{"region", "cn-north-4"}, {"access_key", "  "}}}});
    auto list = call("get_tts_settings");
    ASSERT_TRUE(list.ok()) << list.body;
    // Equal sizes, together with the lookup of each id below, mean that a provider added to the
    // program fails this test until it is entered in the table.
    ASSERT_EQ(list.data()["providers"].size(), required.size());
    for (const Json& p : list.data()["providers"]) {
        const std::string id = p["id"];
        ASSERT_TRUE(required.count(id)) << id;
        EXPECT_EQ(p["required_auth_fields"], required.at(id)) << id;
        auto v = call("validate_tts_provider_cmd", {{"req", {{"provider_id", id}}}});
        ASSERT_TRUE(v.ok()) << v.body;
        // Validation has to report the same gaps as the list; otherwise the settings page and the
        // check would contradict each other.
        EXPECT_EQ(v.data()["missing_auth_fields"], p["missing_auth_fields"]) << id;
    }
    // Providers are listed in a fixed order, and huawei is the fourth. Its access key was sent as
    // blanks and so is still missing, in the same place as in the required list.
    const Json& huawei = list.data()["providers"][3];
    EXPECT_EQ(huawei["configured_auth_fields"], Json({"region"}));
    EXPECT_EQ(huawei["missing_auth_fields"], Json({"access_key", "secret_key", "project_id"}));
}

TEST(TtsCommands, SettingsRefusalsLeaveTheFile) {
    auto fresh = call("get_tts_settings");
    ASSERT_TRUE(fresh.ok());
    // Reading the settings gives the defaults without writing them to disk.
    EXPECT_FALSE(std::filesystem::exists(tts_file()));
    EXPECT_EQ(fresh.data()["active_provider_id"], "aliyun");
    ASSERT_EQ(fresh.data()["providers"].size(), 6u);
    const auto& aliyun = fresh.data()["providers"][0];
    EXPECT_EQ(aliyun["missing_auth_fields"], Json({"access_key_id", "access_key_secret", "app_key"}));
    EXPECT_EQ(aliyun["configured"], false);

    // Valid credentials are saved first, so there is a file with real content that a refused
    // update could damage.
    configure("baidu", {{"credentials", {{"api_key", "k1-baidu"}, {"secret_key", "s1-baidu"}}}});
    const std::string before = testing_rig::read_file(tts_file());
    struct Case {
        Json req;
        std::string error;
    };
    // The numeric rows lie just outside their ranges: 3.01 against 3, -0.1 against 0 and 7999
    // against 8000. A blank id and an unknown id have different messages, as the second is found
    // only when the provider is looked up.
    for (const auto& c : std::vector<Case>{
             {{{"provider_id", "baidu"}, {"speed", 3.01}}, "语速 必须在 [0.1, 3] 范围内"},
             {{{"provider_id", "baidu"}, {"volume", -0.1}}, "音量 必须在 [0, 3] 范围内"},
             {{{"provider_id", "baidu"}, {"sample_rate", 7999}}, "采样率必须在 8000 - 48000 之间"},
             {{{"provider_id", "baidu"}, {"default_format", "AAC"}},
              "音频格式仅支持 mp3 / wav / pcm / ogg / opus"},
             {{{"provider_id", "baidu"}, {"endpoint", "ftp://x"}},
              "Endpoint 必须以 http(s):// 或 ws(s):// 开头"},
             {{{"provider_id", "  "}, {"name", "n"}}, "TTS 服务商 ID 不能为空"},
             {{{"provider_id", "nope"}}, "更新 TTS 服务商失败: TTS 服务商未找到: nope"}}) {
        auto r = call("update_tts_provider_cmd", {{"req", c.req}});
        EXPECT_EQ(r.error(), c.error) << c.req.dump();
        // Compared after each refusal, and as a whole: a rejected update must not leave even a
        // partial change behind.
        EXPECT_EQ(testing_rig::read_file(tts_file()), before);
    }
    // The saved file has the "v2:" mark of encrypted values and neither of the two secrets in
    // plain text.
    EXPECT_NE(before.find("v2:"), std::string::npos);
    EXPECT_EQ(before.find("k1-baidu"), std::string::npos);
    EXPECT_EQ(before.find("s1-baidu"), std::string::npos);
    auto v = call("validate_tts_provider_cmd", {{"req", {{"provider_id", "baidu"}}}});
    EXPECT_NE(v.body.find(R"("data":{"success":true,"message":"配置校验通过，可用于语音播报","endpoint_valid":true,)"
                          R"("missing_auth_fields":[]})"),
              std::string::npos)
        << v.body;
    configure("baidu", {{"enabled", false}});
    v = call("validate_tts_provider_cmd", {{"req", {{"provider_id", "baidu"}}}});
    // Being switched off decides the message, even though the same credentials passed the check a
    // moment earlier.
    EXPECT_EQ(v.data()["message"], "当前服务商已停用，请先启用");
    EXPECT_TRUE(call("init_tts_providers_cmd").ok());
    auto after = call("get_tts_settings");
    // Index 5 is baidu. While it is switched off the list shows it as not configured, so this flag
    // says more than whether credentials were entered.
    EXPECT_EQ(after.data()["providers"][5]["configured"], false);
}

TEST(TtsCommands, SecretHeadersAreStoredEncryptedAndMasked) {
    // One header is treated as a secret and the other is not, so the list masks the first and
    // shows the second as it is.
    configure("tencent", {{"custom_headers", {{"X-Api-Key", "hk-1-secret"}, {"X-Trace", "t"}}}});
    auto list = call("get_tts_settings");
    const auto& h = list.data()["providers"][1]["custom_headers"];
    EXPECT_EQ(h["X-Api-Key"], "********");
    EXPECT_EQ(h["X-Trace"], "t");
    EXPECT_EQ(testing_rig::read_file(tts_file()).find("hk-1-secret"), std::string::npos);
    // The mask sent back keeps the stored value.
    configure("tencent", {{"custom_headers", {{"X-Api-Key", "********"}, {"X-Trace", "t2"}}}});
    // Read through the settings functions, because the command gives out nothing but the mask. If
    // the mask were stored like any other value, the eight asterisks would have replaced the real
    // key.
    auto settings = config::settings::load_tts_settings();
    auto secret = config::settings::decrypt_tts_custom_headers(settings->providers[1]);
    ASSERT_TRUE(secret.ok());
    EXPECT_EQ(secret->at("X-Api-Key"), "hk-1-secret");
}

TEST(TtsCommands, UnreadableSecretsMarkOneProviderOnly) {
    configure("baidu", {{"credentials", {{"api_key", "k"}, {"secret_key", "s"}}}});
    std::string text = testing_rig::read_file(tts_file());
    // Only baidu has been given secrets, so the first mark found belongs to one of its
    // credentials.
    std::size_t at = text.find("v2:");
    ASSERT_NE(at, std::string::npos);
    // Overwrites four characters just after the mark with four others. The file stays valid TOML
    // and the value still looks encrypted, so the failure comes only when it is decrypted.
    text.replace(at + 3, 4, "AAAA");
    testing_rig::write_file(tts_file(), text);
    auto list = call("get_tts_settings");
    // One unreadable value must not fail the whole list: the reply is still ok, baidu alone
    // carries the flag, and aliyun, for one, is not touched by it.
    ASSERT_TRUE(list.ok()) << list.body;
    const auto& baidu = list.data()["providers"][5];
    EXPECT_EQ(baidu["configured"], false);
    EXPECT_EQ(baidu["credentials_unreadable"], true);
    EXPECT_EQ(list.data()["providers"][0]["credentials_unreadable"], false);

    // Entering them again, as the tab asks, replaces what could not be read.
    configure("baidu", {{"credentials", {{"api_key", "k2"}, {"secret_key", "s2"}}}});
    auto again = call("get_tts_settings");
    ASSERT_TRUE(again.ok()) << again.body;
    EXPECT_EQ(again.data()["providers"][5]["credentials_unreadable"], false);
    EXPECT_EQ(again.data()["providers"][5]["configured"], true);
    // Loaded and decrypted once more from the saved settings, which shows that the new value
    // itself was stored and not just the flag cleared.
    auto settings = config::settings::load_tts_settings();
    auto creds = config::settings::decrypt_tts_credentials(settings->providers[5].encrypted_credentials);
    ASSERT_TRUE(creds.ok());
    EXPECT_EQ(creds->at("api_key"), "k2");
}

}  // namespace
