// The web tools' requests and executors.
#include "web_tools/web_tools.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/json.hpp"
#include "config/unified.hpp"
#include "network/curl_global.hpp"
#include "network/proxy_refusal.hpp"
#include "network/local_address.hpp"
#include "util/text.hpp"
#include "web_tools/page_decoding.hpp"

namespace web_tools {

namespace {

using namespace std::chrono_literals;

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
// Used by build_client both as the time to connect and as the time for a whole transfer.
constexpr auto kRequestLimit = std::chrono::milliseconds(30000);
// Tries of a search, and of the page reader before a page is fetched directly.
constexpr std::size_t kAttempts = 2;
constexpr std::size_t kDefaultMaxResults = 5;
constexpr std::size_t kMaxResultsCap = 10;
constexpr std::size_t kPageChars = tools::kWebFetchMaxChars;
constexpr auto kSearchPause = 500ms;
constexpr auto kJinaPause = 300ms;
// Bytes of a response body kept: far more than any answer uses, and a page that streams without end
// cannot fill the memory.
constexpr std::size_t kMaxBodyBytes = 16u * 1024u * 1024u;
// Said both when an address is refused before any request and when a connection or redirect is
// refused during the direct fetch.
constexpr std::string_view kLocalRefused = "目标是本机或内网地址，需经用户批准才能访问";
// Redirects a fetch follows, each judged before it is asked for.
constexpr int kMaxRedirects = 10;

// ---- where the services are

std::string base_url(const char* variable, const char* fallback) {
    // A variable set to an empty string counts as unset. Trailing slashes are removed so that
    // callers can append a path that starts with one and get exactly one slash.
    const char* v = std::getenv(variable);
    std::string url = (v != nullptr && *v != '\0') ? v : fallback;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string tavily_url() {
    return base_url("VEXALO_TAVILY_BASE_URL", "https://api.tavily.com") + "/search";
}
std::string ddg_html_url() {
    return base_url("VEXALO_DDG_HTML_BASE_URL", "https://html.duckduckgo.com") + "/html/";
}
std::string ddg_lite_url() {
    return base_url("VEXALO_DDG_LITE_BASE_URL", "https://lite.duckduckgo.com") + "/lite/";
}
std::string jina_url() {
    return base_url("VEXALO_JINA_BASE_URL", "https://r.jina.ai") + "/";
}

// ---- one request

using Headers = std::vector<std::pair<std::string, std::string>>;

// What came of one request, failed or not. Callers read error together with answered: an error
// without an answer is a failed request, an error after it is a body that broke off. An HTTP
// status such as 404 is no error here, so the status must be checked separately.
struct Exchange {
    bool answered = false;  // the final response's headers arrived
    // Stays 0 when no response was received.
    long status = 0;
    std::string content_type;
    // The bytes as received, not yet decoded to UTF-8, and never more than kMaxBodyBytes.
    std::string body;
    std::optional<std::string> error;  // the transfer failed (before or after `answered`)
};

// What a request to a model-chosen address gets on top: the test resolver, and, unless the user
// approved a local destination, the refusal of every local connection (redirects included).
struct Guard {
    network::TestResolver resolver;
    network::LocalConnectionGuard connections;
    bool allow_local = false;
    bool through_proxy = false;  // then the proxy connects: each redirect's host is judged by name
    // Set by send when it stops at a redirect. The transfer itself succeeded then, so this flag is
    // the only sign of the refusal and must be read before the exchange is used.
    bool redirect_refused = false;
};

// Whether a redirect of a guarded request may be followed to `target` (absolute: libcurl resolves a
// relative or scheme-relative Location against the address it answered). Through a proxy the
// connection guard sees only the proxy, so the target's host is judged here, and a name this
// program cannot resolve is not known to be outside.
bool may_follow(const Guard& guard, std::string_view target) {
    // Without a proxy every target is let through here, because the connection guard applied in
    // send sees the real address being connected to.
    if (guard.allow_local || !guard.through_proxy) return true;
    constexpr bool kUnresolvedIsLocal = true;
    auto local = network::destination_is_local(target, kUnresolvedIsLocal);
    // An address whose destination cannot be judged is not followed.
    return local && !*local;
}

// The state the two libcurl callbacks share with send; they get it as their user pointer, so it
// must stay in place while a transfer runs.
struct Transfer {
    Guard* guard = nullptr;
    Exchange ex;
    bool redirecting = false;  // the response in progress is one that libcurl follows
    bool has_location = false;
    // Tells a transfer ended on purpose at the size limit from a real write error, as libcurl
    // reports both with the same code.
    bool capped = false;
};

std::string lower_ascii(std::string_view s) {
    return util::ascii_lower(s);
}

// libcurl hands over one header line per call, and the lines of several responses can pass through
// one transfer. A status line starts a response, and the empty line ends its headers.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // What an earlier response said must not describe this one: a redirect's Content-Type
        // would otherwise choose the encoding of the final page.
        t->ex.content_type.clear();
        t->has_location = false;
        long code = 0;
        if (std::size_t sp = line.find(' '); sp != std::string_view::npos)
            code = std::atol(std::string(line.substr(sp + 1, 3)).c_str());
        // The code is the three characters after the first space: "HTTP/1.1 302 Found" gives 302.
        // Other 3xx codes, such as 304, count as a final answer.
        t->redirecting = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    } else if (line.empty()) {
        // A redirect status without a Location leads nowhere, so that response is the answer
        // itself.
        if (!(t->redirecting && t->has_location)) t->ex.answered = true;
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string name = lower_ascii(line.substr(0, colon));
        std::string_view value = util::trim(line.substr(colon + 1));
        if (name == "content-type") t->ex.content_type = std::string(value);
        if (name == "location") t->has_location = true;
    }
    // Any other count would make libcurl abort the transfer.
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    // Cannot wrap around, since the body never grows past the limit. With 10 bytes of room and 25
    // arriving, 10 are kept and the transfer ends.
    std::size_t room = kMaxBodyBytes - t->ex.body.size();
    if (n > room) {
        t->ex.body.append(data, room);
        t->capped = true;
        return 0;  // ends the transfer; what was kept stands
    }
    t->ex.body.append(data, n);
    return n;
}

// Runs one request to its end and reports through the returned Exchange. Without a guard libcurl
// follows redirects by itself; with one, the loop below follows them one at a time on the same
// handle, so the options set here hold for each hop. A caller that passes a guard must look at its
// refusal marks as well.
Exchange send(const WebClient& client, const char* method, const std::string& url, const Headers& headers,
              const std::string& body, Guard* guard = nullptr) {
    Transfer t;
    t.guard = guard;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(network::curl_ready() ? curl_easy_init() : nullptr,
                                                             curl_easy_cleanup);
    if (!easy) {
        t.ex.error = curl_easy_strerror(CURLE_FAILED_INIT);
        return t.ex;
    }
    CURL* h = easy.get();
    // The proxy taken from the environment depends on the address's scheme: set for each address.
    std::string aimed;
    // Run again for each redirect target. The address is remembered because the error messages at
    // the end ask about the proxy used for the last one.
    auto aim = [&](const std::string& address) {
        aimed = address;
        network::apply_to_curl(client.http, h, address);
        curl_easy_setopt(h, CURLOPT_USERAGENT, client.user_agent.c_str());
    };
    aim(url);
    // A guarded request follows its redirects itself, judging each target before it is asked for.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, guard == nullptr ? 1L : 0L);
    // Limits only the redirects libcurl follows; the guarded loop counts its own against the same
    // number.
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    // Only the web: a file:// address (or a redirect to one) never reads a local file.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (std::string_view(method) == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // The size is given explicitly, so the body is not measured up to its first zero byte.
        // libcurl does not copy data set with CURLOPT_POSTFIELDS, so body has to live until the
        // transfer is over.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    }
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    // A header name with nothing after the colon removes that header: libcurl then does not send
    // "Expect: 100-continue" and wait for the server's go-ahead before a larger body.
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned(list, curl_slist_free_all);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    char error_buffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (guard != nullptr) {
        guard->resolver.apply(h);
        // With local access approved the connection guard is left off altogether; the resolver is
        // applied either way.
        if (!guard->allow_local) guard->connections.apply(h);
    }
    CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.ex.status);
    // Runs only for guarded requests. The callbacks left redirecting set if the last response was
    // a redirect, and the loop ends at the first response that is none or at the first failure.
    for (int redirects = 0; guard != nullptr && rc == CURLE_OK && t.redirecting; ++redirects) {
        char* next = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
        if (next == nullptr) break;  // no usable Location: the redirect is the answer
        const std::string target = next;
        // Ten redirects are followed, counted 0 to 9; an eleventh fails with a message put in the
        // buffer by hand, because no transfer ran that could have written one.
        if (redirects == kMaxRedirects) {
            rc = CURLE_TOO_MANY_REDIRECTS;
            std::snprintf(error_buffer, sizeof error_buffer, "Maximum (%d) redirects followed", kMaxRedirects);
            break;
        }
        // The judgement comes before aim and perform, so a refused target never gets a request.
        if (!may_follow(*guard, target)) {
            guard->redirect_refused = true;
            break;
        }
        // Drops everything the redirect response left behind, so that its body is not joined to
        // the next one and its flags do not steer the loop.
        t.ex = Exchange{};
        t.has_location = false;
        t.redirecting = false;
        t.capped = false;
        error_buffer[0] = '\0';
        aim(target);
        rc = curl_easy_perform(h);
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.ex.status);
    }
    // Reaching the size limit shows up as a write error but counts as success, with the body kept
    // up to the limit. For real failures the more specific explanations about a proxy are tried
    // first, and libcurl's own text is the last resort.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.capped)) {
        // A proxy's refusal is said as the proxy's, not as the site's or the transport's.
        if (auto refused = network::proxy_connect_refusal(h)) t.ex.error = *refused;
        else if (t.ex.status == 407) t.ex.error = *network::proxy_refusal_text(407);
        else if (auto silent = network::silence_bounded_proxy(client.http, aimed);
                 silent && rc == CURLE_ABORTED_BY_CALLBACK)
            t.ex.error = network::proxy_silence_text(*silent, client.http.connect_timeout);
        else
            t.ex.error =
                error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    }
    return t.ex;
}

// Whether the call's requests go through a proxy: the configured one, or one the environment names.
bool through_proxy(const WebClient& client) {
    // An empty configured address leaves only the environment to name a proxy.
    return !network::proxy_addresses(client.http.proxy ? client.http.proxy->url : std::string()).empty();
}

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// The body as text in the encoding its response or the page itself names (UTF-8 otherwise); bytes
// that do not decode become U+FFFD.
std::string body_text(const Exchange& ex) {
    return decode_page(ex.body, ex.content_type);
}

// Encodes one form value byte by byte: a space becomes '+', a slash (0x2F) becomes "%2F", and a
// non-ASCII character gives one escape for each of its UTF-8 bytes. The unsigned type matters: a
// negative char would index outside kHex.
std::string form_encode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
            c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

const Headers kFormHeaders = {{"Content-Type", "application/x-www-form-urlencoded"}};

// Cuts at a code point boundary and not at a byte count, so the text kept does not end in half a
// character.
std::string first_code_points(const std::string& text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t seen = 0; seen < n && pos < text.size(); ++seen) util::decode_utf8(text, pos);
    return text.substr(0, pos);
}

tools::ToolResult failure(std::string message) {
    return {"", std::move(message), false};
}
tools::ToolResult success(std::string output) {
    return {std::move(output), std::nullopt, true};
}

// Turns the parser's exception into an error value, so malformed arguments become a failed tool
// result.
util::Result<app::Json> parse_arguments(const std::string& arguments) {
    try {
        return app::Json::parse(arguments);
    } catch (const app::Json::exception& e) {
        return util::err(std::string("解析参数失败: ") + e.what());
    }
}

// A non-blank text member, trimmed.
std::optional<std::string> trimmed_member(const app::Json& args, const char* key) {
    // A non-object, a missing key, a value of another type and a blank text all look the same to
    // the caller: the parameter is missing.
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    std::string text = util::trim_copy(it->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return text;
}

// args must be an object, which the executor has made sure of by finding the query in it first. A
// missing, negative or fractional number gives the default 5, 25 gives 10, and 0 stays 0.
std::size_t max_results_of(const app::Json& args) {
    std::size_t n = kDefaultMaxResults;
    auto it = args.find("max_results");
    if (it != args.end() && it->is_number_integer()) {
        if (it->is_number_unsigned()) {
            // Capped while still 64 bits wide, so a huge number cannot turn into a small one when
            // converted to size_t.
            n = static_cast<std::size_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), kMaxResultsCap));
        } else if (it->get<std::int64_t>() >= 0) {
            n = static_cast<std::size_t>(it->get<std::int64_t>());
        }
    }
    return std::min(n, kMaxResultsCap);
}

// Uses the ordered JSON type so that the members keep the order written here, with the query
// first.
util::Result<std::string> search_output(const std::string& query, const std::vector<SearchResult>& hits) {
    app::OrderedJson j = app::OrderedJson::object();
    j["query"] = query;
    j["total_results"] = hits.size();
    app::OrderedJson list = app::OrderedJson::array();
    for (const SearchResult& h : hits) {
        app::OrderedJson item = app::OrderedJson::object();
        item["title"] = h.title;
        item["url"] = h.url;
        item["content"] = h.content;
        list.push_back(std::move(item));
    }
    j["results"] = std::move(list);
    try {
        // dump throws on text that is not valid UTF-8; the caller gets that as an error value.
        return j.dump(2);
    } catch (const app::OrderedJson::exception& e) {
        return util::err(std::string("序列化搜索结果失败: ") + e.what());
    }
}

// The request and checks shared by both search pages; only the address, the form, the name in
// messages and the parser differ. The page is parsed only after the transfer and the status are
// both good, so an empty list means a page without recognised results.
util::Result<std::vector<SearchResult>> ddg_page(
    const WebClient& client, const std::string& url, const std::string& form, const std::string& name,
    std::vector<SearchResult> (*parse)(std::string_view, std::size_t), std::size_t max_results) {
    Exchange ex = send(client, "POST", url, kFormHeaders, form);
    if (ex.error && !ex.answered) return util::err(name + " 请求失败: " + *ex.error);
    if (ex.error) return util::err("读取 " + name + " 响应失败: " + *ex.error);
    std::string text = body_text(ex);
    if (!is_success(ex.status)) return util::err(name + " 返回 HTTP " + std::to_string(ex.status));
    return parse(text, max_results);
}

}  // namespace

// Made anew for each tool call from the shared configuration, so a changed proxy setting takes
// effect with the next call.
util::Result<WebClient> build_client() {
    // The shared factory readies libcurl and reports when it cannot; its other settings are replaced.
    VX_TRY_PREFIXED(
        "创建 HTTP 客户端失败: ",
        network::build_http_client(network::ProxyScope::LlmChat, config::types::NetworkProxyConfig{}));
    WebClient client;
    client.user_agent = kUserAgent;
    client.http.connect_timeout = kRequestLimit;
    client.http.total_timeout = kRequestLimit;
    const config::types::NetworkProxyConfig& configured =
        config::unified::load_shared_config()->general.network_proxy;
    std::string proxy_url = util::trim_copy(configured.proxy_url);
    // The configured proxy counts only if it is switched on and its address is not blank;
    // otherwise client.http.proxy stays empty.
    if (configured.enabled && !proxy_url.empty()) {
        // Every request of the call, with no exclusion list; an address the client refuses means
        // no proxy at all.
        config::types::NetworkProxyConfig only_url;
        only_url.enabled = true;
        only_url.proxy_url = proxy_url;
        if (auto proxy = network::build_proxy(only_url)) {
            client.http.proxy = std::move(proxy).value();
            client.http.proxy->no_proxy.clear();
        }
    }
    return client;
}

// The first member is the Tavily key, the second the Jina key. A blank stored key comes back as
// nullopt, so callers need only test for presence.
std::pair<std::optional<std::string>, std::optional<std::string>> get_web_search_config() {
    const auto config = config::unified::load_shared_config();
    const auto& general = config->general;
    auto key = [](const std::string& stored) -> std::optional<std::string> {
        std::string k = util::trim_copy(stored);
        if (k.empty()) return std::nullopt;
        return k;
    };
    return {key(general.tavily_api_key), key(general.jina_api_key)};
}

// Asks the service with a JSON body and copies the hits out, leniently about their shape: a
// missing or wrongly typed member becomes an empty string.
util::Result<std::vector<SearchResult>> tavily_search(const WebClient& client, const std::string& key,
                                                      const std::string& query, std::size_t max_results) {
    app::OrderedJson body = app::OrderedJson::object();
    body["api_key"] = key;
    body["query"] = query;
    body["max_results"] = max_results;
    body["search_depth"] = "basic";
    // The dump replaces invalid UTF-8 in the query instead of throwing, since nothing here would
    // catch the exception.
    Exchange ex = send(client, "POST", tavily_url(), {{"Content-Type", "application/json"}},
                       body.dump(-1, ' ', false, app::OrderedJson::error_handler_t::replace));
    if (ex.error && !ex.answered) return util::err("Tavily 请求失败: " + *ex.error);
    if (ex.error) return util::err("解析 Tavily 响应失败: " + *ex.error);
    app::Json answer;
    try {
        answer = app::Json::parse(body_text(ex));
    } catch (const app::Json::exception& e) {
        return util::err(std::string("解析 Tavily 响应失败: ") + e.what());
    }
    std::vector<SearchResult> hits;
    // Valid JSON of an unexpected form counts as no hits and not as an error; the executor then
    // simply tries again.
    if (!answer.is_object()) return hits;
    auto results = answer.find("results");
    if (results == answer.end() || !results->is_array()) return hits;
    auto text = [](const app::Json& item, const char* k) {
        if (!item.is_object()) return std::string();
        auto it = item.find(k);
        return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const app::Json& item : *results) {
        // The limit is also kept on this side, whatever number of results the service sends.
        if (hits.size() >= max_results) break;
        hits.push_back({text(item, "title"), text(item, "url"), text(item, "content")});
    }
    return hits;
}

util::Result<std::vector<SearchResult>> ddg_search_html(const WebClient& client, const std::string& query,
                                                        std::size_t max_results) {
    return ddg_page(client, ddg_html_url(), "q=" + form_encode(query) + "&b=&kl=", "DuckDuckGo",
                    &parse_ddg_html_results, max_results);
}

util::Result<std::vector<SearchResult>> ddg_search_lite(const WebClient& client, const std::string& query,
                                                        std::size_t max_results) {
    return ddg_page(client, ddg_lite_url(), "q=" + form_encode(query), "DuckDuckGo Lite",
                    &parse_ddg_lite_results, max_results);
}

// The Lite page is asked only when the HTML page answered properly but held no results. An error
// from the first page is returned as it is, without a second request.
util::Result<std::vector<SearchResult>> ddg_search(const WebClient& client, const std::string& query,
                                                   std::size_t max_results) {
    auto html_hits = ddg_search_html(client, query, max_results);
    if (!html_hits || !html_hits->empty()) return html_hits;
    return ddg_search_lite(client, query, max_results);
}

// Lets the reader service fetch the page and return it as markdown. A result is success only if
// the status is 2xx and the text neither looks like an error page nor is blank, because the caller
// tries again or fetches directly on any error.
util::Result<std::string> jina_fetch(const WebClient& client, const std::string& address,
                                     const std::optional<std::string>& jina_key) {
    Headers headers = {
        {"Content-Type", "application/json"}, {"X-Return-Format", "markdown"}, {"X-Timeout", "15"}};
    // The service is also used without a key; then no Authorization header is sent.
    if (jina_key) headers.emplace_back("Authorization", "Bearer " + *jina_key);
    app::OrderedJson body = {{"url", address}};
    Exchange ex = send(client, "POST", jina_url(), headers,
                       body.dump(-1, ' ', false, app::OrderedJson::error_handler_t::replace));
    if (ex.error && !ex.answered) return util::err("Jina Reader 请求失败: " + *ex.error);
    if (ex.error) return util::err("读取 Jina Reader 响应失败: " + *ex.error);
    std::string text = body_text(ex);
    if (!is_success(ex.status))
        return util::err("Jina Reader 返回 HTTP " + std::to_string(ex.status) + "，内容可能被目标站点拒绝");
    // Cut first, so the checks below judge exactly the text that would be returned.
    std::string kept = first_code_points(text, kPageChars);
    if (is_error_page(kept)) return util::err("Jina Reader 返回的内容疑似错误页面（403/blocked）");
    if (util::is_blank(kept)) return util::err("Jina Reader 返回空内容");
    return kept;
}

// Requests the page itself from this machine, so this is the request that carries a guard. The
// order of the checks afterwards decides which message the user sees.
util::Result<std::string> direct_fetch(const WebClient& client, const std::string& address, bool local_approved) {
    Headers headers = {{"User-Agent", client.user_agent},
                       {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
                       {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"}};
    std::string proxy_url = client.http.proxy ? client.http.proxy->url : std::string();
    // These addresses go to the connection guard, and whether there are any tells may_follow to
    // judge redirect targets by name.
    std::vector<network::Endpoint> proxies = network::proxy_addresses(proxy_url);
    Guard guard{{}, network::LocalConnectionGuard(proxies), local_approved, !proxies.empty(), false};
    Exchange ex = send(client, "GET", address, headers, "", &guard);
    // Comes before the transfer error: a refused connection also fails the transfer, and the user
    // should hear the reason and not a general connection error. The address is added only when
    // the connection guard did the refusing.
    if (guard.connections.refused() || guard.redirect_refused) {
        std::string where = guard.connections.refused() ? "（" + guard.connections.refused_address() + "）" : "";
        return util::err(std::string(kLocalRefused) + where);
    }
    if (ex.error && !ex.answered) return util::err("直接抓取请求失败: " + *ex.error);
    // A status can be put down to the proxy only when one is in use; without one it goes on to the
    // check of the site's own status.
    if (auto proxy = network::proxy_refusal_text(ex.status); proxy && through_proxy(client))
        return util::err("直接抓取请求失败: " + *proxy);
    // The status is judged before the body is read.
    if (!is_success(ex.status))
        return util::err("目标网站返回 HTTP " + std::to_string(ex.status) + "，拒绝访问");
    // Comes after the status check, so an error page whose body broke off is still reported by its
    // status.
    if (ex.error) return util::err("读取网页内容失败: " + *ex.error);
    return html_to_text(body_text(ex), kPageChars);
}

// Errors in the arguments or the client fail at once; only the search itself is repeated. The
// Tavily key decides the service for all attempts, with no switch to DuckDuckGo when Tavily fails.
tools::ToolResult exec_web_search(const std::string& arguments) {
    auto args = parse_arguments(arguments);
    if (!args) return failure(args.error());
    std::optional<std::string> query = trimmed_member(*args, "query");
    if (!query) return failure("缺少必要参数 query");
    const std::size_t max_results = max_results_of(*args);
    auto client = build_client();
    if (!client) return failure(client.error());
    const std::optional<std::string> tavily_key = get_web_search_config().first;

    std::string last_error;
    for (std::size_t attempt = 1; attempt <= kAttempts; ++attempt) {
        auto hits = tavily_key ? tavily_search(*client, *tavily_key, *query, max_results)
                               : ddg_search(*client, *query, max_results);
        // An empty list is treated like an error here: both lead to another attempt.
        if (hits && !hits->empty()) {
            auto out = search_output(*query, *hits);
            if (!out) return failure(out.error());
            return success(std::move(out).value());
        }
        // Overwritten by each attempt, so the final text speaks of the last one only.
        last_error =
            hits ? "搜索 \"" + *query + "\" 未返回任何结果（第 " + std::to_string(attempt) + " 次尝试）"
                 : hits.error();
        // No pause after the last attempt, as nothing follows it.
        if (attempt < kAttempts) std::this_thread::sleep_for(kSearchPause);
    }
    // The same JSON form as a successful search, with total_results 0 and an empty list.
    auto empty = search_output(*query, {});
    if (!empty) return failure(empty.error());
    // No hit is an answer the model can act on, so it comes back as a success with the advice.
    return success(
        last_error + "\n\n注意：搜索已重试 " + std::to_string(kAttempts) +
        " 次但未获得结果。建议：1) 尝试不同的搜索关键词；2) 使用 web_fetch 直接访问已知网站获取信息。\n\n" +
        *empty);
}

// Answers the question exec_web_fetch asks before it goes out, so both should judge an address
// alike. If no client can be built, only a proxy named by the environment is considered.
util::Result<bool> fetch_destination_is_local(std::string_view url) {
    auto client = build_client();
    const bool proxied = client ? through_proxy(*client) : !network::proxy_addresses("").empty();
    // The flag has the meaning it has in may_follow: behind a proxy, a name that cannot be
    // resolved here counts as local.
    return network::destination_is_local(url, proxied);
}

// Tries the reader service first and a direct request second. The checks of scheme and destination
// come before both, and the address has to pass them before it is sent anywhere.
tools::ToolResult exec_web_fetch(const std::string& arguments, bool local_approved) {
    auto args = parse_arguments(arguments);
    if (!args) return failure(args.error());
    std::optional<std::string> address = trimmed_member(*args, "url");
    if (!address) return failure("缺少必要参数 url");
    // Nothing but a web address goes out, not even to the page reader.
    auto destination = network::parse_destination(*address);
    if (!destination || (destination->scheme != "http" && destination->scheme != "https"))
        return failure("web_fetch 只支持 http:// 或 https:// 网址");
    auto client = build_client();
    if (!client) return failure(client.error());
    if (!local_approved) {
        auto local = network::destination_is_local(*address, through_proxy(*client));
        // A destination that cannot be judged is refused just like a local one.
        if (!local || *local) return failure(std::string(kLocalRefused));
    }
    const std::optional<std::string> jina_key = get_web_search_config().second;

    std::string last_jina_error;
    for (std::size_t attempt = 1; attempt <= kAttempts; ++attempt) {
        auto page = jina_fetch(*client, *address, jina_key);
        if (page) return success(std::move(page).value());
        // Kept because a later failure of the direct fetch reports both reasons.
        last_jina_error = page.error();
        if (attempt < kAttempts) std::this_thread::sleep_for(kJinaPause);
    }
    // Reached only when each reader attempt failed; it is made once, without a retry. The approval
    // is passed on so that the guard can check the connections and redirects of this request.
    auto direct = direct_fetch(*client, *address, local_approved);
    if (!direct)
        return failure("两种抓取方式均失败。Jina Reader: " + last_jina_error +
                       "；直接抓取: " + direct.error());
    // A page can arrive without trouble and still hold no text, for example one built entirely by
    // scripts; that is reported as a failure, not as an empty success.
    if (util::is_blank(*direct))
        return failure("无法从该 URL 获取有效内容。Jina Reader 错误: " + last_jina_error +
                       "；直接抓取也未获得有效内容。");
    return success(std::move(direct).value());
}

}  // namespace web_tools
