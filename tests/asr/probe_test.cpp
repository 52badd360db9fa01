// test_asr_provider_cmd against loopback fakes.
#include <gtest/gtest.h>

#include "asr/probe.hpp"
#include "fakes/http_server.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace {

using app::Json;
using testing_rig::call;

// Wraps the record in "req" and returns the reply's data, the provider id that the tests hand on
// as provider_id. A refused save is recorded through EXPECT and gives "", so the test runs on
// instead of stopping here.
std::string upsert(Json req) {
    auto r = call("upsert_asr_provider_cmd", {{"req", req}});
    EXPECT_TRUE(r.ok()) << r.body;
    return r.ok() ? r.data().get<std::string>() : "";
}

// The url is stored as given, so a caller may put placeholders such as {region} in it. Passing
// auth replaces the default token entirely rather than adding to it.
std::string custom_at(const std::string& url, Json auth = {{"access_token", "tk-7-secret"}},
                      Json headers = Json::object()) {
    return upsert({{"name", "probe"},
                   {"vendor", "custom"},
                   {"supported_modes", {"sentence"}},
                   {"endpoints", {{"sentence", url}}},
                   {"auth", auth},
                   {"headers", headers}});
}

// Copies each extra key over the request, so extra can add a mode or even replace provider_id.
// Only resolved is checked, because a failed probe is still a normal answer with its verdict in
// data.success.
Json test(const std::string& id, Json extra = Json::object()) {
    Json req = {{"provider_id", id}};
    for (auto it = extra.begin(); it != extra.end(); ++it) req[it.key()] = it.value();
    auto r = call("test_asr_provider_cmd", {{"req", req}});
    EXPECT_TRUE(r.resolved) << r.body;
    return r.reply;
}

TEST(AsrProbe, HttpVerdicts) {
    fakes::HttpServer fake;
    int status = 404;
    // The handler captures status by reference and reads it on each request, so one route can
    // serve every case below.
    fake.route("GET", "/asr",
               [&](const fakes::RecordedRequest&) { return fakes::Response::text("x", status); });
    std::string id = custom_at(fake.base_url() + "/asr");
    // The prefix stops just before the status number, which each case appends, as in 404 followed
    // by the elapsed time.
    const std::string prefix = "模式：sentence；endpoint：" + fake.base_url() + "/asr；状态码：";
    struct Case {
        int status;
        bool success;
        std::string message, text_end;
        Json detail;
    };
    // A 404 passes because the server did answer, a 401 passes with its own message, and a 502
    // fails. A nullptr detail expects JSON null. The text ends in "ms" unless a note follows the
    // elapsed time, as for 401.
    for (const auto& c :
         std::vector<Case>{{404, true, "ASR 连通测试通过", "ms", nullptr},
                           {401, true, "ASR 连通测试通过（服务端返回鉴权挑战）",
                            "；该厂商通常需要请求签名或动态鉴权参数，当前测试以连通性为主", nullptr},
                           {502, false, "ASR 连通测试失败", "ms", "HTTP 探测返回 502"}}) {
        status = c.status;
        Json r = test(id);
        const Json& d = r["data"];
        EXPECT_EQ(d["success"], c.success) << r.dump();
        EXPECT_EQ(d["message"], c.message);
        std::string text = d["response_text"];
        // The elapsed time differs from run to run, so only the text before and after it is
        // compared.
        EXPECT_TRUE(text.starts_with(prefix + std::to_string(c.status) + "；耗时：")) << text;
        EXPECT_TRUE(text.ends_with(c.text_end)) << text;
        EXPECT_EQ(d["error_detail"], c.detail);
    }
    EXPECT_EQ(fake.requests().back().header("authorization"), "Bearer tk-7-secret");

    // Header derivation: api_key → x-api-key; a stored Authorization wins; a bad name is counted.
    status = 404;
    // The space makes "Bad Name" an invalid HTTP field name, so the notice counts one ignored
    // header out of the two given.
    std::string id2 = custom_at(fake.base_url() + "/asr", {{"api_key", "k-7-secret"}},
                                {{"Authorization", "Token own-1"}, {"Bad Name", "v"}});
    Json r = test(id2);
    EXPECT_TRUE(
        r["data"]["response_text"].get<std::string>().ends_with("；有 1 个自定义 Header 格式无效，已忽略"))
        << r.dump();
    auto last = fake.requests().back();
    EXPECT_EQ(last.header("x-api-key"), "k-7-secret");
    EXPECT_EQ(last.header("authorization"), "Token own-1");
}

// Every endpoint here points at the one fake, so the request count of 0 near the end covers all
// the refusals together.
TEST(AsrProbe, ChecksBeforeAnyProbe) {
    fakes::HttpServer fake;
    std::string id = custom_at(fake.base_url() + "/asr");
    // A blank id or unknown mode is an error of the command itself, while the provider problems
    // further down come back as error_detail inside data.
    auto blank = call("test_asr_provider_cmd", {{"req", {{"provider_id", "  "}}}});
    EXPECT_EQ(blank.error(), "ASR 供应商 ID 不能为空");
    auto bogus = call("test_asr_provider_cmd", {{"req", {{"provider_id", id}, {"mode", "bogus"}}}});
    EXPECT_EQ(bogus.error(), "不支持的 ASR 模式: bogus");
    // "file" is a known mode, unlike "bogus", but this provider was stored with "sentence" alone.
    EXPECT_EQ(test(id, {{"mode", "file"}})["data"]["error_detail"], "当前供应商未配置 file 模式");

    // app_id is left out while the other two fields are filled in, so the message has to name
    // exactly the missing one.
    std::string tencent = upsert({{"name", "t"},
                                  {"vendor", "tencent"},
                                  {"supported_modes", {"sentence"}},
                                  {"endpoints", {{"sentence", fake.base_url()}}},
                                  {"auth", {{"secret_id", "a"}, {"secret_key", "b"}}}});
    EXPECT_EQ(test(tencent)["data"]["error_detail"], "缺少认证字段：app_id");

    // The auth fields hold no region, so the placeholder has nothing to be filled from.
    std::string region = custom_at(fake.base_url() + "/{region}");
    Json r = test(region)["data"];
    EXPECT_EQ(r["error_detail"], "endpoint 模板变量未填充：region");

    // Sending provider_id changes the stored provider instead of adding one, so id now names a
    // disabled provider.
    upsert({{"provider_id", id},
            {"name", "probe"},
            {"vendor", "custom"},
            {"enabled", false},
            {"endpoints", {{"sentence", fake.base_url()}}}});
    Json off = test(id);
    EXPECT_EQ(off["ok"], true);
    EXPECT_EQ(off["data"]["message"], "当前 ASR 供应商已停用");
    EXPECT_EQ(off["data"]["error_detail"], "请先启用该供应商，再执行测试");
    EXPECT_EQ(fake.request_count(), 0u);

    // " a " is trimmed to a, {} gives nothing, b is added, the second a is a duplicate, and the
    // last brace never closes. That leaves a and b in order of first appearance.
    EXPECT_EQ(asr::collect_endpoint_placeholders("x{ a }{}{b}{a}{"), (std::vector<std::string>{"a", "b"}));
}

TEST(AsrProbe, SecretsNeverShow) {
    fakes::HttpServer fake;
    // The wildcard answers whatever path the filled-in template produces.
    fake.route("GET", "*", fakes::Response::text("x", 404));
    std::string id = custom_at(fake.base_url() + "/{app_key}", {{"app_key", "APPKEY-77"}});
    Json r = test(id);
    // Searching the dump of the whole reply catches the secret in any field, not just in
    // response_text.
    EXPECT_EQ(r.dump().find("APPKEY-77"), std::string::npos) << r.dump();
    EXPECT_NE(r["data"]["response_text"].get<std::string>().find("********"), std::string::npos);
    // Masking applies to the shown text only; the server must still receive the real value in the
    // path.
    EXPECT_EQ(fake.requests().at(0).path, "/APPKEY-77");

    // A refused connection takes the failure path, where an error text could carry the filled-in
    // URL.
    std::string closed = custom_at("http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/{app_key}",
                                   {{"app_key", "APPKEY-77"}});
    Json c = test(closed);
    EXPECT_EQ(c["data"]["success"], false);
    EXPECT_EQ(c.dump().find("APPKEY-77"), std::string::npos) << c.dump();
}

TEST(AsrProbe, RedirectsDropCredentialsAcrossOrigins) {
    fakes::HttpServer a, b;
    b.route("GET", "*", fakes::Response::text("b", 404));
    a.route("GET", "/other", [&](const fakes::RecordedRequest&) {
        fakes::Response r = fakes::Response::text("", 302);
        // Server b shares the host but has another port, which makes it a different origin.
        r.headers = {{"Location", b.base_url() + "/landing"}};
        return r;
    });
    a.route("GET", "/same", [&](const fakes::RecordedRequest&) {
        fakes::Response r = fakes::Response::text("", 302);
        // A relative target stays on server a, so here the credentials must survive the redirect.
        r.headers = {{"Location", "/final"}};
        return r;
    });
    a.route("GET", "/final", fakes::Response::text("a", 404));
    int hops = 0;
    a.route("GET", "/loop", [&](const fakes::RecordedRequest&) {
        ++hops;
        fakes::Response r = fakes::Response::text("", 302);
        // Without a leading slash, "loop" resolves against /loop to /loop itself, so the chain
        // never ends.
        r.headers = {{"Location", "loop"}};
        return r;
    });
    Json auth = {{"access_token", "tk-7-secret"}, {"api_key", "k-7-secret"}};
    // A custom header can hold a secret under any name, so it has to be dropped across origins
    // along with the derived ones.
    Json headers = {{"X-Secret-Token", "hdr-secret"}};
    Json r = test(custom_at(a.base_url() + "/other", auth, headers));
    EXPECT_EQ(r["data"]["success"], true) << r.dump();
    auto landed = b.requests().at(0);
    EXPECT_EQ(landed.header("authorization"), "");
    EXPECT_EQ(landed.header("x-api-key"), "");
    EXPECT_EQ(landed.header("x-secret-token"), "");

    test(custom_at(a.base_url() + "/same", auth, headers));
    auto same = a.requests().back();
    EXPECT_EQ(same.path, "/final");
    EXPECT_EQ(same.header("authorization"), "Bearer tk-7-secret");
    EXPECT_EQ(same.header("x-secret-token"), "hdr-secret");

    Json loop = test(custom_at(a.base_url() + "/loop", auth));
    EXPECT_EQ(loop["data"]["error_detail"], "HTTP 探测失败: 重定向次数超过 10 次");
    // The first request plus 10 followed redirects make 11 hits; the redirect in the 11th answer
    // goes over the limit.
    EXPECT_EQ(hops, 11);
}

TEST(AsrProbe, ProxyRefusedForHttp) {
    testing_rig::write_file(
        testing_rig::vexalo_root() / "config.toml",
        "[general.network_proxy]\nenabled = true\nproxy_url = \"socks5://x\"\nuse_for_asr = true\n");
    fakes::HttpServer fake;
    Json r = test(custom_at(fake.base_url() + "/asr"));
    EXPECT_EQ(r["data"]["error_detail"], "代理配置无效: 代理地址必须以 http:// 或 https:// 开头");
    // The proxy address is refused before a request starts, so the time is exactly 0ms.
    EXPECT_TRUE(r["data"]["response_text"].get<std::string>().ends_with("耗时：0ms"));
}

}  // namespace

#include "fakes/websocket_server.hpp"

namespace {

// Realtime is the sole mode stored, so test() can reach the WebSocket endpoint without naming a
// mode.
std::string ws_provider(const std::string& url) {
    return upsert({{"name", "ws"},
                   {"vendor", "custom"},
                   {"supported_modes", {"realtime"}},
                   {"endpoints", {{"realtime", url}}},
                   {"auth", {{"access_token", "tk-7-secret"}}}});
}

TEST(AsrProbe, WebSocketVerdicts) {
    fakes::WebSocketServer ws;
    std::string id = ws_provider(ws.url("/asr"));
    Json ok = test(id)["data"];
    EXPECT_EQ(ok["message"], "ASR 连通测试通过") << ok.dump();
    EXPECT_EQ(ws.upgrades().at(0).header("authorization"), "Bearer tk-7-secret");
    ws.refuse_upgrades(401);
    EXPECT_EQ(test(id)["data"]["message"], "ASR 连通测试通过（服务端返回鉴权挑战）");
    // A 404 to the handshake is a failure, although the same status passes for a plain HTTP probe.
    ws.refuse_upgrades(404);
    Json refused = test(id)["data"];
    EXPECT_EQ(refused["error_detail"], "WebSocket 握手返回 HTTP 404");

    // With an unusable ASR proxy the HTTP probe fails at once, while a WebSocket goes direct.
    ws.refuse_upgrades(0);
    testing_rig::write_file(
        testing_rig::vexalo_root() / "config.toml",
        "[general.network_proxy]\nenabled = true\nproxy_url = \"socks5://x\"\nuse_for_asr = true\n");
    EXPECT_EQ(test(id)["data"]["success"], true);
}

// Nothing shortens the limit, so this test really waits about ten seconds. No status ever arrives,
// which the text shows as "-".
TEST(AsrProbe, SilentListenerTimesOut) {
    fakes::WebSocketServer ws;
    ws.set_silent(true);
    Json r = test(ws_provider(ws.url("/asr")))["data"];
    EXPECT_EQ(r["error_detail"], "WebSocket 连接超时（10 秒）") << r.dump();
    EXPECT_NE(r["response_text"].get<std::string>().find("状态码：-"), std::string::npos);
}

}  // namespace
