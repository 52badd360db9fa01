/*
 * Performs one blocking HTTP exchange through libcurl and hands the answer to the caller's
 * handlers as it arrives, rather than collecting the body. The header callback builds the head
 * line by line and calls on_head once the final head is complete; the body callback then passes on
 * each decoded piece. Both share one StreamState, whose guard can end the transfer when a limit is
 * passed. The call returns the head, or an error text when the transfer failed, but a stop asked
 * for by on_head counts as success.
 */
#include "network/http_stream.hpp"
#include "network/proxy_refusal.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "network/curl_global.hpp"
#include "util/url.hpp"

namespace network {

namespace {

// Compares header names without regard to case. The casts matter because std::tolower is undefined
// for a negative char.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Lives on the stack of perform_streamed for one transfer; handlers is borrowed from its caller.
struct StreamState {
    StreamState(const HttpClient& client, std::string_view url) : guard(client, url) {}
    TransferGuard guard;
    const StreamHandlers* handlers = nullptr;
    StreamHead head;
    bool head_done = false;
    bool stopped = false;  // on_head asked to end the exchange
};

std::size_t on_stream_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* st = static_cast<StreamState*>(user);
    if (!st->guard.admit_head(size * count)) return 0;
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // Each status line starts a fresh head, so fields of an interim 1xx answer don't mix with
        // the final ones.
        st->head = StreamHead{};
        std::size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            long status = 0;
            // For "HTTP/1.1 404 Not Found" the digits after the first space build 4, 40, 404, and
            // the next space ends the loop.
            for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]));
                 ++i)
                status = status * 10 + (line[i] - '0');
            st->head.status = status;
        }
    } else if (line.empty()) {
        // The end of one head; a 1xx head is followed by the real one.
        if (st->head.status >= 200 && !st->head_done) {
            // Set before the call and never cleared, so a later empty line can't run on_head
            // twice.
            st->head_done = true;
            if (st->handlers->on_head && !st->handlers->on_head(st->head)) {
                st->stopped = true;
                return 0;  // ends the transfer
            }
        }
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        // Trailer fields after a chunked body arrive here too, so the returned head may hold
        // fields that on_head did not see.
        st->head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
}

std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* st = static_cast<StreamState*>(user);
    std::size_t n = size * count;
    // Any count other than the one offered makes libcurl abort with a write error.
    if (!st->guard.admit_body(n)) return 0;
    if (n > 0 && st->handlers->on_body) st->handlers->on_body(std::string_view(data, n));
    return n;
}

}  // namespace

// Gives the first match when a name repeats; the pointer is into headers and lasts only while that
// vector is unchanged.
const std::string* StreamHead::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (same_name(k, name)) return &v;
    return nullptr;
}

util::Result<StreamHead> perform_streamed(const HttpClient& client, const HttpRequest& request,
                                          const StreamHandlers& handlers) {
    VX_TRY(curl_ready());
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return util::err(curl_easy_strerror(CURLE_FAILED_INIT));
    CURL* h = easy.get();
    apply_to_curl(client, h, request.url);
    // A 3xx answer goes to the caller as it is.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);

    if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!request.body.empty() || request.method == "POST") {
        // The explicit size lets the body hold zero bytes. libcurl keeps only the pointer, so
        // request.body must stay unchanged until the transfer ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    auto append = [&](const std::string& line) {
        if (curl_slist* next = curl_slist_append(headers.get(), line.c_str())) {
            // The returned pointer heads the same list with the line added, so ownership is
            // released first; a plain reset would free the nodes still in use.
            headers.release();
            headers.reset(next);
        }
    };
    bool has_expect = false, has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        // libcurl sends "Name;" as a header with an empty value, whereas "Name:" would remove that
        // header.
        append(value.empty() ? name + ";" : name + ": " + value);
        if (same_name(name, "expect")) has_expect = true;
        if (same_name(name, "content-type")) has_content_type = true;
    }
    // Removes the Expect header libcurl may add to larger bodies, which would hold the body back
    // awaiting a 100 answer.
    if (!has_expect) append("Expect:");
    // A POST without a body type of its own must not claim to be a form.
    if (!has_content_type && request.method == "POST" && request.body.empty()) append("Content-Type:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    StreamState st(client, request.url);
    st.handlers = &handlers;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_stream_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_stream_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);

    CURLcode rc = curl_easy_perform(h);
    // Tested before rc, because the callback's 0 makes libcurl report an error here.
    if (st.stopped) return std::move(st.head);
    if (rc != CURLE_OK) {
        if (auto refused = proxy_connect_refusal(h)) return util::err(*refused);
        std::string text = st.guard.explain(rc, transfer_failure_text(rc, error_buffer, st.head_done));
        return util::err(util::url::redact_query_values_in(text, request.url));
    }
    if (!st.head_done) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &st.head.status);
    return std::move(st.head);
}

}  // namespace network
