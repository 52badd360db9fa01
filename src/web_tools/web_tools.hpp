#pragma once
// The `web_search` and `web_fetch` tools: Tavily or DuckDuckGo (HTML page, then Lite page) for a
// search, the Jina Reader and then a direct fetch for a page, each request through a client built
// for the one call (browser user agent, 30 s, the configured proxy, http and https only).
//
// The executors block their caller for the whole call, pauses between attempts included; callers
// run them on the pool for blocking work. Nothing here throws.
//
// The services' base addresses can be moved (for tests) with VEXALO_TAVILY_BASE_URL,
// VEXALO_DDG_HTML_BASE_URL, VEXALO_DDG_LITE_BASE_URL and VEXALO_JINA_BASE_URL.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/http_client.hpp"
#include "tools/tools.hpp"
#include "util/result.hpp"
#include "web_tools/html.hpp"

namespace web_tools {

struct SearchResult {
    std::string title;
    std::string url;
    std::string content;
};

// The HTTP client of one tool call.
struct WebClient {
    network::HttpClient http;
    std::string user_agent;
};

tools::ToolResult exec_web_search(const std::string& arguments);
// Only http and https addresses are fetched. A destination that is or resolves to a local address
// (network::is_local_address) is fetched only when `local_approved`; without it every connection to
// such an address, after a redirect too, is refused.
tools::ToolResult exec_web_fetch(const std::string& arguments, bool local_approved = false);
// Whether exec_web_fetch counts the URL's destination as local, so that it runs only approved:
// network::destination_is_local, where through a proxy a name this program cannot resolve counts
// too (the proxy resolves it, to an address never judged here). A redirect of the fetch is judged
// the same way before it is followed.
util::Result<bool> fetch_destination_is_local(std::string_view url);

util::Result<WebClient> build_client();
// The Tavily key, then the Jina key, each trimmed; blank means absent.
std::pair<std::optional<std::string>, std::optional<std::string>> get_web_search_config();

// The page's text, cut to `max_chars` characters: inline elements join without an added blank (a
// run of blanks in the source is one), block elements and what follows them start lines, <pre>
// keeps its text as it stands, list items get a line each with "- " or their number, an image's alt
// text stands in for it, and empty lines are dropped.
std::string html_to_text(std::string_view html, std::size_t max_chars);
void collect_text_from_element(const html::Node* element, std::string& out);
bool is_error_page(std::string_view text);
std::string extract_ddg_url(std::string_view href);
std::vector<SearchResult> parse_ddg_html_results(std::string_view html, std::size_t max_results);
std::vector<SearchResult> parse_ddg_lite_results(std::string_view html, std::size_t max_results);

util::Result<std::vector<SearchResult>> tavily_search(const WebClient& client, const std::string& key,
                                                      const std::string& query, std::size_t max_results);
util::Result<std::vector<SearchResult>> ddg_search(const WebClient& client, const std::string& query,
                                                   std::size_t max_results);
util::Result<std::vector<SearchResult>> ddg_search_html(const WebClient& client, const std::string& query,
                                                        std::size_t max_results);
util::Result<std::vector<SearchResult>> ddg_search_lite(const WebClient& client, const std::string& query,
                                                        std::size_t max_results);
util::Result<std::string> jina_fetch(const WebClient& client, const std::string& address,
                                     const std::optional<std::string>& jina_key);
util::Result<std::string> direct_fetch(const WebClient& client, const std::string& address,
                                       bool local_approved = false);

}  // namespace web_tools
