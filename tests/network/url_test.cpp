// The URL parser's answers for the proxy checks, and query redaction.
#include <gtest/gtest.h>

#include "util/url.hpp"

// Feeds a table of inputs to util::url::parse and compares success, scheme, host and port with the
// expected answers, then checks two redaction functions on fixed strings. The parser's result is
// optional, so each row settles whether it parsed before any part is read. The redaction checks
// cover a URL itself and free text that repeats values from a URL's query.
TEST(UrlParse, AnswersOfTheStandard) {
    struct Case {
        const char* input;
        bool parses;
        const char* scheme;
        const char* host;  // nullptr: no host
        // Port 80 on an http URL is expected as -1, just like no port at all, while 3128 comes
        // back as 3128.
        int port;          // -1: none (or the default)
    };
    const Case cases[] = {
        {"HTTP://127.0.0.1:3128", true, "http", "127.0.0.1", 3128},
        {"http://Proxy.Example:80/", true, "http", "proxy.example", -1},
        {"https://u:p@h:8443", true, "https", "h", 8443},
        {"http://0x7f.1:8080", true, "http", "127.0.0.1", 8080},
        {"http://[::1]:3128", true, "http", "[::1]", 3128},
        // The host as the standard's host parser gives it: IPv6 in its shortest form, a name with
        // other letters in Punycode.
        {"http://[0:0:0:0:0:0:0:1]:3128", true, "http", "[::1]", 3128},
        {"http://[::FFFF:1.2.3.4]/", true, "http", "[::ffff:102:304]", -1},
        {"socks5://[0:0::1]:1080", true, "socks5", "[::1]", 1080},
        {"https://Bücher.Example/", true, "https", "xn--bcher-kva.example", -1},
        {"http://[1:2]/", false, "", nullptr, -1},
        {"http://[::1::2]/", false, "", nullptr, -1},
        {"http://b\xC3\xBC" "cher\xFF.example/", false, "", nullptr, -1},
        {"http:\\\\h\\x", true, "http", "h", -1},
        {"http:h:1", true, "http", "h", 1},
        {"localhost:8080", true, "localhost", nullptr, -1},
        {"socks5://h:1", true, "socks5", "h", 1},
        {"mailto:a@b", true, "mailto", nullptr, -1},
        {"127.0.0.1:8080", false, "", nullptr, -1},
        {"", false, "", nullptr, -1},
        {"://h", false, "", nullptr, -1},
        {"http://", false, "", nullptr, -1},
        {"http://:80", false, "", nullptr, -1},
        {"http://h:65536", false, "", nullptr, -1},
        {"http://h:8x", false, "", nullptr, -1},
        {"http://a b", false, "", nullptr, -1},
        {"http://a%20b", false, "", nullptr, -1},
        {"http://1.2.3.256", false, "", nullptr, -1},
        {"http://1.2.3.4.5", false, "", nullptr, -1},
        {"http://[::1", false, "", nullptr, -1},
        {"socks5://h:99999", false, "", nullptr, -1},
    };
    for (const Case& c : cases) {
        auto u = util::url::parse(c.input);
        // A mismatch ends the whole test here, so later rows do not run.
        ASSERT_EQ(u.has_value(), c.parses) << c.input;
        // For rows that must fail, the scheme, host and port columns are only placeholders and are
        // not compared.
        if (!u) continue;
        EXPECT_EQ(u->scheme, c.scheme) << c.input;
        // Comparing a string with a null pointer is undefined, so rows without a host take the
        // other branch. In "localhost:8080" the word before the colon is the scheme, which leaves
        // neither host nor port.
        if (c.host) {
            ASSERT_TRUE(u->host.has_value()) << c.input;
            EXPECT_EQ(*u->host, c.host) << c.input;
        } else {
            EXPECT_FALSE(u->host.has_value()) << c.input;
        }
        EXPECT_EQ(u->port ? *u->port : -1, c.port) << c.input;
    }
}

TEST(UrlRedaction, QueryValuesNeverSurvive) {
    // Parameter names and the fragment stay; only what follows each equals sign is replaced.
    EXPECT_EQ(util::url::redact_query("https://h/v1/m:gen?key=sk-123&alt=sse#f"),
              "https://h/v1/m:gen?key=***&alt=***#f");
    EXPECT_EQ(util::url::redact_query("https://h/p"), "https://h/p");
    // A parameter without an equals sign has no value to hide.
    EXPECT_EQ(util::url::redact_query("https://h/p?flag"), "https://h/p?flag");
    // The value must be found both as written in the URL and percent-decoded, where %2B becomes a
    // plus sign.
    EXPECT_EQ(util::url::redact_query_values_in("failed for sk-abc%2B1 and sk-abc+1 and sk-abc%2B1",
                                                "https://h/?key=sk-abc%2B1"),
              "failed for *** and *** and ***");
    // The value 1 also occurs in the text, yet replacing something that short would garble
    // ordinary messages.
    EXPECT_EQ(util::url::redact_query_values_in("status 1 of 2", "https://h/?n=1"), "status 1 of 2");
}
