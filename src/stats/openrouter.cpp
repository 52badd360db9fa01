// The public OpenRouter model list, read for the default prices of OpenRouter endpoints. The
// request uses a plain client of its own (8-second limit, no configured proxy), as the price list
// is public and must not depend on the user's proxy settings.
#include <curl/curl.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "network/curl_global.hpp"
#include "network/http_client.hpp"
#include "stats/stat.hpp"
#include "util/http_status.hpp"
#include "util/text.hpp"

namespace stats {

namespace {

constexpr const char* kDefaultBaseUrl = "https://openrouter.ai";
// Passed to curl and also set in the guard's limits, so both work with the same 8 seconds.
constexpr long kTimeoutMs = 8000;

// The environment variable replaces the default address when it holds more than blanks. Trailing
// slashes are dropped because the caller adds a path that begins with one; "host//" would
// otherwise give "host///api/v1/models".
std::string base_url() {
    const char* env = std::getenv("VEXALO_OPENROUTER_BASE_URL");
    std::string url = env != nullptr ? util::trim_copy(env) : std::string();
    if (url.empty()) url = kDefaultBaseUrl;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// The whole list of models is a few MB; a larger (or endlessly expanding) answer is refused.
constexpr std::size_t kListLimit = std::size_t{16} << 20;

// State of one transfer, handed to both callbacks as their user pointer. The guard judges the
// sizes before anything is stored, and `body` gathers the accepted bytes.
struct ListSink {
    explicit ListSink(const network::HttpClient& client) : guard(client) {}
    network::TransferGuard guard;
    std::string body;
};

// curl may call this many times with pieces of the body. Returning less than it was given makes
// curl stop with CURLE_WRITE_ERROR, which is how a refusal by the guard ends the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<ListSink*>(user);
    if (!sink->guard.admit_body(size * n)) return 0;
    sink->body.append(data, size * n);
    return size * n;
}

// Header bytes are only counted, not kept; a refusal aborts the transfer in the same way as in
// on_body.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    (void)data;
    return static_cast<ListSink*>(user)->guard.admit_head(size * n) ? size * n : 0;
}

// A JSON number, or a text holding a decimal number; finite and not negative.
std::optional<double> price_value(const nlohmann::json& v) {
    double d = 0;
    if (v.is_number()) {
        d = v.get<double>();
    } else if (v.is_string()) {
        std::string_view t = util::trim(v.get_ref<const std::string&>());
        // std::from_chars does not accept a leading plus sign, so "+0.5" would fail without this.
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        if (t.empty()) return std::nullopt;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
        // The number must use up the whole text: "1.5x" parses as 1.5 but leaves "x" and is
        // refused.
        if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // from_chars also reads words such as "inf" and "nan", so the finite check is needed for texts
    // too.
    if (!std::isfinite(d) || d < 0) return std::nullopt;
    return d;
}

}  // namespace

// Looks up one model's prompt and completion prices, comparing ids without regard to ASCII case or
// outer blanks. An error means the list could not be fetched or parsed; a success without a value
// means it has no usable price for this model.
util::Result<std::optional<OpenRouterPrice>> fetch_openrouter_pricing_from_api(const std::string& model_id) {
    std::string wanted = util::ascii_lower(util::trim(model_id));
    if (wanted.empty()) return std::optional<OpenRouterPrice>();

    CURL* curl = network::curl_ready() ? curl_easy_init() : nullptr;
    if (curl == nullptr) return util::err("创建 OpenRouter 请求客户端失败: curl_easy_init 失败");
    std::string url = base_url() + "/api/v1/models";
    // This client sends nothing here. It only carries the limits, which are filled in before the
    // guard is built from it.
    network::HttpClient limits;
    limits.total_timeout = std::chrono::milliseconds(kTimeoutMs);
    limits.max_body_bytes = kListLimit;
    ListSink sink(limits);
    std::string& body = sink.body;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Accept: application/json");
    // curl writes into this buffer during the transfer, so it must live until the handle is
    // cleaned up.
    char error_buf[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "vexalo-work/0.1");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeoutMs);
    // Keeps curl from using signals for its timeouts, which would be a hazard in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buf);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The header list is not copied by curl, so it can be freed only after the transfer. The
    // status is read above, while the handle still exists.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    if (rc != CURLE_OK) {
        // The buffer's text is more detailed than the general one for the code, but curl may leave
        // it empty. The guard then has the last word on the wording.
        std::string cause = sink.guard.explain(
            rc, error_buf[0] != '\0' ? std::string(error_buf) : std::string(curl_easy_strerror(rc)));
        // Headers arrived but the body broke off: a read failure, not a request failure.
        if (status != 0 &&
            (rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE || rc == CURLE_BAD_CONTENT_ENCODING ||
             rc == CURLE_WRITE_ERROR))
            return util::err("读取 OpenRouter 模型价格响应失败: " + cause);
        return util::err("请求 OpenRouter 模型价格失败: " + cause);
    }
    if (status < 200 || status > 299) {
        std::string code = util::http_status::status_text(status);
        std::string head;
        std::size_t pos = 0, count = 0;
        // Steps over at most 200 code points, so the excerpt of the answer in the message is not
        // cut inside a multi-byte character.
        while (pos < body.size() && count < 200) {
            util::decode_utf8(body, pos);
            ++count;
        }
        head = body.substr(0, pos);
        return util::err("OpenRouter 模型价格接口返回错误 (" + code + "): " + head);
    }

    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(body);
    } catch (const std::exception& e) {
        return util::err(std::string("解析 OpenRouter 模型价格 JSON 失败: ") + e.what());
    }
    // Valid JSON of another shape counts as having no price, not as an error; only text that fails
    // to parse is one.
    if (!doc.is_object()) return std::optional<OpenRouterPrice>();
    auto data = doc.find("data");
    if (data == doc.end() || !data->is_array()) return std::optional<OpenRouterPrice>();
    // The first entry with a matching id and two valid prices wins. A matching entry without them
    // is passed over, so a later one with the same id can still answer.
    for (const auto& item : *data) {
        if (!item.is_object()) continue;
        auto id = item.find("id");
        if (id == item.end() || !id->is_string()) continue;
        if (util::ascii_lower(util::trim(id->get_ref<const std::string&>())) != wanted) continue;
        auto pricing = item.find("pricing");
        if (pricing == item.end() || !pricing->is_object()) continue;
        auto p = pricing->find("prompt");
        auto c = pricing->find("completion");
        if (p == pricing->end() || c == pricing->end()) continue;
        auto pv = price_value(*p);
        auto cv = price_value(*c);
        // Both prices are needed; a model with only one readable price is not returned half
        // filled.
        if (!pv || !cv) continue;
        return std::optional<OpenRouterPrice>(OpenRouterPrice{*pv, *cv});
    }
    return std::optional<OpenRouterPrice>();
}

}  // namespace stats
