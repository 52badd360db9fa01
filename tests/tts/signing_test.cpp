// The signers against the vendors' published worked examples, and the small request helpers.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "network/http_client.hpp"
#include "support/test_env.hpp"
#include "tts/tts.hpp"
#include "util/base64.hpp"
#include "util/url.hpp"

namespace {

// The clock is a fixed argument, so the whole signature is reproducible. 1551113065 is 16:44:25
// UTC on 2019-02-25, already the 26th in China, so the date inside the credential also proves that
// the signer takes the day in UTC.
TEST(TtsSigning, TencentTc3PublishedExample) {
    const std::string body =
        R"({"Limit": 1, "Filters": [{"Values": ["\u672a\u547d\u540d"], "Name": "instance-name"}]})";
    auto s =
        tts::tc3_sign("AKIDz8krbsJ5yKBZQpn74WFkmLPx3EXAMPLE", "Gu4r6hREGApq02yv19foEAPJ2RIWQRRG", "cvm",
                      "cvm.tencentcloudapi.com", "", "application/json; charset=utf-8", body, 1551113065);
    ASSERT_TRUE(s.ok()) << s.error();
    // Checked in the order the signature is built: body, canonical request, signature, header. The
    // first mismatch shows which stage went wrong.
    EXPECT_EQ(s->body_hash, "35e9c5b0e3ae67532d3c9f17ead6c90222632e5b1ff7f6e89887f1398934f064");
    EXPECT_EQ(s->canonical_request_hash, "5ffe6a04c0664d6b969fab9a13bdab201d63ee709638e2749d62a09ca18d7031");
    EXPECT_EQ(s->signature, "72e494ea809ad7a8c8f7a4507b9bddcbaa8e581f516e8da2f66e2c5a96525168");
    EXPECT_EQ(s->authorization,
              "TC3-HMAC-SHA256 Credential=AKIDz8krbsJ5yKBZQpn74WFkmLPx3EXAMPLE/2019-02-25/cvm/tc3_request, "
              "SignedHeaders=content-type;host, Signature="
              "72e494ea809ad7a8c8f7a4507b9bddcbaa8e581f516e8da2f66e2c5a96525168");
}

TEST(TtsSigning, AliyunPopPublishedExample) {
    // Nonce and timestamp are passed in rather than generated, which is what lets a signed query
    // be compared with a constant.
    auto s = tts::aliyun_pop_sign("my_access_key_id", "my_access_key_secret",
                                  "b924c8c3-6d03-4c5d-ad36-d984d3116788", "2019-04-18T08:32:31Z");
    // The names stand in sorted order and the colons of the timestamp are already escaped as %3A;
    // this exact text goes into the signature, so order and escaping both matter.
    EXPECT_EQ(
        s.canonical_query,
        "AccessKeyId=my_access_key_id&Action=CreateToken&Format=JSON&RegionId=cn-shanghai&SignatureMethod="
        "HMAC-SHA1&SignatureNonce=b924c8c3-6d03-4c5d-ad36-d984d3116788&SignatureVersion=1.0&Timestamp=2019-"
        "04-18T08%3A32%3A31Z&Version=2019-02-28");
    EXPECT_EQ(s.signature, "hHq4yNsPitlfDJ2L0nQPdugdEzM=");
    // The signature is appended after the canonical query, not sorted into it, and is escaped on
    // the way: the closing = becomes %3D.
    EXPECT_TRUE(s.query.ends_with("&Version=2019-02-28&Signature=hHq4yNsPitlfDJ2L0nQPdugdEzM%3D")) << s.query;
}

TEST(TtsSigning, HuaweiPublishedExample) {
    // 2019-11-15T03:36:55Z
    auto s =
        tts::huawei_sign("GET", "/v1/77b6a44cba5143ab91d13ab9a8ff44fd/vpcs/",
                         "limit=2&marker=13551d6b-755d-4757-b956-536f674975c0", "service.region.example.com",
                         "", "QTWAOYTTINDUT2QVKYUC", "MFyfvK41ba2giqM7Uio6PznpdUKGpownRZlmVmHc", 1573789015);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->date, "20191115T033655Z");
    EXPECT_EQ(s->canonical_request_hash, "b25362e603ee30f4f25e7858e8a7160fd36e803bb2dfe206278659d71a9bcd7a");
    // content-type is among the signed headers although the call passes no such value, so the
    // signer supplies it itself.
    EXPECT_EQ(s->authorization,
              "SDK-HMAC-SHA256 Access=QTWAOYTTINDUT2QVKYUC, SignedHeaders=content-type;host;x-sdk-date, "
              "Signature=7be6668032f70418fcc22abc52071e57aff61b84a1d2381bb430d6870f4f6ebe");
}

TEST(TtsSigning, XfyunPublishedExampleWhateverTheLocale) {
    // The date must come out in English even when the process runs under another locale.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // Copied into a string because a later setlocale call may overwrite the buffer that the
    // returned pointer refers to.
    std::string saved = previous != nullptr ? previous : "C";
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    auto url = tts::xfyun_auth_url("addd2272b6d8b7c8abdd79531420ca3b", "MjliUlygSiJxQPT0ZGv5NZylNMT0ZVAo",
                                   "wss://spark-api.xf-yun.com/v1.1/chat", 1683283419);
    // Restored before the first assertion: a failing ASSERT leaves the test at once, and the
    // German locale would then stay on for later tests.
    std::setlocale(LC_ALL, saved.c_str());
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(tts::http_date(1683283419), "Fri, 05 May 2023 10:43:39 GMT");
    // The plain text of the authorization value. It is Base64-encoded first and form-encoded
    // second, since Base64 can contain +, / and =, which mean something else in a query.
    const std::string origin =
        R"(api_key="addd2272b6d8b7c8abdd79531420ca3b", algorithm="hmac-sha256", headers="host date request-line", )"
        R"(signature="z5gHdu3pxVV4ADMyk467wOWDQ9q6BQzR3nfMTjc/DaQ=")";
    std::string expected = "wss://spark-api.xf-yun.com/v1.1/chat?authorization=" +
                           util::url::form_urlencode(util::base64_encode(origin)) +
                           "&date=Fri%2C+05+May+2023+10%3A43%3A39+GMT&host=spark-api.xf-yun.com";
    // Compares the full URL, so the order authorization, date, host is fixed too, as is the form
    // encoding of the date, where spaces become + and the comma %2C.
    EXPECT_EQ(*url, expected);
    // A query of its own is kept, the three pairs follow it.
    auto with_query = tts::xfyun_auth_url("k", "s", "wss://h/v2/tts?x=1", 1683283419);
    ASSERT_TRUE(with_query.ok());
    EXPECT_TRUE(with_query->starts_with("wss://h/v2/tts?x=1&authorization=")) << *with_query;
    EXPECT_EQ(tts::xfyun_auth_url("k", "s", "not a url", 0).error(), "讯飞 Endpoint 无效");
}

// Shows how request values, provider defaults and limits combine. A missing field takes the
// default, while a number outside its range is moved to the nearest bound instead of being
// refused.
TEST(TtsHelpers, ResolveParams) {
    config::types::TtsProviderConfig p;
    // The padding is deliberate: a default voice comes back exactly as stored, spaces included,
    // whereas a voice from the request is trimmed, so " v1 " gives "v1".
    p.default_voice = " dv ";
    p.default_format = "WAV";
    struct Case {
        tts::TtsSynthesizeInput in;
        std::string format, voice;
        std::uint32_t rate;
        float speed, volume;
    };
    // Arguments left off stay nullopt, which means "not given" and differs from a given zero: no
    // rate yields 24000, but a rate of 0 is raised to 8000.
    auto in = [](std::optional<std::string> voice, std::optional<std::string> format,
                 std::optional<std::uint32_t> rate = std::nullopt, std::optional<float> speed = std::nullopt,
                 std::optional<float> volume = std::nullopt) {
        tts::TtsSynthesizeInput i;
        i.text = " t ";
        i.voice = voice;
        i.format = format;
        i.sample_rate = rate;
        i.speed = speed;
        i.volume = volume;
        return i;
    };
    // A format that is given but empty or unknown becomes mp3, and only an absent one falls back
    // to the provider's WAV, in lower case. Bounds seen here: rate 96000 to 48000 and 0 to 8000,
    // speed 0 to 0.1 and 5 to 3, volume -1 to 0. A blank voice counts as absent.
    std::vector<Case> cases = {
        {in(std::nullopt, " MP3 "), "mp3", " dv ", 24000, 1.0f, 1.0f},
        {in(std::nullopt, ""), "mp3", " dv ", 24000, 1.0f, 1.0f},
        {in(std::nullopt, "flac"), "mp3", " dv ", 24000, 1.0f, 1.0f},
        {in(std::nullopt, std::nullopt), "wav", " dv ", 24000, 1.0f, 1.0f},
        {in("   ", std::nullopt, 96000u, 0.0f, -1.0f), "wav", " dv ", 48000, 0.1f, 0.0f},
        {in(" v1 ", std::nullopt, 0u, 5.0f), "wav", "v1", 8000, 3.0f, 1.0f},
    };
    for (const auto& c : cases) {
        auto r = tts::resolve_params(p, c.in);
        EXPECT_EQ(r.format, c.format);
        EXPECT_EQ(r.voice, c.voice);
        EXPECT_EQ(r.sample_rate, c.rate);
        EXPECT_FLOAT_EQ(r.speed, c.speed);
        EXPECT_FLOAT_EQ(r.volume, c.volume);
    }
}

TEST(TtsHelpers, EndpointNormalisersAndSmallHelpers) {
    struct Case {
        std::string got, want;
    };
    const std::vector<Case> cases = {
        {util::url::percent_encode("a b*~"), "a%20b%2A~"},
        {util::url::percent_encode("你"), "%E4%BD%A0"},
        {tts::normalize_http_endpoint("  wss://host/ws/v1 ", "D"), "https://host/ws/v1"},
        {tts::normalize_http_endpoint("HTTPS://host", "D"), "D"},
        {tts::normalize_http_endpoint("ftp://host", "D"), "D"},
        {tts::normalize_aliyun_http_tts_endpoint("wss://host/ws/v1"), "https://host/stream/v1/tts"},
        {tts::normalize_aliyun_http_tts_endpoint("https://host/stream/v1/"), "https://host/stream/v1/tts"},
        {tts::normalize_aliyun_http_tts_endpoint("https://host/a/b/?x=1#f"), "https://host/a/b"},
        {tts::normalize_aliyun_http_tts_endpoint("https://host"), "https://host/stream/v1/tts"},
        {tts::normalize_volcengine_http_endpoint("wss://host/api/v1/tts/ws_binary"),
         "https://host/api/v1/tts"},
        {tts::normalize_volcengine_http_endpoint("https://host/ws_binary"), "https://host/api/v1/tts"},
        {tts::normalize_tencent_http_endpoint("https://host:8443/x"), "https://host:8443/"},
        {tts::normalize_tencent_http_endpoint("https://host/abc/stream_ws/def"),
         "https://tts.tencentcloudapi.com"},
        {tts::normalize_tencent_http_endpoint("wss://TTS.CLOUD.TENCENT.COM/stream_ws"),
         "https://tts.tencentcloudapi.com"},
        {tts::normalize_huawei_base_endpoint("https://host/v1/abc", "r1"), "https://host"},
        {tts::normalize_huawei_base_endpoint("HTTPS://host", "cn-north-4"),
         "https://sis-ext.cn-north-4.myhuaweicloud.com"},
        {tts::normalize_huawei_base_endpoint("", "ap-1"), "https://sis-ext.ap-1.myhuaweicloud.com"},
        {*tts::url_origin(*util::url::parse("https://host:443/x")), "https://host"},
        {tts::audio_mime_from_format("opus"), "audio/ogg"},
        {tts::audio_mime_from_format("pcm"), "audio/L16"},
        {tts::audio_mime_from_format("flac"), "audio/mpeg"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    using nlohmann::json;
    // A blank message is passed over in favour of the next field.
    EXPECT_EQ(tts::parse_json_error(json{{"message", "  "}, {"msg", "bad"}}), "bad");
    // Inside a nested error object an empty message is still returned, as an empty string. That is
    // not the same as nullopt, which means no message was found.
    EXPECT_EQ(tts::parse_json_error(json{{"error", {{"message", ""}}}}), "");
    EXPECT_EQ(tts::parse_json_error(json{{"error", "x"}}), std::nullopt);
    EXPECT_EQ(tts::parse_json_error(json{{"code", 5}}), std::nullopt);
    EXPECT_EQ(tts::parse_json_error(json{{"error_msg", "e"}}), "e");

    // Values are trimmed, a blank value counts as missing, and field names are case-sensitive.
    EXPECT_EQ(tts::credential({{"k", "  abc  "}}, "k").value(), "abc");
    EXPECT_EQ(tts::credential({{"k", "   "}}, "k").error(), "缺少认证字段: k");
    EXPECT_EQ(tts::credential({{"K", "v"}}, "k").error(), "缺少认证字段: k");
    // Three characters without padding do not fill a Base64 group of four, so decoding fails
    // instead of returning a shortened result.
    EXPECT_EQ(tts::decode_base64_audio("AAE").error(), "音频 Base64 解码失败");
    // 0.875 and 1.125 are exact in binary, so the products are exactly -12.5 and 12.5. Rounding
    // half to even would give -12 and 12.
    EXPECT_EQ(tts::round_half_away((0.875f - 1.0f) * 100.0f), -13);
    EXPECT_EQ(tts::round_half_away((1.125f - 1.0f) * 100.0f), 13);
}

TEST(TtsHelpers, ProxyRefusedForSpeech) {
    // The proxy settings are read from this file when the client is built, so it has to be written
    // first.
    testing_rig::write_file(
        testing_rig::vexalo_root() / "config.toml",
        "[general.network_proxy]\nenabled = true\nproxy_url = \"socks5://x\"\nuse_for_tts = true\n");
    auto c = tts::build_http_client(35);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), "代理配置无效: 代理地址必须以 http:// 或 https:// 开头");
}

TEST(TtsHelpers, LongTextsSplitAtSentenceEnds) {
    std::string text;
    for (int i = 0; i < 7; ++i) text += "一二三四五六七八九。";  // 70 characters, sentences of 10
    // The limit of 25 counts characters here. Two sentences take 20 and a third would make 30, so
    // the parts hold 20, 20, 20 and 10 characters.
    auto parts = tts::split_text(text, {25, false});
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0], "一二三四五六七八九。一二三四五六七八九。");
    std::string joined;
    for (const auto& p : parts) joined += p;
    EXPECT_EQ(joined, text);
    // No sentence end: cut at the limit, never inside a character.
    auto bytes = tts::split_text(std::string(10, 'a') + "你好你好", {11, true});
    EXPECT_EQ(bytes, (std::vector<std::string>{"aaaaaaaaaa", "你好你", "好"}));
    // WAV pieces joined under one header with the sizes corrected.
    auto wav = [](std::string data) {
        std::string h = "RIFF____WAVEfmt ";
        // The explicit length 4 is needed because the literal contains zero bytes; without it the
        // string would end after the first byte.
        h += std::string("\x10\0\0\0", 4) + std::string(16, '\1') + "data";
        std::uint32_t n = data.size();
        h += std::string(reinterpret_cast<char*>(&n), 4);
        return h + data;
    };
    std::string joined_wav = tts::join_audio({wav("AB"), wav("CDE")}, "wav");
    EXPECT_EQ(joined_wav.size(), 44u + 5u);
    EXPECT_EQ(joined_wav.substr(44), "ABCDE");
    // Offset 40 is the low byte of the data length: 2 + 3 = 5, not the 2 of the first piece.
    EXPECT_EQ(static_cast<unsigned char>(joined_wav[40]), 5);
}

}  // namespace
