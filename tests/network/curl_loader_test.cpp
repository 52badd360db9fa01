// libcurl reached through the program's own definitions of its entry points (the library is opened
// on first use): every kind of option argument arrives intact, information items come back through
// their pointers, and libcurl's texts are passed through.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "fakes/http_server.hpp"

namespace {

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

struct EasyHandle {
    CURL* handle = curl_easy_init();
    ~EasyHandle() { curl_easy_cleanup(handle); }
};

// A GET of `url` collecting the body into `body`, never through an environment proxy.
void prepare_get(CURL* handle, const std::string& url, std::string& body) {
    ASSERT_EQ(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(handle, CURLOPT_PROXY, ""), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect_body), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body), CURLE_OK);
}

}  // namespace

TEST(CurlLoader, OptionsOfEveryArgumentKindReachLibcurlIntact) {
    fakes::HttpServer server;
    const std::string served(1000, 'x');
    server.route("GET", "/body", fakes::Response::text(served));
    EasyHandle easy;
    ASSERT_NE(easy.handle, nullptr);
    std::string body;
    prepare_get(easy.handle, server.base_url() + "/body", body);
    curl_slist* headers = curl_slist_append(nullptr, "X-Probe: list item");
    ASSERT_NE(headers, nullptr);
    ASSERT_EQ(curl_easy_setopt(easy.handle, CURLOPT_HTTPHEADER, headers), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(easy.handle, CURLOPT_USERAGENT, "loader-probe/1"), CURLE_OK);
    ASSERT_EQ(
        curl_easy_setopt(easy.handle, CURLOPT_TIMECONDITION, static_cast<long>(CURL_TIMECOND_IFMODSINCE)),
        CURLE_OK);

    // The condition's time as a long, then as a curl_off_t beyond 32 bits: the date libcurl writes
    // shows each value arrived whole.
    struct Round {
        bool large;
        const char* expected_date;
    };
    const Round rounds[] = {{false, "Sun, 06 Nov 1994 08:49:37 GMT"},
                            {true, "Wed, 01 Jan 2200 00:00:00 GMT"}};
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.expected_date);
        body.clear();
        if (round.large) {
            ASSERT_EQ(curl_easy_setopt(easy.handle, CURLOPT_TIMEVALUE_LARGE, curl_off_t{7258118400}),
                      CURLE_OK);
        } else {
            ASSERT_EQ(curl_easy_setopt(easy.handle, CURLOPT_TIMEVALUE, 784111777L), CURLE_OK);
        }
        ASSERT_EQ(curl_easy_perform(easy.handle), CURLE_OK);
        EXPECT_EQ(body, served);
        long status = 0;
        curl_off_t downloaded = 0;
        ASSERT_EQ(curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
        ASSERT_EQ(curl_easy_getinfo(easy.handle, CURLINFO_SIZE_DOWNLOAD_T, &downloaded), CURLE_OK);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(downloaded, static_cast<curl_off_t>(served.size()));
    }
    curl_slist_free_all(headers);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].header("X-Probe"), "list item");
        EXPECT_EQ(requests[i].header("User-Agent"), "loader-probe/1");
        EXPECT_EQ(requests[i].header("If-Modified-Since"), rounds[i].expected_date);
    }
}

TEST(CurlLoader, SizeLimitGivenAsCurlOffTRefusesALargerBody) {
    fakes::HttpServer server;
    server.route("GET", "/body", fakes::Response::text(std::string(1000, 'x')));
    struct Case {
        curl_off_t limit;
        CURLcode expected;
        std::size_t body_size;
    };
    const Case cases[] = {{999, CURLE_FILESIZE_EXCEEDED, 0}, {1000, CURLE_OK, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        EasyHandle easy;
        ASSERT_NE(easy.handle, nullptr);
        std::string body;
        prepare_get(easy.handle, server.base_url() + "/body", body);
        ASSERT_EQ(curl_easy_setopt(easy.handle, CURLOPT_MAXFILESIZE_LARGE, c.limit), CURLE_OK);
        const CURLcode code = curl_easy_perform(easy.handle);
        EXPECT_EQ(code, c.expected) << curl_easy_strerror(code);
        EXPECT_EQ(body.size(), c.body_size);
    }
    // libcurl's own text for the code, not the loader's.
    EXPECT_STREQ(curl_easy_strerror(CURLE_FILESIZE_EXCEEDED), "Maximum file size exceeded");
}
