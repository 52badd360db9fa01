// Model requests keep the provider's connection for the next request: against a provider that
// keeps connections open, what is reused, what is replaced, and that a kept connection never
// carries a request whose proxy setting differs.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/http_proxy_fake.hpp"
#include "fakes/http_wire.hpp"
#include "fakes/loopback_listener.hpp"
#include "fakes/provider_fake.hpp"
#include "llm/llm.hpp"
#include "support/test_env.hpp"

namespace {

using config::types::ApiProtocol;
namespace oa = fakes::openai_sse;

// An OpenAI-style provider that answers each request with "答<n>" (n counts requests from 1) and a
// Content-Length, keeping the connection open; with `answers_per_connection` it closes a
// connection after that many answers without announcing it, as a server ending an idle connection.
class KeepAliveProvider {
  public:
    explicit KeepAliveProvider(int answers_per_connection = 0) : limit_(answers_per_connection) {
        listener_ = fakes::loopback::listen_on_loopback();
        acceptor_ = std::thread([this] {
            fakes::loopback::accept_until_stopped(listener_.fd, mutex_, stopping_, [this](int fd) {
                ++connections_;
                open_fds_.push_back(fd);
                workers_.emplace_back([this, fd] { serve(fd); });
            });
        });
    }
    ~KeepAliveProvider() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        }
        acceptor_.join();
        for (auto& t : workers_) t.join();
        for (int fd : open_fds_) ::close(fd);
        ::close(listener_.fd);
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(listener_.port); }
    int connections() const { return connections_.load(); }
    int requests() const { return requests_.load(); }

  private:
    void serve(int fd) {
        for (int served = 0; limit_ == 0 || served < limit_; ++served) {
            std::string head, rest;
            if (!fakes::wire::read_head(fd, head, rest)) break;
            fakes::wire::RequestHead parsed;
            if (!fakes::wire::parse_head(head, parsed)) break;
            std::size_t length = std::strtoul(
                fakes::wire::header_value(parsed.headers, "content-length").c_str(), nullptr, 10);
            char buf[4096];
            while (rest.size() < length) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                rest.append(buf, static_cast<std::size_t>(n));
            }
            const std::string body = oa::text("答" + std::to_string(++requests_)) + oa::kDone;
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
            if (!fakes::wire::write_all(fd, answer)) break;
        }
        ::shutdown(fd, SHUT_RDWR);
    }

    int limit_;
    fakes::loopback::Listener listener_;
    std::thread acceptor_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::atomic<int> connections_{0};
    std::atomic<int> requests_{0};
};

util::Result<llm::StreamResult> ask(const std::string& base) {
    llm::ResolvedEndpoint endpoint{base, "k1", "m1", {}, ApiProtocol::OpenAI, 0};
    return llm::call_llm_stream(
        endpoint, {llm::ChatMessage::user("hi")}, [](const std::string&) {}, llm::CancelReceiver(),
        std::nullopt, llm::StreamOptions{});
}

TEST(KeptConnections, ConsecutiveRequestsToOneProviderShareItsConnection) {
    KeepAliveProvider provider;
    for (const char* expected : {"答1", "答2", "答3"}) {
        auto r = ask(provider.base_url());
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->content, expected);
    }
    EXPECT_EQ(provider.requests(), 3);
    EXPECT_EQ(provider.connections(), 1);
}

TEST(KeptConnections, RequestsAtOnceEachHaveAConnectionAndKeepThem) {
    KeepAliveProvider provider;
    auto two_at_once = [&] {
        std::vector<std::thread> calls;
        std::atomic<int> ok{0};
        for (int i = 0; i < 2; ++i) calls.emplace_back([&] { ok += ask(provider.base_url()).ok() ? 1 : 0; });
        for (auto& t : calls) t.join();
        return ok.load();
    };
    EXPECT_EQ(two_at_once(), 2);
    EXPECT_LE(provider.connections(), 2);
    // The two calls of a round may happen not to overlap, so the first round can leave one kept
    // connection and the second open its pair; never more than the two that ran at once.
    EXPECT_EQ(two_at_once(), 2);
    EXPECT_EQ(two_at_once(), 2);
    EXPECT_LE(provider.connections(), 2);
}

// The provider ends each connection after one answer: the next request finds the kept connection
// gone and is sent on a new one, with nothing lost or repeated.
TEST(KeptConnections, ConnectionTheProviderClosedIsReplaced) {
    KeepAliveProvider provider(1);
    auto first = ask(provider.base_url());
    ASSERT_TRUE(first.ok()) << first.error();
    auto second = ask(provider.base_url());
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(first->content, "答1");
    EXPECT_EQ(second->content, "答2");
    EXPECT_EQ(provider.requests(), 2);
    EXPECT_EQ(provider.connections(), 2);
}

// A direct connection kept from the first request does not carry the second once the model-chat
// proxy is switched on; switched off again, the request goes direct.
TEST(KeptConnections, KeptConnectionNeverCarriesARequestWithAnotherProxy) {
    KeepAliveProvider provider;
    fakes::HttpProxyFake proxy;
    auto configured = [&](bool enabled) {
        testing_rig::write_file(testing_rig::vexalo_root() / "config.toml",
                                std::string("[general.network_proxy]\nenabled = ") +
                                    (enabled ? "true" : "false") + "\nproxy_url = \"" + proxy.url() +
                                    "\"\nuse_for_llm_chat = true\n");
        return llm::call_llm_stream(llm::ResolvedEndpoint{provider.base_url(), "k1", "m1", {}, ApiProtocol::OpenAI},
                                    {llm::ChatMessage::user("hi")}, [](const std::string&) {},
                                    llm::CancelReceiver());
    };
    auto direct = configured(false);
    ASSERT_TRUE(direct.ok()) << direct.error();
    auto proxied = configured(true);
    ASSERT_TRUE(proxied.ok()) << proxied.error();
    EXPECT_EQ(proxied->content, "答2");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_TRUE(proxy.requests()[0].forwarded);
    auto direct_again = configured(false);
    ASSERT_TRUE(direct_again.ok()) << direct_again.error();
    EXPECT_EQ(direct_again->content, "答3");
    EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
