// With the tests' switch set (as the test main sets it for every test), no request asks the
// system's resolver: numeric addresses, localhost and the names the test resolver lists are
// reached, and any other name fails as an unknown name does, with libcurl's own words.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/http_proxy_fake.hpp"
#include "fakes/http_server.hpp"
#include "network/http_client.hpp"
#include "network/local_address.hpp"

namespace test_lookups {

util::Result<network::HttpResponse> get(const network::HttpClient& client, const std::string& url) {
    network::HttpRequest req;
    req.url = url;
    return network::perform(client, req);
}

network::HttpClient proxied(const std::string& url) {
    config::types::NetworkProxyConfig c;
    c.enabled = true;
    c.proxy_url = url;
    auto built = network::build_http_client(network::ProxyScope::LlmChat, c);
    EXPECT_TRUE(built.ok()) << built.error();
    return built.ok() ? built.value() : network::HttpClient{};
}

struct TestLookups : ::testing::Test {
    fakes::HttpServer server;
    fakes::HttpProxyFake proxy;
    std::string port = std::to_string(server.port());
    void SetUp() override {
        ASSERT_NE(std::getenv(network::kTestNoLookupVariable), nullptr);
        server.route("*", "/*", fakes::Response::text("here"));
        setenv(network::kTestResolveVariable, ("Listed.invalid:" + port + ":127.0.0.1").c_str(), 1);
    }
    void TearDown() override { unsetenv(network::kTestResolveVariable); }
};

TEST_F(TestLookups, OnlyNumericLocalAndListedNamesResolve) {
    struct Case {
        std::string url;
        const char* error;  // nullptr: the server answers
    } cases[] = {
        {"http://127.0.0.1:" + port + "/a", nullptr},
        {"http://localhost:" + port + "/a", nullptr},
        {"http://open.nosuch.invalid:" + port + "/a", "Could not resolve host: open.nosuch.invalid"},
        // The test resolver's names are web_fetch's; this client does not take them.
        {"http://listed.invalid:" + port + "/a", "Could not resolve host: listed.invalid"},
        {"http://intranet.:" + port + "/a", "Could not resolve host: intranet"},
    };
    const network::HttpClient direct = network::build_http_client(network::ProxyScope::LlmChat, {}).value();
    std::size_t answered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = get(direct, c.url);
        if (c.error == nullptr) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->body, "here");
            ++answered;
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        }
        EXPECT_EQ(server.request_count(), answered);
    }
    // The same judgement where the program resolves a name itself.
    EXPECT_FALSE(network::destination_is_local("https://open.nosuch.invalid/").value());
    EXPECT_TRUE(network::destination_is_local("https://open.nosuch.invalid/", true).value());
    EXPECT_TRUE(network::destination_is_local("http://listed.invalid:" + port + "/").value());
    EXPECT_FALSE(network::may_look_up("open.nosuch.invalid"));
    EXPECT_TRUE(network::may_look_up("[::1]"));
}

// Through a proxy the proxy's name is the one looked up here; an HTTP proxy resolves the target.
TEST_F(TestLookups, AProxyIsJudgedByItsOwnName) {
    auto through = get(proxied(proxy.url()), "http://open.nosuch.invalid/x");
    ASSERT_TRUE(through.ok()) << through.error();
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].host, "open.nosuch.invalid");

    auto named = get(proxied("http://proxy.nosuch.invalid:" + std::to_string(proxy.port())), server.base_url() + "/a");
    ASSERT_FALSE(named.ok());
    EXPECT_NE(named.error().find("Couldn't resolve proxy 'proxy.nosuch.invalid'"), std::string::npos) << named.error();
    EXPECT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace test_lookups
