// The client factory: proxy rules per scope, time-outs, and requests through the loopback proxy,
// directly, or through the environment's proxy variables.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "fakes/compressed.hpp"
#include "fakes/http_proxy_fake.hpp"
#include "fakes/http_server.hpp"
#include "network/curl_global.hpp"
#include "network/http_client.hpp"
#include "network/http_stream.hpp"

using config::types::NetworkProxyConfig;
using network::ProxyScope;

namespace {

NetworkProxyConfig enabled_proxy(std::string url, std::string no_proxy = "") {
    NetworkProxyConfig c;
    c.enabled = true;
    c.proxy_url = std::move(url);
    c.no_proxy = std::move(no_proxy);
    return c;
}

struct Fixture {
    fakes::HttpServer server;
    fakes::HttpProxyFake proxy;
    Fixture() { server.route("*", "/*", fakes::Response::json(R"({"ok":1})")); }
    std::string url(const std::string& path = "/v1/models") const { return server.base_url() + path; }
};

util::Result<network::HttpResponse> get(const network::HttpClient& client, const std::string& url) {
    network::HttpRequest req;
    req.url = url;
    return network::perform(client, req);
}

network::HttpClient client_for(ProxyScope scope, const NetworkProxyConfig& config) {
    auto built = network::build_http_client(scope, config);
    EXPECT_TRUE(built.ok()) << built.error();
    return built.ok() ? built.value() : network::HttpClient{};
}

}  // namespace

TEST(ProxyRules, ConfigurationToClientOrError) {
    struct Case {
        const char* name;
        NetworkProxyConfig config;
        ProxyScope scope;
        const char* error;      // nullptr: the client builds
        const char* proxy_url;  // expected proxy when it builds; nullptr: none
    };
    NetworkProxyConfig relay_on = enabled_proxy("");
    relay_on.use_for_remote_relay = true;
    NetworkProxyConfig disabled_garbage;
    disabled_garbage.proxy_url = "socks5://h:1";
    const Case cases[] = {
        {"blank, Tts switched off", enabled_proxy("   "), ProxyScope::Tts, nullptr, nullptr},
        {"blank, LlmChat", enabled_proxy("   "), ProxyScope::LlmChat, "已启用代理网络，但代理地址为空",
         nullptr},
        {"ideographic blanks only", enabled_proxy("\u3000\t"), ProxyScope::ProviderTest,
         "已启用代理网络，但代理地址为空", nullptr},
        {"socks", enabled_proxy("socks5://h:1"), ProxyScope::LlmChat,
         "代理地址必须以 http:// 或 https:// 开头", nullptr},
        {"ipv4 without scheme", enabled_proxy("127.0.0.1:8080"), ProxyScope::LlmChat, "代理地址格式无效",
         nullptr},
        {"host name without scheme", enabled_proxy("localhost:8080"), ProxyScope::LlmChat,
         "代理地址必须以 http:// 或 https:// 开头", nullptr},
        {"capital scheme with blanks", enabled_proxy(" HTTP://127.0.0.1:3128 "), ProxyScope::LlmChat, nullptr,
         "HTTP://127.0.0.1:3128"},
        {"unicode blanks", enabled_proxy("\u3000http://127.0.0.1:1\u00a0"), ProxyScope::LlmChat, nullptr,
         "http://127.0.0.1:1"},
        {"ftp", enabled_proxy("ftp://h:21"), ProxyScope::LlmChat, "代理地址必须以 http:// 或 https:// 开头",
         nullptr},
        {"no host", enabled_proxy("http://"), ProxyScope::LlmChat, "代理地址格式无效", nullptr},
        {"port too large", enabled_proxy("http://h:65536"), ProxyScope::LlmChat, "代理地址格式无效", nullptr},
        {"space in host", enabled_proxy("http://a b:1"), ProxyScope::LlmChat, "代理地址格式无效", nullptr},
        {"bad ipv4", enabled_proxy("http://1.2.3.256:1"), ProxyScope::LlmChat, "代理地址格式无效", nullptr},
        {"https with credentials", enabled_proxy("https://u:p@proxy.local:8443"), ProxyScope::LlmChat,
         nullptr, "https://u:p@proxy.local:8443"},
        {"ipv6", enabled_proxy("http://[::1]:3128"), ProxyScope::LlmChat, nullptr, "http://[::1]:3128"},
        {"disabled ignores the url", disabled_garbage, ProxyScope::LlmChat, nullptr, nullptr},
        {"scope 7 is the relay", relay_on, static_cast<ProxyScope>(7), "已启用代理网络，但代理地址为空",
         nullptr},
        {"relay switched off", enabled_proxy(""), ProxyScope::RemoteRelay, nullptr, nullptr},
        {"asr switched off", enabled_proxy(""), ProxyScope::Asr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        auto built = network::build_http_client(c.scope, c.config);
        if (c.error) {
            ASSERT_FALSE(built.ok()) << c.name;
            EXPECT_EQ(built.error(), c.error) << c.name;
            auto applied = network::apply_proxy_to_builder(network::HttpClientBuilder{}, c.scope, c.config);
            ASSERT_FALSE(applied.ok()) << c.name;
            EXPECT_EQ(applied.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(built.ok()) << c.name << ": " << built.error();
        if (c.proxy_url) {
            ASSERT_TRUE(built->proxy.has_value()) << c.name;
            EXPECT_EQ(built->proxy->url, c.proxy_url) << c.name;
        } else {
            EXPECT_FALSE(built->proxy.has_value()) << c.name;
        }
    }
}

TEST(ProxyRules, ExclusionListIsTrimmedEntries) {
    auto proxy = network::build_proxy(enabled_proxy("http://p:1", "  a.example , ,10.0.0.0/8 ,\t.corp,"));
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    EXPECT_EQ(proxy->no_proxy, "a.example,10.0.0.0/8,.corp");
    EXPECT_EQ(network::build_proxy(enabled_proxy("http://p:1", "   "))->no_proxy, "");
}

TEST(ProxyRules, TotalTimeOutForEveryScopeButLlmChat) {
    for (int s = 0; s <= 4; ++s) {
        auto scope = static_cast<ProxyScope>(s);
        auto client = network::build_http_client(scope, NetworkProxyConfig{});
        ASSERT_TRUE(client.ok());
        EXPECT_EQ(client->connect_timeout, std::chrono::seconds(30)) << s;
        if (scope == ProxyScope::LlmChat) {
            EXPECT_FALSE(client->total_timeout.has_value());
        } else {
            ASSERT_TRUE(client->total_timeout.has_value()) << s;
            EXPECT_EQ(*client->total_timeout, std::chrono::seconds(120)) << s;
        }
    }
}

TEST(ProxyRoutes, ConfiguredProxyCarriesLlmChatButNotExcludedHosts) {
    Fixture f;
    // Through the proxy, with the capital scheme and blanks the form may leave.
    auto through = get(client_for(ProxyScope::LlmChat,
                                  enabled_proxy(" HTTP://127.0.0.1:" + std::to_string(f.proxy.port()) + " ")),
                       f.url("/v1/models?alt=sse"));
    ASSERT_TRUE(through.ok()) << through.error();
    EXPECT_EQ(through->status, 200);
    EXPECT_EQ(through->body, R"({"ok":1})");
    auto seen = f.proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].forwarded);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, f.url("/v1/models?alt=sse"));
    ASSERT_EQ(f.server.request_count(), 1u);
    EXPECT_EQ(f.server.requests()[0].target, "/v1/models?alt=sse");
    EXPECT_EQ(f.server.requests()[0].header("User-Agent"), "vexalo-work/0.1");

    // A host of the exclusion list goes direct, and the environment's exclusions do not count.
    setenv("NO_PROXY", "127.0.0.1", 1);
    auto excluded_by_env = get(client_for(ProxyScope::LlmChat, enabled_proxy(f.proxy.url())), f.url());
    ASSERT_TRUE(excluded_by_env.ok()) << excluded_by_env.error();
    EXPECT_EQ(f.proxy.forwarded_count(), 2u);
    unsetenv("NO_PROXY");

    auto direct =
        get(client_for(ProxyScope::LlmChat, enabled_proxy(f.proxy.url(), "example.com, 127.0.0.1")), f.url());
    ASSERT_TRUE(direct.ok()) << direct.error();
    EXPECT_EQ(direct->status, 200);
    EXPECT_EQ(f.proxy.forwarded_count(), 2u);
    EXPECT_EQ(f.server.request_count(), 3u);

    // A scope whose switch is off ignores the configured proxy.
    auto tts = get(client_for(ProxyScope::Tts, enabled_proxy(f.proxy.url())), f.url());
    ASSERT_TRUE(tts.ok()) << tts.error();
    EXPECT_EQ(f.proxy.forwarded_count(), 2u);
}

TEST(ProxyRoutes, EnvironmentProxyWhenTheConfiguredOneIsNotApplied) {
    struct Case {
        std::vector<std::pair<const char*, std::string>> env;  // "{proxy}" stands for the fake's URL
        bool via_proxy;
    };
    const Case cases[] = {
        {{{"HTTP_PROXY", "{proxy}"}}, true},  // libcurl alone would ignore this one
        {{{"http_proxy", "{proxy}"}}, true},
        {{{"ALL_PROXY", "{proxy}"}}, true},
        {{{"all_proxy", "{proxy}"}}, true},
        {{{"HTTPS_PROXY", "{proxy}"}}, false},  // only for https:// targets
        {{{"HTTP_PROXY", "{proxy}"}, {"NO_PROXY", "127.0.0.1"}}, false},
        {{{"HTTP_PROXY", "{proxy}"}, {"no_proxy", "localhost,127.0.0.1"}}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        Fixture f;
        std::string label;
        for (const auto& [name, value] : c.env) {
            std::string v = value == "{proxy}" ? f.proxy.url() : value;
            setenv(name, v.c_str(), 1);
            label += std::string(name) + "=" + v + " ";
        }
        // Disabled configuration with a broken URL: never examined.
        NetworkProxyConfig disabled;
        disabled.proxy_url = "127.0.0.1:8080";
        auto r = get(client_for(ProxyScope::ProviderTest, disabled), f.url());
        ASSERT_TRUE(r.ok()) << label << r.error();
        EXPECT_EQ(r->status, 200) << label;
        EXPECT_EQ(f.proxy.forwarded_count(), c.via_proxy ? 1u : 0u) << label;
        EXPECT_EQ(f.server.request_count(), 1u) << label;
        for (const auto& [name, value] : c.env) unsetenv(name);
    }
}

TEST(ProxyRoutes, HandleOptionsFollowTheUrlSetBeforehand) {
    Fixture f;
    setenv("HTTP_PROXY", f.proxy.url().c_str(), 1);
    auto client = client_for(ProxyScope::LlmChat, NetworkProxyConfig{});
    CURL* easy = curl_easy_init();
    std::string url = f.url("/ping");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    network::apply_to_curl(client, easy);
    std::string body;
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
            static_cast<std::string*>(u)->append(d, s * n);
            return s * n;
        });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
    curl_easy_cleanup(easy);
    EXPECT_EQ(body, R"({"ok":1})");
    EXPECT_EQ(f.proxy.forwarded_count(), 1u);
}

TEST(FakeProxy, TunnelsConnectAndRefusesOtherHosts) {
    Fixture f;
    CURL* easy = curl_easy_init();
    std::string url = f.url("/tunnelled");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, f.proxy.url().c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
    curl_easy_cleanup(easy);
    auto seen = f.proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "CONNECT");
    EXPECT_EQ(seen[0].target, "127.0.0.1:" + std::to_string(f.server.port()));
    ASSERT_EQ(f.server.request_count(), 1u);
    EXPECT_EQ(f.server.requests()[0].path, "/tunnelled");

    // Never dialled: the proxy answers 403 itself.
    auto refused =
        get(client_for(ProxyScope::LlmChat, enabled_proxy(f.proxy.url())), "http://example.invalid/x");
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_EQ(refused->status, 403);
    ASSERT_EQ(f.proxy.requests().size(), 2u);
    EXPECT_FALSE(f.proxy.requests()[1].forwarded);
    EXPECT_EQ(f.proxy.requests()[1].host, "example.invalid");
}

TEST(Perform, RequestAndResponseAsSent) {
    fakes::HttpServer server;
    server.route("POST", "/v1/chat", [](const fakes::RecordedRequest&) {
        fakes::Response r = fakes::Response::json(R"({"error":"bad key"})", 401);
        r.headers.emplace_back("X-Request-Id", "r-1");
        return r;
    });
    network::HttpRequest req;
    req.method = "POST";
    req.url = server.base_url() + "/v1/chat";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};
    req.body = std::string(4096, 'x');
    auto r = network::perform(client_for(ProxyScope::ProviderTest, NetworkProxyConfig{}), req);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->reason, "Unauthorized");
    EXPECT_EQ(r->body, R"({"error":"bad key"})");
    bool saw_id = false;
    for (const auto& [k, v] : r->headers) saw_id = saw_id || (k == "X-Request-Id" && v == "r-1");
    EXPECT_TRUE(saw_id);
    ASSERT_EQ(server.request_count(), 1u);
    const auto got = server.requests()[0];
    EXPECT_EQ(got.header("Authorization"), "Bearer k");
    EXPECT_EQ(got.header("Expect"), "");
    EXPECT_EQ(got.body.size(), 4096u);

    req.method = "DELETE";
    req.body.clear();
    req.url = server.base_url() + "/v1/chat/1";
    auto d = network::perform(client_for(ProxyScope::ProviderTest, NetworkProxyConfig{}), req);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->status, 404);
    EXPECT_EQ(server.requests()[1].method, "DELETE");
}

TEST(Perform, TransportFailureTextCarriesNoQuerySecret) {
    const std::string secret = "sk-live-0123456789abcdef";
    for (const std::string& url :
         {"http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/v1/models?key=" + secret,
          "http://bad host/?key=" + secret}) {
        network::HttpRequest req;
        req.url = url;
        auto r = network::perform(client_for(ProxyScope::LlmChat, NetworkProxyConfig{}), req);
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_FALSE(r.error().empty());
        EXPECT_EQ(r.error().find(secret), std::string::npos) << r.error();
    }
}

namespace {

// The two ways a request is performed here (the relays' and speech vendors' calls, and streamed
// ones), each answered by the fake with one body.
struct Performed {
    util::Result<std::string> body = util::err("");
};
Performed perform_both_ways(const std::string& url, bool streamed) {
    network::HttpRequest req;
    req.url = url;
    auto client = client_for(ProxyScope::RemoteRelay, NetworkProxyConfig{});
    if (!streamed) {
        auto r = network::perform(client, req);
        if (!r) return {util::err(r.error())};
        return {r->body};
    }
    std::string body;
    network::StreamHandlers handlers;
    handlers.on_body = [&](std::string_view piece) { body.append(piece); };
    auto head = network::perform_streamed(client, req, handlers);
    if (!head) return {util::err(head.error())};
    return {body};
}

}  // namespace

// A server may compress unasked: every request asks for the codings libcurl decodes and reads the
// body decoded.
TEST(Perform, CompressedAnswersAreDecoded) {
    fakes::HttpServer server;
    const std::string body = R"({"text":"压缩的回答","pad":")" + std::string(3000, 'p') + "\"}";
    for (const char* coding : {"gzip", "deflate", "br"}) {
        server.route("GET", std::string("/") + coding, [body, coding](const fakes::RecordedRequest&) {
            fakes::Response r = fakes::Response::json(fakes::compressed(body, coding));
            r.headers.emplace_back("Content-Encoding", coding);
            return r;
        });
        for (bool streamed : {false, true}) {
            SCOPED_TRACE(std::string(coding) + (streamed ? " streamed" : ""));
            auto got = perform_both_ways(server.base_url() + "/" + coding, streamed);
            ASSERT_TRUE(got.body.ok()) << got.body.error();
            EXPECT_EQ(*got.body, body);
            EXPECT_NE(server.requests().back().header("Accept-Encoding").find(coding), std::string::npos);
        }
    }
}

// A header line larger than libcurl takes is said as such, not as "Out of memory".
TEST(Perform, OversizedAnswerHeaderIsNamed) {
    fakes::HttpServer server;
    server.route("GET", "/big", [](const fakes::RecordedRequest&) {
        fakes::Response r = fakes::Response::json("{}");
        r.headers.emplace_back("X-Padding", std::string(150 * 1024, 'h'));
        return r;
    });
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "whole");
        auto got = perform_both_ways(server.base_url() + "/big", streamed);
        ASSERT_FALSE(got.body.ok());
        EXPECT_EQ(got.body.error(), network::kHeaderTooLargeText);
    }
}

// A refused certificate or a failed handshake is said in Chinese first, with libcurl's words after.
TEST(Perform, TlsFailuresAreNamedInChinese) {
    struct Case {
        int code;
        const char* curl;
        const char* cause;  // nullptr: the text stays libcurl's
    } cases[] = {
        {CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: self-signed certificate", "服务器证书不受信任"},
        {CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: unable to get local issuer certificate",
         "服务器证书不受信任"},
        {CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: certificate has expired", "服务器证书已过期"},
        {CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: certificate is not yet valid", "服务器证书尚未生效"},
        {CURLE_PEER_FAILED_VERIFICATION,
         "SSL: no alternative certificate subject name matches target host name 'h.example'", "服务器证书不属于该主机"},
        {CURLE_SSL_CONNECT_ERROR, "OpenSSL SSL_connect: Connection reset by peer", "与服务器建立 TLS 加密连接失败"},
        {CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 9: Connection refused", nullptr},
    };
    for (const Case& c : cases) {
        std::string text = network::transfer_failure_text(c.code, c.curl, true);
        if (c.cause == nullptr) {
            EXPECT_EQ(text, c.curl);
        } else {
            EXPECT_EQ(text, std::string(c.cause) + ": " + c.curl);
        }
    }
}

// Which requests have the proxy's silence bounded, and how the proxy is named (never its login).
TEST(ProxySilence, BoundOnlyForAPlainHttpTargetThroughAnHttpProxy) {
    struct Case {
        const char* name;
        std::optional<std::string> proxy;  // configured; none: the environment's
        std::vector<std::pair<const char*, const char*>> env;
        const char* url;
        std::optional<std::string> named;
    };
    const Case cases[] = {
        {"configured", "http://u:secret@127.0.0.1:3128", {}, "http://api.test/v1", "127.0.0.1:3128"},
        {"https proxy, default port", "https://proxy.test", {}, "http://api.test/v1", "proxy.test:443"},
        {"ipv6 proxy", "http://[::1]:8080", {}, "http://api.test/v1", "[::1]:8080"},
        {"https target is tunnelled", "http://127.0.0.1:3128", {}, "https://api.test/v1", std::nullopt},
        {"environment, no scheme", std::nullopt, {{"http_proxy", "127.0.0.1:3128"}}, "http://api.test/", "127.0.0.1:3128"},
        {"environment socks", std::nullopt, {{"ALL_PROXY", "socks5h://127.0.0.1:1080"}}, "http://api.test/", std::nullopt},
        {"no proxy at all", std::nullopt, {}, "http://api.test/", std::nullopt},
        {"excluded host", std::nullopt, {{"HTTP_PROXY", "http://127.0.0.1:1"}, {"NO_PROXY", "API.test"}}, "http://api.test/", std::nullopt},
        {"excluded domain", std::nullopt, {{"HTTP_PROXY", "http://127.0.0.1:1"}, {"no_proxy", ".test"}}, "http://a.api.test./", std::nullopt},
        {"everything excluded", std::nullopt, {{"HTTP_PROXY", "http://127.0.0.1:1"}, {"no_proxy", "*"}}, "http://api.test/", std::nullopt},
        {"an address range may hold it", std::nullopt, {{"HTTP_PROXY", "http://127.0.0.1:1"}, {"no_proxy", "10.0.0.0/8"}}, "http://192.168.1.2/", std::nullopt},
        {"a suffix that is no domain", std::nullopt, {{"HTTP_PROXY", "http://127.0.0.1:1"}, {"no_proxy", "i.test"}}, "http://api.test/", "127.0.0.1:1"},
    };
    for (const Case& c : cases) {
        for (const auto& [name, value] : c.env) setenv(name, value, 1);
        network::HttpClient client;
        if (c.proxy) client.proxy = network::Proxy{*c.proxy, ""};
        EXPECT_EQ(network::silence_bounded_proxy(client, c.url), c.named) << c.name;
        for (const auto& [name, value] : c.env) unsetenv(name);
    }
    EXPECT_EQ(network::proxy_silence_text("127.0.0.1:3128", std::chrono::milliseconds(30000)),
              "代理 127.0.0.1:3128 在 30 秒内没有应答，请检查代理是否可用");
}

// A proxy that accepts and never answers ends a plain-http request at the connect time-out, for
// a request read whole and for a stream (which has no whole-time limit); an answer that comes,
// however slowly after its first byte, and a direct request are never cut by it.
TEST(ProxySilence, SilentProxyEndsAtTheConnectTimeOutAndNothingElseDoes) {
    fakes::HttpServer server;
    fakes::HttpProxyFake proxy;
    proxy.set_silent(true);
    network::HttpClient client;
    client.connect_timeout = std::chrono::milliseconds(1000);
    client.proxy = network::Proxy{"http://user:pw@127.0.0.1:" + std::to_string(proxy.port()), ""};
    const std::string expected =
        "代理 127.0.0.1:" + std::to_string(proxy.port()) + " 在 1 秒内没有应答，请检查代理是否可用";

    auto timed = [](auto&& run) {
        auto start = std::chrono::steady_clock::now();
        auto r = run();
        return std::pair{std::move(r), std::chrono::steady_clock::now() - start};
    };
    network::HttpRequest post;
    post.method = "POST";
    post.url = server.base_url() + "/v1/chat/completions";
    post.body = std::string(256 << 10, 'x');  // sent whole before the silence counts
    auto [whole, whole_took] = timed([&] { return network::perform(client, post); });
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(whole.error(), expected);
    EXPECT_GE(whole_took, std::chrono::milliseconds(900));
    EXPECT_LT(whole_took, std::chrono::seconds(5));

    network::StreamHandlers handlers{[](const network::StreamHead&) { return true; }, [](std::string_view) {}};
    auto [stream, stream_took] = timed([&] { return network::perform_streamed(client, post, handlers); });
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error(), expected);
    EXPECT_LT(stream_took, std::chrono::seconds(5));
    EXPECT_EQ(proxy.requests().size(), 2u);
    EXPECT_EQ(server.request_count(), 0u);

    // Forwarding again: a head at once, then a body with pauses longer than the limit.
    proxy.set_silent(false);
    server.route("*", "/slow", [](const fakes::RecordedRequest&) {
        return fakes::Response::sse({{"data: 1\n\n", std::chrono::milliseconds(0)},
                                     {"data: 2\n\n", std::chrono::milliseconds(1500)}});
    });
    std::string body;
    network::HttpRequest slow;
    slow.url = server.base_url() + "/slow";
    auto answered = network::perform_streamed(
        client, slow, {[](const network::StreamHead&) { return true; }, [&](std::string_view p) { body += p; }});
    ASSERT_TRUE(answered.ok()) << answered.error();
    EXPECT_EQ(body, "data: 1\n\ndata: 2\n\n");

    // Direct (excluded, and with no proxy at all): a server slower than the limit is waited for.
    server.route("*", "/late", [](const fakes::RecordedRequest&) {
        auto r = fakes::Response::json(R"({"late":1})");
        r.delay_before_headers = std::chrono::milliseconds(1500);
        return r;
    });
    proxy.set_silent(true);
    client.proxy->no_proxy = "127.0.0.1";
    auto excluded = get(client, server.base_url() + "/late");
    ASSERT_TRUE(excluded.ok()) << excluded.error();
    EXPECT_EQ(excluded->body, R"({"late":1})");
    client.proxy.reset();
    auto direct = get(client, server.base_url() + "/late");
    ASSERT_TRUE(direct.ok()) << direct.error();
    EXPECT_EQ(proxy.requests().size(), 3u);
}
