// The web tools against fake services on 127.0.0.1: search through Tavily and DuckDuckGo with their
// retries and fallbacks, fetch through Jina and directly, the requests they send, and the parsers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/json.hpp"
#include "fakes/compressed.hpp"
#include "fakes/http_proxy_fake.hpp"
#include "fakes/http_server.hpp"
#include "network/local_address.hpp"
#include "support/test_env.hpp"
#include "util/text.hpp"
#include "web_tools/page_decoding.hpp"
#include "web_tools/web_tools.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::Response;

// Tests compare this text with the User-Agent of search, page reader and direct page requests for
// exact equality, so a change of the agent in the web tools has to be made here as well.
constexpr const char* kBrowserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// All four services point at one fake, which stands for an outside site; no test reaches the
// internet.
class WebTools : public ::testing::Test {
  protected:
    // The server member is built before SetUp runs, so its port is known here. The variables must
    // be set before a test calls a tool, or its requests would go to another address than the
    // fake's.
    void SetUp() override {
        for (const char* v : {"VEXALO_TAVILY_BASE_URL", "VEXALO_DDG_HTML_BASE_URL",
                              "VEXALO_DDG_LITE_BASE_URL", "VEXALO_JINA_BASE_URL"})
            setenv(v, server.base_url().c_str(), 1);
        setenv("VEXALO_TEST_PUBLIC_ADDRESSES", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
    }
    // The environment belongs to the whole process, so what stays set here would reach the next
    // test. VEXALO_TEST_RESOLVE is cleared too, though SetUp does not set it, because a single
    // test does so in its body.
    void TearDown() override {
        for (const char* v : {"VEXALO_TAVILY_BASE_URL", "VEXALO_DDG_HTML_BASE_URL", "VEXALO_DDG_LITE_BASE_URL",
                              "VEXALO_JINA_BASE_URL", "VEXALO_TEST_PUBLIC_ADDRESSES", "VEXALO_TEST_RESOLVE"})
            unsetenv(v);
    }
    // The lines land directly under [general], so plain keys belong to that table, while text that
    // begins with its own [general.network_proxy] header opens a subtable instead. Tests call this
    // again midway and expect the next client or tool call to follow the new settings.
    void config(const std::string& general_lines) {
        testing_rig::write_file(testing_rig::vexalo_root() / "config.toml", "[general]\n" + general_lines);
    }
    // Selects by path alone, not by method, and keeps the order of the server's record, so back()
    // is the latest request to that path. The results are copies and do not change when more
    // requests arrive.
    std::vector<fakes::RecordedRequest> requests_to(const std::string& path) const {
        std::vector<fakes::RecordedRequest> out;
        for (auto& r : server.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
    // GoogleTest builds a new fixture for each test, so routes and recorded requests start empty
    // and the counts in one test do not include requests of another.
    fakes::HttpServer server;
};

std::string ddg_results_page(int count) {
    std::string page = "<html><body>";
    for (int i = 1; i <= count; ++i) {
        std::string n = std::to_string(i);
        page +=
            "<div class=\"result results_links\"><h2><a class=\"result__a\" "
            "href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fpage" +
            n +
            "%3Fa%3D1&amp;rut=x\">"
            "Title <b>" +
            n + "</b></a></h2><a class=\"result__snippet\">Snippet " + n + "</a></div>";
    }
    return page + "</body></html>";
}

// Follows one search from the arguments to the exact JSON text, including key order and
// indentation, since the output is compared as a string.
TEST_F(WebTools, SearchReadsTheDuckDuckGoPage) {
    server.route("POST", "/html/", Response::text(ddg_results_page(2)));
    tools::ToolResult r = web_tools::exec_web_search(R"({"query":"  hello world  "})");
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(r.output,
              "{\n"
              "  \"query\": \"hello world\",\n"
              "  \"total_results\": 2,\n"
              "  \"results\": [\n"
              "    {\n"
              "      \"title\": \"Title 1\",\n"
              "      \"url\": \"https://example.com/page1?a=1\",\n"
              "      \"content\": \"Snippet 1\"\n"
              "    },\n"
              "    {\n"
              "      \"title\": \"Title 2\",\n"
              "      \"url\": \"https://example.com/page2?a=1\",\n"
              "      \"content\": \"Snippet 2\"\n"
              "    }\n"
              "  ]\n"
              "}");
    // A single request shows that a first attempt with results is not repeated, and the empty
    // /lite/ record below shows that the second page is asked only when the first one gives
    // nothing.
    auto sent = requests_to("/html/");
    ASSERT_EQ(sent.size(), 1u);
    // The blanks around the query are trimmed before it is form-encoded, and the inner blank
    // becomes a plus sign. The empty b and kl fields are part of the expected body.
    EXPECT_EQ(sent[0].body, "q=hello+world&b=&kl=");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent[0].header("User-Agent"), kBrowserAgent);
    EXPECT_TRUE(requests_to("/lite/").empty());
}

// An HTTP refusal is retried once but does not move on to the lite page, unlike a page that loads
// and has no results. The call still counts as a success, because the advice and an empty result
// list are handed over as output.
TEST_F(WebTools, SearchRefusedTwiceAnswersTheAdvice) {
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> seen;
    server.route("POST", "/html/", [&](const fakes::RecordedRequest&) {
        std::lock_guard lock(m);
        seen.push_back(std::chrono::steady_clock::now());
        return Response::text("no", 403);
    });
    tools::ToolResult r = web_tools::exec_web_search(R"({"query":"q"})");
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.output,
              "DuckDuckGo 返回 HTTP 403\n\n注意：搜索已重试 2 次但未获得结果。建议：1) "
              "尝试不同的搜索关键词；2) 使用 "
              "web_fetch 直接访问已知网站获取信息。\n\n{\n  \"query\": \"q\",\n  \"total_results\": 0,\n  "
              "\"results\": []\n}");
    ASSERT_EQ(seen.size(), 2u);
    // Only a lower bound is checked for the pause between the attempts, so a slow machine cannot
    // fail the test. The steady clock keeps changes of the system time out of the difference.
    EXPECT_GE(seen[1] - seen[0], 500ms);
    EXPECT_TRUE(requests_to("/lite/").empty());
}

TEST_F(WebTools, MaxResultsIsReadLeniently) {
    // Twelve entries are more than the largest limit of 10, so the number of results returned
    // shows the limit that was really applied.
    server.route("POST", "/html/", Response::text(ddg_results_page(12)));
    struct Case {
        const char* max_results;
        int expected;
    };
    // Null, a string, a negative number and a fraction all fall back to the default of 5. A whole
    // number is taken as it is up to 10, so 2 stays 2 and 50 becomes 10.
    for (Case c :
         {Case{"null", 5}, Case{"\"3\"", 5}, Case{"-1", 5}, Case{"2.5", 5}, Case{"2", 2}, Case{"50", 10}}) {
        SCOPED_TRACE(c.max_results);
        // The value is pasted into the JSON as raw text, so the case written with quotes arrives
        // as a JSON string and not as the number 3.
        tools::ToolResult r =
            web_tools::exec_web_search(std::string(R"({"query":"q","max_results":)") + c.max_results + "}");
        ASSERT_TRUE(r.success);
        EXPECT_EQ(app::Json::parse(r.output)["total_results"], c.expected);
    }
}

// Zero is honoured as a limit and not replaced by the default. The three entries of the first page
// are therefore cut to none, which counts as an empty page and leads to the lite page, once in
// each of the two attempts.
TEST_F(WebTools, ZeroResultsMeansTwoEmptyAttemptsThroughBothPages) {
    server.route("POST", "/html/", Response::text(ddg_results_page(3)));
    server.route("POST", "/lite/", Response::text("<table></table>"));
    tools::ToolResult r = web_tools::exec_web_search(R"({"query":"q","max_results":0})");
    ASSERT_TRUE(r.success);
    // With a start position of 0, rfind can match only at the very beginning, so a result of 0
    // means that the output starts with this text. The same form is used as a prefix check in the
    // other tests.
    EXPECT_EQ(r.output.rfind("搜索 \"q\" 未返回任何结果（第 2 次尝试）\n\n注意：", 0), 0u) << r.output;
    EXPECT_EQ(requests_to("/lite/").size(), 2u);
}

TEST_F(WebTools, SecondAttemptAloneIsReported) {
    int calls = 0;
    // The counter makes the first request fail with 503 and the second one succeed, so the result
    // can only come from the retry.
    server.route("POST", "/html/", [&](const fakes::RecordedRequest&) {
        return ++calls == 1 ? Response::text("busy", 503) : Response::text(ddg_results_page(1));
    });
    tools::ToolResult r = web_tools::exec_web_search(R"({"query":"q"})");
    ASSERT_TRUE(r.success);
    // An opening brace as the first character shows that no advice or error text of the failed
    // first attempt is put before the JSON.
    EXPECT_EQ(r.output.front(), '{');
    EXPECT_EQ(app::Json::parse(r.output)["total_results"], 1);
}

// Covers two ways of reading the lite page: by the result-link and result-snippet classes, and by
// plain table rows when no link carries such a class.
TEST_F(WebTools, LitePageAndItsRowFallback) {
    server.route("POST", "/html/", Response::text("<html><body><p>nothing</p></body></html>"));
    server.route(
        "POST", "/lite/",
        Response::text(
            "<table><tr><td><a class='result-link' href='https://a.example/'>A</a></td></tr>"
            "<tr><td class='result-snippet'> first </td></tr>"
            "<tr><td><a class='result-link' href='/l/?uddg=https%3A%2F%2Fb.example%2F'>B</a></td></tr>"
            "</table>"));
    // The search goes on to the lite page because the first page loads without any result. A
    // snippet row belongs to the link before it, so A gets "first", and B, which has no such row
    // after it, gets empty content. The address of B is unpacked from its uddg value.
    auto hits = web_tools::ddg_search(*web_tools::build_client(), "q", 5);
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].content, "first");
    EXPECT_EQ((*hits)[1].url, "https://b.example/");
    EXPECT_EQ((*hits)[1].content, "");

    // No link here has the result-link class, so rows are read instead, and only the first link of
    // a row counts. The relative link is dropped, the second row is dropped because its first link
    // is DuckDuckGo's own, and the row without a link is passed over. D, with its title trimmed,
    // and E remain.
    auto rows = web_tools::parse_ddg_lite_results(
        "<table><tr><td><a href='/relative'>R</a></td></tr>"
        "<tr><td><a href='https://duckduckgo.com/x'>Own</a><a href='https://c.example/'>second "
        "link</a></td></tr>"
        "<tr><td><a href='https://d.example/'> D </a></td></tr>"
        "<tr><td>no link</td></tr><tr><td><a href='http://e.example/'>E</a></td></tr></table>",
        5);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].title, "D");
    EXPECT_EQ(rows[0].url, "https://d.example/");
    EXPECT_EQ(rows[1].url, "http://e.example/");
}

// A configured key selects Tavily for the whole call. The second attempt goes to Tavily again and
// does not switch to DuckDuckGo, even though the first was refused.
TEST_F(WebTools, TavilyKeyDecidesTheProviderForBothAttempts) {
    config("tavily_api_key = \"tv-key\"\n");
    Response answer = Response::json(R"({"error":"bad"})", 401);
    // The handler captures answer by reference, so assigning a new response further down changes
    // what the same route sends.
    server.route("POST", "/search", [&](const fakes::RecordedRequest&) { return answer; });
    tools::ToolResult r = web_tools::exec_web_search(R"({"query":"q","max_results":3})");
    ASSERT_TRUE(r.success);
    // The 401 body is valid JSON without a result list, and the text expected is the one for a
    // search without results, not one that names the status as DuckDuckGo's 403 does.
    EXPECT_EQ(r.output.rfind("搜索 \"q\" 未返回任何结果（第 2 次尝试）", 0), 0u);
    auto sent = requests_to("/search");
    ASSERT_EQ(sent.size(), 2u);
    // The body is compared as text, so the order of the fields and the absence of blanks matter
    // along with the values. The limit of 3 is passed on to the service.
    EXPECT_EQ(sent[0].body, R"({"api_key":"tv-key","query":"q","max_results":3,"search_depth":"basic"})");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_TRUE(requests_to("/html/").empty());

    // This body is not JSON, so the search reports a parse failure. The text after the prefix
    // comes from the parser and is left out of the comparison.
    answer = Response::text("<html>");
    EXPECT_NE(web_tools::exec_web_search(R"({"query":"q"})").output.find("解析 Tavily 响应失败: "),
              std::string::npos);
}

// The service sends three hits for a limit of 2, and the tool cuts the list itself. Titles keep
// their blanks, and a field that is absent or not a string becomes empty, as the number 1 in
// content does. An entry with no known field still takes up one of the two places.
TEST_F(WebTools, TavilyHitsAreTakenAsTheyCome) {
    config("tavily_api_key = \"k\"\n");
    server.route(
        "POST", "/search",
        Response::json(R"({"results":[{"title":" T ","url":"u","content":1},{"x":1},{"title":"3"}]})"));
    tools::ToolResult r = web_tools::exec_web_search(R"({"query":"q","max_results":2})");
    app::Json out = app::Json::parse(r.output);
    EXPECT_EQ(out["total_results"], 2);
    EXPECT_EQ(out["results"][0]["title"], " T ");
    EXPECT_EQ(out["results"][0]["content"], "");
    EXPECT_EQ(out["results"][1]["url"], "");
}

// A key made only of blanks counts as no key, so the search goes to DuckDuckGo and nothing is sent
// to /search.
TEST_F(WebTools, BlankTavilyKeyMeansDuckDuckGo) {
    config("tavily_api_key = \"   \"\n");
    server.route("POST", "/html/", Response::text(ddg_results_page(1)));
    EXPECT_TRUE(web_tools::exec_web_search(R"({"query":"q"})").success);
    EXPECT_TRUE(requests_to("/search").empty());
}

// Text that is not JSON gives a parse error, while valid JSON of the wrong shape gives the error
// for an absent parameter. An array, a number in place of the address and a string of blanks all
// belong to the second kind.
TEST_F(WebTools, ArgumentErrors) {
    struct Case {
        const char* args;
        const char* error;
        bool search;
    };
    for (Case c :
         {Case{R"({})", "缺少必要参数 query", true}, Case{R"({"query":"  "})", "缺少必要参数 query", true},
          Case{R"({"url":"  "})", "缺少必要参数 url", false}, Case{R"({"url":5})", "缺少必要参数 url", false},
          Case{R"([])", "缺少必要参数 url", false}}) {
        SCOPED_TRACE(c.args);
        // The search flag chooses the tool, since both take their arguments as one JSON string and
        // report errors in the same form.
        tools::ToolResult r =
            c.search ? web_tools::exec_web_search(c.args) : web_tools::exec_web_fetch(c.args);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.error, c.error);
    }
    // The result is a temporary that lives until the end of the full expression, so reading its
    // error in place is valid. Keeping a pointer or reference to it past this statement would not
    // be.
    EXPECT_EQ(web_tools::exec_web_fetch("nope").error->rfind("解析参数失败: ", 0), 0u);
    EXPECT_EQ(web_tools::exec_web_search("").error->rfind("解析参数失败: ", 0), 0u);
}

// An empty answer from Jina counts as a failure. It is asked twice with a pause between, and only
// then is the page fetched directly. The two kinds of request can be told apart by path: Jina is
// sent to "/", the direct fetch to the page's own path.
TEST_F(WebTools, FetchFallsBackToTheDirectPage) {
    server.route("POST", "/", Response::text(""));
    server.route("GET", "/gone", Response::text("x", 404));
    const auto start = std::chrono::steady_clock::now();
    tools::ToolResult r = web_tools::exec_web_fetch(R"({"url":")" + server.base_url() + "/gone\"}");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_FALSE(r.success);
    // When both ways fail, the message gives the reason of each, so a failure of the direct fetch
    // does not hide what Jina answered.
    EXPECT_EQ(
        r.error,
        "两种抓取方式均失败。Jina Reader: Jina Reader 返回空内容；直接抓取: 目标网站返回 HTTP 404，拒绝访问");
    EXPECT_EQ(requests_to("/").size(), 2u);

    server.route("GET", "/page",
                 Response::text("<body><p>Hello</p><p>World</p><script>x</script><div><span>a</span><span>b</"
                                "span></div></body>"));
    r = web_tools::exec_web_fetch(R"({"url":")" + server.base_url() + "/page\"}");
    ASSERT_TRUE(r.success);
    // The paragraphs and the div start lines of their own, the script is dropped, and the two
    // spans join without a blank, which gives "ab".
    EXPECT_EQ(r.output, "Hello\nWorld\nab");
    auto direct = requests_to("/page");
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(direct[0].header("User-Agent"), kBrowserAgent);
    EXPECT_EQ(direct[0].header("Accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    EXPECT_EQ(direct[0].header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");

    // This page loads but holds no text outside its script. The error then differs from the one
    // for a failed request, because the direct fetch itself went through.
    server.route("GET", "/blank", Response::text("<body><script>only</script></body>"));
    r = web_tools::exec_web_fetch(R"({"url":")" + server.base_url() + "/blank\"}");
    EXPECT_EQ(
        r.error,
        "无法从该 URL 获取有效内容。Jina Reader 错误: Jina Reader 返回空内容；直接抓取也未获得有效内容。");
}

// The number the model reads in the description is the cut the fetch really applies, on both paths.
TEST_F(WebTools, FetchDescriptionNamesTheCutApplied) {
    // If no tool is named web_fetch, the description stays empty and the search for the phrase
    // below fails the test, so a renamed tool does not go unnoticed.
    std::string description;
    for (const auto& d : tools::all_tool_definitions())
        if (d.name == "web_fetch") description = d.description;
    const std::string before = "返回内容最多 ";
    auto at = description.find(before);
    ASSERT_NE(at, std::string::npos) << description;
    // The find position and before.size() are both in bytes, so the substring starts right after
    // the phrase even though the text is Chinese. stoul reads the digits there and stops at the
    // first other character.
    std::size_t stated = std::stoul(description.substr(at + before.size()));

    // The text is 500 characters longer than the stated limit, so the size checks below can hold
    // only if a cut is made at that limit.
    std::string long_text;
    for (std::size_t i = 0; i < stated + 500; ++i) long_text += "页";
    // Jina answers for one address and refuses the other, which is then fetched directly.
    server.route("POST", "/", [long_text](const fakes::RecordedRequest& r) {
        return r.body.find("example.com/a") != std::string::npos ? Response::text(long_text)
                                                                 : Response::text("blocked", 403);
    });
    tools::ToolResult jina = web_tools::exec_web_fetch(R"({"url":"https://example.com/a"})");
    ASSERT_TRUE(jina.success);
    EXPECT_EQ(jina.output.size(), stated * 3);  // each 页 is three bytes

    server.route("GET", "/long", Response::text("<p>" + long_text + "</p>"));
    tools::ToolResult direct = web_tools::exec_web_fetch(R"({"url":")" + server.base_url() + "/long\"}");
    ASSERT_TRUE(direct.success) << direct.error.value_or("");
    EXPECT_EQ(direct.output.size(), stated * 3);
}

// The cut counts characters and not bytes: 9000 characters of three bytes each become 8192, which
// is 24576 bytes. A cut by bytes would leave a third of that.
TEST_F(WebTools, JinaAnswerIsCutToCharactersAndCarriesItsHeaders) {
    std::string body;
    for (int i = 0; i < 9000; ++i) body += "页";
    server.route("POST", "/", Response::text(body));
    tools::ToolResult r = web_tools::exec_web_fetch(R"({"url":"https://example.com/a"})");
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.output.size(), 8192u * 3);
    auto sent = requests_to("/");
    // One request is enough when Jina answers with usable text: it is not asked again.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"url":"https://example.com/a"})");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("X-Return-Format"), "markdown");
    EXPECT_EQ(sent[0].header("X-Timeout"), "15");
    EXPECT_EQ(sent[0].header("User-Agent"), kBrowserAgent);
    EXPECT_EQ(sent[0].header("Authorization"), "");

    // The blanks around the key are trimmed before it goes into the Authorization header, giving
    // "Bearer jn". Without a key the header was empty, as checked above.
    config("jina_api_key = \" jn \"\n");
    EXPECT_TRUE(web_tools::exec_web_fetch(R"({"url":"https://example.com/a"})").success);
    EXPECT_EQ(requests_to("/").back().header("Authorization"), "Bearer jn");
}

// The first answer arrives with a normal status but reads like an error page, so it is judged by
// its content and refused. The second is refused by its status. The direct fetch is made to fail
// too, because only then does Jina's reason appear in the error.
TEST_F(WebTools, JinaErrorPagesAndRefusals) {
    Response jina = Response::text("<title>403 Forbidden</title>");
    server.route("POST", "/", [&](const fakes::RecordedRequest&) { return jina; });
    server.route("GET", "/x", Response::text("x", 500));
    tools::ToolResult r = web_tools::exec_web_fetch(R"({"url":")" + server.base_url() + "/x\"}");
    EXPECT_EQ(r.error,
              "两种抓取方式均失败。Jina Reader: Jina Reader 返回的内容疑似错误页面（403/blocked）；直接抓取: "
              "目标网站返回 "
              "HTTP 500，拒绝访问");
    // The route holds jina by reference, so this assignment changes the next answer. The page
    // content is not mentioned in the message when the status already tells of a refusal.
    jina = Response::text("nope", 451);
    r = web_tools::exec_web_fetch(R"({"url":")" + server.base_url() + "/x\"}");
    EXPECT_NE(r.error->find("Jina Reader: Jina Reader 返回 HTTP 451，内容可能被目标站点拒绝；"),
              std::string::npos);
}

// Tries a file address in two ways, given directly and as the target of a redirect. Jina is set to
// fail, so that the redirect is really followed by the direct fetch and not answered by the page
// reader.
TEST_F(WebTools, FetchNeverReadsLocalFiles) {
    const auto secret = testing_rig::home() / "secret.txt";
    testing_rig::write_file(secret, "TOP-SECRET-CONTENT");
    server.route("POST", "/", Response::text("", 500));
    server.route("GET", "/hop", [&](const fakes::RecordedRequest&) {
        Response to_file = Response::text("", 302);
        to_file.headers.emplace_back("Location", "file://" + secret.string());
        return to_file;
    });
    for (const std::string& url : {"file://" + secret.string(), server.base_url() + "/hop"}) {
        SCOPED_TRACE(url);
        tools::ToolResult r = web_tools::exec_web_fetch(app::Json{{"url", url}}.dump());
        EXPECT_FALSE(r.success);
        // Both the output and the error are searched, because the file's content could also turn
        // up inside a failure message.
        EXPECT_EQ(r.output.find("TOP-SECRET"), std::string::npos);
        EXPECT_EQ(r.error->find("TOP-SECRET"), std::string::npos);
        // A file address is refused before any request; a redirect to one fails in the transfer.
        const char* expected = url.starts_with("file:") ? "web_fetch 只支持 http:// 或 https:// 网址"
                                                        : "直接抓取: 直接抓取请求失败: ";
        EXPECT_NE(r.error->find(expected), std::string::npos) << *r.error;
    }
}

// Both servers listen on loopback, but only the fixture's port is named as outside in SetUp. The
// second server therefore counts as local, and its request record shows whether a refused fetch
// got through.
TEST_F(WebTools, OnlyWebAddressesAreFetchedAndLocalOnesNeedApproval) {
    fakes::HttpServer local;  // a service on this machine
    local.route("GET", "/x", Response::text("<body><p>LOCAL-SERVICE</p></body>"));
    local.route("GET", "/", Response::text("<body><p>LOCAL-ROOT</p></body>"));
    server.route("POST", "/", Response::text("", 500));
    // The first address here is an allowed one and only its redirect leads to the local server, so
    // a check made just on the address given by the caller would let the fetch reach it.
    server.route("GET", "/hop", [&](const fakes::RecordedRequest&) {
        Response hop = Response::text("", 302);
        hop.headers.emplace_back("Location", local.base_url() + "/");
        return hop;
    });
    const std::string port = std::to_string(local.port());
    // The value has the form host:port:address and gives an ordinary looking name a loopback
    // address. The refusal must therefore rest on the address the name resolves to and not on how
    // the name looks.
    setenv("VEXALO_TEST_RESOLVE", ("intranet.example.com:" + port + ":127.0.0.1").c_str(), 1);

    // Refused before any request, the page reader's included.
    for (const std::string url : {"file:///etc/passwd", "ftp://example.com/a", "gopher://x/", "not a url"}) {
        SCOPED_TRACE(url);
        // The second argument is the approval. It is given here to show that approval opens local
        // addresses only and does not admit other schemes or text that is no address.
        tools::ToolResult r = web_tools::exec_web_fetch(app::Json{{"url", url}}.dump(), true);
        EXPECT_EQ(r.error, "web_fetch 只支持 http:// 或 https:// 网址");
    }
    EXPECT_TRUE(server.requests().empty());

    // Local destinations, however they are written, without approval: nothing reaches the service.
    for (const std::string& url : {local.base_url() + "/x", "http://intranet.example.com:" + port + "/x",
                                  "http://localhost:" + port + "/x", "http://[::1]:" + port + "/x",
                                  "http://0.0.0.0:" + port + "/x", server.base_url() + "/hop"}) {
        SCOPED_TRACE(url);
        // The approval argument is left out, so each of these addresses has to end in the request
        // for approval, the redirect included.
        tools::ToolResult r = web_tools::exec_web_fetch(app::Json{{"url", url}}.dump());
        EXPECT_FALSE(r.success);
        EXPECT_NE(r.error->find("目标是本机或内网地址，需经用户批准才能访问"), std::string::npos) << *r.error;
    }
    EXPECT_TRUE(local.requests().empty());

    // Approved, the same fetch goes through (the page reader first, as for any page).
    tools::ToolResult ok = web_tools::exec_web_fetch(app::Json{{"url", local.base_url() + "/x"}}.dump(), true);
    ASSERT_TRUE(ok.success) << ok.error.value_or("");
    EXPECT_EQ(ok.output, "LOCAL-SERVICE");
}

TEST(LocalAddresses, Table) {
    struct Case {
        const char* text;
        bool local;
    };
    const Case cases[] = {
        {"127.0.0.1", true},      {"127.9.9.9", true},    {"10.1.2.3", true},       {"172.16.0.1", true},
        {"172.31.255.255", true}, {"172.32.0.1", false},  {"192.168.1.1", true},    {"169.254.169.254", true},
        {"100.64.0.1", true},     {"100.128.0.1", false}, {"0.0.0.0", true},        {"8.8.8.8", false},
        {"::1", true},            {"::", true},           {"fe80::1", true},        {"fc00::1", true},
        {"fd12::1", true},        {"2001:db8::1", false}, {"::ffff:127.0.0.1", true}, {"::ffff:8.8.8.8", false},
        {"example.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(network::is_local_address_text(c.text), c.local) << c.text;
    // These check the host part of whole URLs: letter case and a trailing dot do not matter, names
    // under localhost are local, and an IPv6 zone may follow the address. The plain number
    // 2130706433 is 127 * 16777216 + 1, which is 127.0.0.1.
    for (const auto& [url, local] : std::vector<std::pair<std::string, bool>>{
             {"http://LOCALHOST./a", true}, {"http://a.localhost/", true}, {"https://[fe80::1%25eth0]/", true},
             {"http://8.8.8.8/", false}, {"http://2130706433/", true}}) {
        auto r = network::destination_is_local(url);
        ASSERT_TRUE(r.ok()) << url;
        EXPECT_EQ(*r, local) << url;
    }
}

// A proxy is admitted at the socket by its address and its port, never by the address alone; a
// proxy URL without a port gets the one libcurl takes for it.
TEST(LocalAddresses, ProxyIsAdmittedByAddressAndPort) {
    using network::Endpoint;
    // A given port is kept, also when the scheme is absent. Without one, http and socks5h get 1080
    // and https gets 443. The brackets of an IPv6 host are not part of the resulting address.
    const std::pair<const char*, std::vector<Endpoint>> proxies[] = {
        {"http://127.0.0.1:3128", {{"127.0.0.1", 3128}}},
        {"127.0.0.1:8080", {{"127.0.0.1", 8080}}},
        {"http://127.0.0.1", {{"127.0.0.1", 1080}}},
        {"socks5h://10.0.0.2", {{"10.0.0.2", 1080}}},
        {"https://[::1]", {{"::1", 443}}},
    };
    for (const auto& [url, expected] : proxies) EXPECT_EQ(network::proxy_addresses(url), expected) << url;

    // Builds the socket address in the form the guard receives at connect time. The port has to be
    // in network byte order, hence htons, and the address has to be in dotted IPv4 form for
    // inet_pton.
    auto v4 = [](const char* address, int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, address, &a.sin_addr);
        return a;
    };
    struct Case {
        const char* address;
        int port;
        bool admitted;
    };
    const Case cases[] = {
        {"127.0.0.1", 3128, true},   // the proxy
        {"127.0.0.1", 22, false},    // its host on another port
        {"127.0.0.2", 3128, false},  // another loopback address on its port
        {"8.8.8.8", 22, true},       // outside addresses are never the guard's business
    };
    for (const Case& c : cases) {
        // Each case gets a new guard because the guard remembers a refusal. With a shared one, the
        // refusal of port 22 would still show when the outside address is checked.
        network::LocalConnectionGuard guard(network::proxy_addresses("http://127.0.0.1:3128"));
        sockaddr_in a = v4(c.address, c.port);
        // The guard takes the generic sockaddr and has to read the family field to know the
        // layout, which is why the helper above sets sin_family.
        EXPECT_EQ(guard.admit(reinterpret_cast<const sockaddr*>(&a)), c.admitted) << c.address << ":" << c.port;
        EXPECT_EQ(guard.refused(), !c.admitted);
        if (!c.admitted) { EXPECT_EQ(guard.refused_address(), c.address); }
    }
}

TEST_F(WebTools, BodiesAreDecodedByTheirCharset) {
    // The bytes D6 D0 CE C4 are 中文 in GBK, and the lone FF is no valid GBK, so it becomes the
    // replacement character U+FFFD, written as EF BF BD in UTF-8. One bad byte does not make the
    // fetch fail.
    server.route("GET", "/gbk", [](const fakes::RecordedRequest&) {
        Response page = Response::text("<body><p>\xD6\xD0\xCE\xC4</p><p>\xFF</p></body>");
        // Assigning the list replaces the headers that were there, so this is the only
        // Content-Type the page carries and the charset read is the one under test.
        page.headers = {{"Content-Type", "text/html; charset=GBK"}};
        return page;
    });
    auto text = web_tools::direct_fetch(*web_tools::build_client(), server.base_url() + "/gbk");
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "中文\n\xEF\xBF\xBD");
}

// The encoding comes from a byte-order mark, then the header's charset, then a <meta> in the first
// 1024 bytes, labels read through the Encoding Standard's table.
TEST_F(WebTools, PagesAreDecodedByTheEncodingTheyDeclare) {
    // Both strings hold the same two characters in different encodings, so a case decoded through
    // the wrong table gives other text and fails.
    const std::string zhong_wen_gbk = "\xD6\xD0\xCE\xC4", zhong_wen_big5 = "\xA4\xA4\xA4\xE5";
    // With the comment marks this is 1107 bytes, enough to push a following <meta> past the first
    // 1024. In that case the four GBK bytes are read as UTF-8, where each one is invalid by
    // itself, which gives four replacement characters.
    const std::string padding = "<!--" + std::string(1100, 'x') + "-->";
    // In the UTF-16LE case the length 12 is needed, because the text contains zero bytes and would
    // otherwise end at the first one. It counts the two bytes of the mark and five characters of
    // two bytes each.
    struct Case {
        const char* name;
        std::string content_type;
        std::string body;
        std::string text;
    } cases[] = {
        {"meta http-equiv names GBK", "text/html",
         "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\"></head><body><p>" +
             zhong_wen_gbk + "</p></body></html>",
         "中文"},
        {"meta charset names Big5", "text/html", "<meta charset=\"big5\"><p>" + zhong_wen_big5 + "</p>",
         "中文"},
        {"gb2312 is read as GBK", "text/html", "<META CHARSET=GB2312><p>" + zhong_wen_gbk + "</p>", "中文"},
        {"unquoted content charset", "text/html",
         "<meta content=text/html;charset=GBK http-equiv=content-type><p>" + zhong_wen_gbk, "中文"},
        {"content charset without the pragma counts for nothing", "text/html",
         "<meta content=\"text/html; charset=gbk\"><p>ok</p>", "ok"},
        {"header charset wins over meta", "text/html; charset=utf-8", "<meta charset=gbk><p>中文</p>",
         "中文"},
        {"header label read through the table", "text/html; charset=\"x-gbk\"", "<p>" + zhong_wen_gbk,
         "中文"},
        {"latin1 label is windows-1252", "text/html; charset=iso-8859-1", "<p>\x93q\x94</p>",
         "\u201Cq\u201D"},
        {"unknown header label falls to the meta", "text/html; charset=x-nonsense",
         "<meta charset=gbk><p>" + zhong_wen_gbk, "中文"},
        {"UTF-8 mark wins over the header and is not text", "text/html; charset=gbk",
         "\xEF\xBB\xBF<p>中文</p>", "中文"},
        {"UTF-16LE mark", "text/html", std::string("\xFF\xFE<\0p\0>\0-\x4E\x87\x65", 12), "中文"},
        {"meta in a comment is passed over", "text/html", "<!-- <meta charset=gbk> --><p>\xE4\xB8\xAD</p>",
         "中"},
        {"meta after the first 1024 bytes is not read", "text/html",
         padding + "<meta charset=gbk><p>" + zhong_wen_gbk,
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a meta declaring UTF-16 means UTF-8", "text/html", "<meta charset=utf-16><p>中文", "中文"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own path, so a page cannot be answered by the route of an earlier
        // case.
        const std::string path = "/page" + std::to_string(++n);
        // The case is captured by copy, so the handler owns its strings and does not depend on the
        // loop variable.
        server.route("GET", path, [c](const fakes::RecordedRequest&) {
            Response page = Response::text(c.body);
            page.headers = {{"Content-Type", c.content_type}};
            return page;
        });
        auto text = web_tools::direct_fetch(*web_tools::build_client(), server.base_url() + path);
        ASSERT_TRUE(text.ok()) << text.error();
        EXPECT_EQ(*text, c.text);
    }
}

TEST(PageDecoding, LabelsOfTheEncodingStandard) {
    // Labels are matched without regard to case and surrounding blanks, and several labels map to
    // one encoding, such as latin1 and ascii to windows-1252. A label outside the table, like
    // cp936 or an empty one, gives an empty name, which lets the page detection go on to the next
    // source.
    const std::pair<const char*, const char*> cases[] = {
        {"gb2312", "GBK"},
        {" GBK\t", "GBK"},
        {"chinese", "GBK"},
        {"gb18030", "gb18030"},
        {"big5-hkscs", "Big5"},
        {"latin1", "windows-1252"},
        {"ascii", "windows-1252"},
        {"utf8", "UTF-8"},
        {"unicode-1-1-utf-8", "UTF-8"},
        {"sjis", "Shift_JIS"},
        {"ks_c_5601-1987", "EUC-KR"},
        {"utf-16", "UTF-16LE"},
        {"iso-2022-kr", "replacement"},
        {"cp936", ""},
        {"", ""},
    };
    for (const auto& [label, name] : cases) EXPECT_EQ(web_tools::encoding_for_label(label), name) << label;
}

// A server may compress its answer whether or not it was asked: the fetch asks for every coding
// the linked libcurl decodes and reads the page decoded.
TEST_F(WebTools, CompressedPagesAreDecoded) {
    // The page reader is refused so that the fetch goes on to the direct request, the one whose
    // decompression is tested.
    server.route("POST", "/", Response::text("blocked", 403));
    const std::string page = "<body><p>压缩的页面</p><p>" + std::string(2000, 'z') + "</p></body>";
    for (const char* coding : {"gzip", "deflate", "br"}) {
        SCOPED_TRACE(coding);
        const std::string path = std::string("/") + coding;
        // The page and the coding are captured by copy. The body is compressed in the same coding
        // the header names, so the client has to pick the decoder by Content-Encoding.
        server.route("GET", path, [page, coding](const fakes::RecordedRequest&) {
            Response r = Response::text(fakes::compressed(page, coding));
            r.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Encoding", coding}};
            return r;
        });
        tools::ToolResult r = web_tools::exec_web_fetch(app::Json{{"url", server.base_url() + path}}.dump());
        ASSERT_TRUE(r.success) << r.error.value_or("");
        EXPECT_EQ(r.output, "压缩的页面\n" + std::string(2000, 'z'));
        auto asked = requests_to(path);
        ASSERT_EQ(asked.size(), 1u);
        // All three codings must be offered, so the test also requires a libcurl that decodes
        // brotli and not only gzip and deflate.
        EXPECT_NE(asked[0].header("Accept-Encoding").find(coding), std::string::npos)
            << asked[0].header("Accept-Encoding");
    }
}

// A megabyte of nested <b> is fetched and read whole in a moment, not in minutes.
TEST_F(WebTools, DeeplyNestedPageIsFetched) {
    server.route("POST", "/", Response::text("blocked", 403));
    // The loop stops at the first size of at least 1048576 bytes, which takes 349526 tags. None is
    // closed, so the nesting is as deep as the number of tags, and the only text stands at the
    // very bottom.
    std::string page;
    while (page.size() < 1024 * 1024) page += "<b>";
    page += "深处的字";
    server.route("GET", "/deep", Response::text(page));
    tools::ToolResult r = web_tools::exec_web_fetch(app::Json{{"url", server.base_url() + "/deep"}}.dump());
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(r.output, "深处的字");
}

TEST_F(WebTools, ConfiguredProxyCarriesEveryRequest) {
    fakes::HttpProxyFake proxy;
    config("[general.network_proxy]\nenabled = true\nproxy_url = \" " + proxy.url() +
           " \"\nno_proxy = \"127.0.0.1\"\nuse_for_llm_chat = false\n");
    server.route("GET", "/p", Response::text("<body>via proxy</body>"));
    auto text = web_tools::direct_fetch(*web_tools::build_client(), server.base_url() + "/p");
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "via proxy");
    EXPECT_EQ(proxy.forwarded_count(), 1u);

    // An address the client refuses leaves the requests without a proxy, silently.
    config("[general.network_proxy]\nenabled = true\nproxy_url = \"not a url\"\n");
    // A new client is built after the change, since the proxy is settled when the client is built.
    // The proxy's count staying at 1 shows that this request went directly to the server.
    auto direct = web_tools::direct_fetch(*web_tools::build_client(), server.base_url() + "/p");
    ASSERT_TRUE(direct.ok()) << direct.error();
    EXPECT_EQ(proxy.forwarded_count(), 1u);
}

// A proxy that refuses, plainly (407) or the tunnel (CONNECT answered 407 or 403), is named as the
// cause: never a site that answered "HTTP 0" or its own 407.
TEST_F(WebTools, AProxysRefusalIsSaidAsTheProxys) {
    // Names under .invalid do not resolve, so an answer can only come from the proxy. The http
    // target is sent to the proxy as a plain request, while the https targets need a CONNECT
    // tunnel first. There is no 403 case for http, where a proxy's 403 looks the same as one from
    // the site.
    struct Case {
        int status;
        const char* target;
        const char* error;
    } cases[] = {
        {407, "http://site.invalid/p", "直接抓取请求失败: 代理要求认证（HTTP 407），请检查代理地址中的用户名和密码"},
        {407, "https://site.invalid/p", "直接抓取请求失败: 代理要求认证（HTTP 407），请检查代理地址中的用户名和密码"},
        {403, "https://site.invalid/p", "直接抓取请求失败: 代理拒绝建立连接（HTTP 403），请检查代理的访问规则"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        fakes::HttpServer refusing;
        // The fallback answers whatever the client sends, be it a plain request or CONNECT, so
        // this server can play a proxy that refuses everything.
        refusing.fallback([&](const fakes::RecordedRequest&) {
            Response r = Response::text("<html>denied</html>", c.status);
            if (c.status == 407) r.headers = {{"Proxy-Authenticate", "Basic realm=\"p\""}};
            return r;
        });
        config("[general.network_proxy]\nenabled = true\nproxy_url = \"" + refusing.base_url() + "\"\n");
        auto text = web_tools::direct_fetch(*web_tools::build_client(), c.target);
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error(), c.error);
    }
}

TEST_F(WebTools, UnreachableServiceIsARequestFailure) {
    const std::string closed = "http://127.0.0.1:" + std::to_string(fakes::closed_port());
    // Overrides the address from SetUp with a port on which nothing listens. The page function is
    // called directly, so neither the retry nor the lite page changes the error that is checked.
    setenv("VEXALO_DDG_HTML_BASE_URL", closed.c_str(), 1);
    auto hits = web_tools::ddg_search_html(*web_tools::build_client(), "q", 5);
    ASSERT_FALSE(hits.ok());
    EXPECT_EQ(hits.error().rfind("DuckDuckGo 请求失败: ", 0), 0u);
}

// ---- the page readers

TEST(PageText, HtmlToText) {
    struct Case {
        const char* html;
        const char* text;
    };
    // Cells of a table row are joined with a blank and rows with a line break. Text in script,
    // style, noscript, svg and iframe is dropped, and full-width blanks are trimmed like ordinary
    // ones. Unknown elements such as x-div count as inline. The frameset page has no body, and
    // there the text of title and script both come through as "ts".
    const Case cases[] = {
        {"<body><p>Hello</p><p>World</p></body>", "Hello\nWorld"},
        {"<span>a</span><span>b</span>", "ab"},
        {"<span>a</span> <span>b</span>", "a b"},
        {"<p>Hel<b>lo</b></p>", "Hello"},
        {"<body>x<script>var s;</script><style>p{}</style><noscript>n</noscript><svg><text>t</text></svg>"
         "<iframe>i</iframe>y</body>",
         "xy"},
        {"<table><tr><td>1</td><td>2</td></tr><tr><td>3</td></tr></table>", "1 2\n3"},
        {"<ul><li> one\n two </li></ul><br>  <h1>T&amp;C</h1>", "- one two\nT&C"},
        {"<!-- c --><div>\u3000全角\u3000</div>", "全角"},
        {"<html><head><title>t</title><script>s</script></head><frameset><frame></frameset></html>", "ts"},
        {"<custom-el>a</custom-el><x-div>b</x-div><DIV>c</DIV><x-script>d</x-script>", "ab\nc\nd"},
        // Inline markup inside words, blanks of the source kept as one.
        {"<p>中<b>间</b>断</p><p><b>粗体</b>\n\t <i>斜体</i>混排</p><p>运行 <code>make test</code>。</p>",
         "中间断\n粗体 斜体混排\n运行 make test。"},
        // Preformatted text as it stands, on lines of its own.
        {"<p>看：<pre>int f() {\n    return 0;\n}\n\n  end</pre>after</p>",
         "看：\nint f() {\n    return 0;\n}\n\n  end\nafter"},
        {"<pre>a<br>  <b>b</b>  c</pre>", "a\n  b  c"},
        // Blocks start lines, what follows a block starts another.
        {"<blockquote>q</blockquote>r<dl><dt>T</dt><dd>D</dd></dl>s", "q\nr\nT\nD\ns"},
        // List items a line each, ordered ones numbered from their start.
        {"<ol start=\"3\"><li>a<li>b<ul><li>x</ul><li>c</ol><ol><li>d</ol>", "3. a\n4. b\n- x\n5. c\n1. d"},
        // The alt text stands in for an image; an image without one leaves nothing.
        {"<p>图<img src=x alt=\"一只猫\">片<img src=y><img alt=\"\">。</p>", "图一只猫片。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(web_tools::html_to_text(c.html, 8192), c.text);
    }
    std::string long_text(9000, 'x');
    // The limit counts characters: 9000 letters are cut to 8192, and a limit of 2 leaves two
    // Chinese characters, which take six bytes.
    EXPECT_EQ(web_tools::html_to_text("<p>" + long_text + "</p>", 8192).size(), 8192u);
    EXPECT_EQ(web_tools::html_to_text("<p>中文字</p>", 2), "中文");
}

TEST(PageText, LargeAndConcurrentPagesReadAlike) {
    // A text node far larger than the parser's memory blocks, and pages parsed on several threads
    // at once, each reusing the memory that earlier pages handed back.
    std::string page, want;
    // Page and expected text are built side by side. The heading and the text after it each take a
    // line, the script vanishes, and only the first entry has no line break before it, so the
    // result starts "H0\nt\nH1\nt".
    for (int i = 0; i < 3000; ++i) {
        page += "<div><h2>H" + std::to_string(i) + "</h2><script>s</script>t</div>";
        want += (i == 0 ? "" : "\n") + ("H" + std::to_string(i) + "\nt");
    }
    const std::string big = "<p>" + std::string(300000, 'y') + "</p>";
    // The threads only count mismatches, and the single check follows after all have been joined,
    // so the test reports once and not from several threads.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Repeating both pages in turn makes each thread parse again after earlier memory was
            // given back, with small and very large text nodes alternating. The limit of 1048576
            // is above both texts, so a difference cannot come from the cut.
            for (int i = 0; i < 8; ++i) {
                if (web_tools::html_to_text(page, 1 << 20) != want) ++wrong;
                if (web_tools::html_to_text(big, 1 << 20) != std::string(300000, 'y')) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A handful of pages read as `lynx -dump` reads them, line for line, once the blanks and list
// markers that lynx lays out with are set aside. The lynx files were written with
// `lynx -dump -nolist -nonumbers -width=1000 -assume_charset=utf-8 -display_charset=utf-8 page.html`.
std::vector<std::string> legible_lines(std::string_view text) {
    // Brings both texts to a common form: one trimmed line at a time, with runs of blanks reduced
    // to one, a leading list marker removed and empty lines dropped. It is applied to both sides
    // of the comparison, so indentation, spacing between blocks and the style of markers do not
    // count, while the words and their order do.
    std::vector<std::string> out;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = util::trim(text.substr(0, nl));
        // On the last line there is no line break, so the rest is set to empty and the loop ends.
        // Adding 1 to npos would wrap to 0 and read the same text again.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        std::string collapsed;
        for (char c : line) {
            if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
            collapsed += c;
        }
        // A bullet ("*", "+", "o", "-") or a number ("12.") before the item's text.
        std::size_t space = collapsed.find(' ');
        if (space != std::string::npos) {
            std::string_view mark = std::string_view(collapsed).substr(0, space);
            bool bullet = mark == "*" || mark == "+" || mark == "o" || mark == "-";
            // A number mark needs at least one digit before the dot, so "12." matches and a lone
            // "." does not. Only one marker is removed per line: "3. a" becomes "a".
            bool number =
                mark.size() >= 2 && mark.back() == '.' &&
                mark.substr(0, mark.size() - 1).find_first_not_of("0123456789") == std::string_view::npos;
            if (bullet || number) collapsed.erase(0, space + 1);
        }
        if (!collapsed.empty()) out.push_back(collapsed);
    }
    return out;
}

TEST(PageText, ReadsLikeLynxDump) {
    // The pages are located from the source directory and not from the working directory, so the
    // test can be started from anywhere.
    const std::filesystem::path pages =
        std::filesystem::path(VEXALO_SOURCE_DIR) / "tests" / "web_tools" / "pages";
    for (const char* name : {"article_zh", "code_sample", "glossary", "news_list"}) {
        SCOPED_TRACE(name);
        const std::string html = testing_rig::read_file(pages / (std::string(name) + ".html"));
        const std::string lynx = testing_rig::read_file(pages / (std::string(name) + ".lynx.txt"));
        // An empty reference file would match a page that was read as empty, and the comparison
        // would then prove nothing.
        ASSERT_FALSE(lynx.empty());
        EXPECT_EQ(legible_lines(web_tools::html_to_text(html, 1 << 20)), legible_lines(lynx));
    }
}

// Deeply nested markup costs the parser time by its depth at every tag: such a page is read with
// its depth bounded, the text inside and after it kept.
TEST(PageText, DeeplyNestedMarkupIsReadBounded) {
    // Two shapes of deep nesting are built: tags that are never closed with text at the bottom,
    // and 100000 divs that are all closed again with a paragraph behind them. The second shows
    // that closing tags of elements left out do not upset the text that follows.
    std::string bold, divs;
    while (bold.size() < 1024 * 1024) bold += "<b>";
    bold += "深处的字";
    for (int i = 0; i < 100000; ++i) divs += "<div>";
    divs += "inside";
    for (int i = 0; i < 100000; ++i) divs += "</div>";
    divs += "<p>after</p>";
    EXPECT_EQ(web_tools::html_to_text(bold, 8192), "深处的字");
    EXPECT_EQ(web_tools::html_to_text(divs, 8192), "inside\nafter");
    // Below the bound (240 open elements) nothing is left out: the nesting and what closes it read
    // as written.
    std::string nested;
    // The 120 pairs of div and span hold 240 elements open at once, and all are closed afterwards.
    // Each div starts a line, so the numbers 0 to 119 come out one to a line.
    for (int i = 0; i < 120; ++i) nested += "<div><span>" + std::to_string(i);
    for (int i = 0; i < 120; ++i) nested += "</span></div>";
    std::string want;
    for (int i = 0; i < 120; ++i) want += (i ? "\n" : "") + std::to_string(i);
    EXPECT_EQ(web_tools::html_to_text("<body>" + nested + "</body>", 1 << 20), want);
}

TEST(PageText, DuckDuckGoLinks) {
    struct Case {
        const char* href;
        const char* url;
    };
    // The value of uddg is taken up to the next ampersand and percent-decoded, and an address
    // without it is returned as it stands. Broken escapes such as %4 or %zz stay as written, and a
    // plus sign stays a plus and does not become a blank. Decoded bytes that are not valid UTF-8,
    // like a lone E6, become U+FFFD.
    const Case cases[] = {
        {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2Fx%3Fy%3D1&rut=abc", "https://a.example/x?y=1"},
        {"https://plain.example/", "https://plain.example/"},
        {"/l/?uddg=abc%4", "abc%4"},
        {"/l/?uddg=abc%zz1", "abc%zz1"},
        {"/l/?uddg=a+b%2bc", "a+b+c"},
        {"/l/?uddg=%E4%B8%AD%E6", "中\xEF\xBF\xBD"},
        {"/l/?uddg=%FF", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.href);
        EXPECT_EQ(web_tools::extract_ddg_url(c.href), c.url);
    }
}

TEST(PageText, ErrorPages) {
    // The words are found without regard to case, and how far into the text they stand matters:
    // "captcha" ending at character 197 counts, "blocked" ending at character 250 does not. A long
    // article that mentions such a word late is therefore not taken for an error page.
    EXPECT_TRUE(web_tools::is_error_page("  ACCESS Denied "));
    EXPECT_TRUE(web_tools::is_error_page(std::string(190, 'x') + "captcha"));
    EXPECT_FALSE(web_tools::is_error_page(std::string(243, 'x') + "blocked"));
    EXPECT_TRUE(web_tools::is_error_page("请完成安全验证"));
    EXPECT_FALSE(web_tools::is_error_page("# A page about cats"));
}

TEST(PageText, HtmlResultsSkipEmptyEntriesAndStopAtTheLimit) {
    // The entry without a link is skipped and takes no place in the limit. An entry with only a
    // title is kept with an empty address. The class has to match as a whole word, so "results" is
    // not "result". With a limit of 2 the list holds "Only title" and "Two", and "Three" is left
    // out.
    auto hits = web_tools::parse_ddg_html_results(
        "<div class='result'><span>nothing</span></div>"
        "<div class='result'><a class='result__a'> Only title </a></div>"
        "<div class='results'><a class='result__a' href='x'>not a result</a></div>"
        "<div class='result'><a class='result__a' href='u2'>Two</a></div>"
        "<div class='result'><a class='result__a' href='u3'>Three</a></div>",
        2);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].title, "Only title");
    EXPECT_EQ(hits[0].url, "");
    EXPECT_EQ(hits[1].url, "u2");
}

}  // namespace
