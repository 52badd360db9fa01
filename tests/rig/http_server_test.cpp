// The loopback fake server that later suites script model providers and platforms with.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>

#include "fakes/http_server.hpp"

namespace {

// The outcome of one request. code says how the transfer ended and is separate from the HTTP
// status: a 404 still gives CURLE_OK, while a timed-out transfer keeps the body bytes that arrived
// before the limit.
struct Got {
    long status = 0;
    std::string body;
    CURLcode code = CURLE_OK;
};

// libcurl may deliver a body in several pieces, so they are appended. Returning a count other than
// the bytes offered would make it abort the transfer.
size_t collect(char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
}

// Blocks until the answer is complete or timeout_ms has passed. An empty post means a GET, so a
// POST without a body cannot be sent from here.
Got fetch(const std::string& url, const std::string& post = {}, long timeout_ms = 5000) {
    Got g;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps proxy settings in the environment from diverting requests meant for the loopback
    // address.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &g.body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    struct curl_slist* hdrs = curl_slist_append(nullptr, "Authorization: Bearer k1");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    // libcurl keeps this pointer without copying the text; post outlives the transfer because it
    // belongs to the caller.
    if (!post.empty()) curl_easy_setopt(h, CURLOPT_POSTFIELDS, post.c_str());
    g.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &g.status);
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(h);
    return g;
}

TEST(FakeHttpServer, AnswersRoutesAndRecordsRequests) {
    fakes::HttpServer server;
    server.route("POST", "/v1/chat/completions", fakes::Response::json(R"({"ok":1})"));
    server.route("GET", "/files/*", [](const fakes::RecordedRequest& r) { return fakes::Response::text(r.path); });

    // The route was registered without a query, so this also checks that "?x=1" takes no part in
    // matching.
    Got a = fetch(server.base_url() + "/v1/chat/completions?x=1", R"({"model":"m1"})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"ok":1})");
    Got b = fetch(server.base_url() + "/files/a/b");
    EXPECT_EQ(b.body, "/files/a/b");
    Got c = fetch(server.base_url() + "/nothing");
    EXPECT_EQ(c.status, 404);

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
    EXPECT_EQ(reqs[0].query, "x=1");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer k1");
    EXPECT_EQ(reqs[0].body, R"({"model":"m1"})");
}

TEST(FakeHttpServer, StreamsChunksWithDelaysAndCanHoldOpen) {
    fakes::HttpServer server;
    server.route("POST", "/stream",
                 fakes::Response::sse({{"data: a\n\n", {}}, {"data: b\n\n", std::chrono::milliseconds(100)}}));
    auto t0 = std::chrono::steady_clock::now();
    Got g = fetch(server.base_url() + "/stream", "{}");
    // The second chunk waits 100 ms; comparing with 90 leaves 10 ms of tolerance.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
    EXPECT_EQ(g.body, "data: a\n\ndata: b\n\n");

    fakes::Response held = fakes::Response::sse({{"data: x\n\n", {}}});
    held.hold_open = true;
    server.route("POST", "/held", held);
    // The response stays open after its chunk, so the client's own 300 ms limit ends the transfer.
    Got h = fetch(server.base_url() + "/held", "{}", 300);
    EXPECT_EQ(h.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(h.body, "data: x\n\n");
}

TEST(FakeHttpServer, ClosedPortRefusesConnections) {
    Got g = fetch("http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/", {}, 2000);
    EXPECT_EQ(g.code, CURLE_COULDNT_CONNECT);
}

}  // namespace
