#include "llm/transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "llm/sse.hpp"
#include "network/curl_global.hpp"
#include "util/text.hpp"

namespace llm::detail {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollSlice{50};
// What a stopped reader lets go before the transfer is ended: more than a stream sends after its end.
constexpr std::size_t kDroppedAfterStop = std::size_t{1} << 20;
constexpr long kReceiveBufferBytes = 128 * 1024;

bool is_token_char(unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); });
}

// A value may hold visible characters, blanks and tabs; line breaks would smuggle extra headers.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

void append_custom_headers(PostRequest& request, const HeaderMap& custom_headers) {
    for (const auto& [name, value] : custom_headers) request.headers.emplace_back(name, value);
}

std::string decode_body(const std::string& bytes, const std::string& content_type) {
    std::string type = lower(content_type);
    auto at = type.find("charset=");
    if (at != std::string::npos) {
        std::string cs = type.substr(at + 8);
        cs.erase(std::remove(cs.begin(), cs.end(), '"'), cs.end());
        cs = cs.substr(0, cs.find_first_of("; "));
        if (cs == "iso-8859-1" || cs == "latin1" || cs == "latin-1") {
            std::string out;
            out.reserve(bytes.size());
            for (unsigned char c : bytes) {
                if (c < 0x80) {
                    out += static_cast<char>(c);
                } else {
                    out += static_cast<char>(0xC0 | (c >> 6));
                    out += static_cast<char>(0x80 | (c & 0x3F));
                }
            }
            return out;
        }
    }
    std::string out;
    out.reserve(bytes.size());
    append_utf8_lossy(out, bytes);
    return out;
}

HttpExchange::HttpExchange(const network::HttpClient& client, PostRequest request)
    : guard_(client, request.url), request_(std::move(request)) {
    // Kept handles: a connection the last request to this provider left open is used again.
    handles_ = network::KeptHandles::take(request_.url);
    easy_ = handles_.easy();
    multi_ = handles_.multi();
    // The URL first: the environment's proxy is chosen by its scheme.
    network::apply_to_curl(client, easy_, request_.url);
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HttpExchange::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HttpExchange::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // A fast stream is read in pieces of up to 128 KB (libcurl's default is 16 KB): what has piled
    // up in the socket since the last read comes in one wake, one receive and one call of the
    // reader instead of eight; a slow stream's pieces still come as soon as they arrive.
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    for (const auto& [name, value] : request_.headers) {
        if (!valid_header_name(name)) {
            invalid_header_ = "invalid HTTP header name: " + name;
            break;
        }
        if (!valid_header_value(value)) {
            invalid_header_ = "invalid HTTP header value for " + name;
            break;
        }
        // "Name;" sends a header with an empty value; "Name:" would remove it.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        header_list_ = curl_slist_append(header_list_, line.c_str());
    }
    // No "Expect: 100-continue" round trip for large bodies.
    header_list_ = curl_slist_append(header_list_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
}

HttpExchange::~HttpExchange() {
    // The handles go back to the kept ones when `handles_` goes.
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    curl_slist_free_all(header_list_);
}

std::size_t HttpExchange::on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* ex = static_cast<HttpExchange*>(self);
    if (!ex->guard_.admit_head(size * count)) return 0;
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        auto sp = line.find(' ');
        long code = 0;
        if (sp != std::string_view::npos)
            for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]));
                 ++i)
                code = code * 10 + (line[i] - '0');
        ex->status_ = code;
        ex->content_type_.clear();
    } else if (line == "\r\n" || line == "\n") {
        // The end of a header block; interim answers (1xx) are followed by the real one.
        if (ex->status_ >= 200) ex->headers_done_ = true;
    } else {
        auto colon = line.find(':');
        if (colon != std::string_view::npos && lower(line.substr(0, colon)) == "content-type")
            ex->content_type_ = std::string(util::trim(line.substr(colon + 1)));
    }
    return size * count;
}

std::size_t HttpExchange::on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* ex = static_cast<HttpExchange*>(self);
    ex->headers_done_ = true;
    const std::size_t n = size * count;
    if (ex->reader_stopped_) {
        // The reader has what it wanted. A short rest (a stream's last bytes after its end) is let
        // go so the connection ends cleanly; past that the transfer is ended, or one pass of the
        // client would go on inflating a compressed body by the gigabyte.
        ex->dropped_ += n;
        return ex->dropped_ <= kDroppedAfterStop ? n : 0;
    }
    const BodyReader* reader = ex->reader_;
    if (reader == nullptr && ex->streamed_ != nullptr && ex->status_ >= 200 && ex->status_ <= 299)
        reader = ex->streamed_;
    if (reader != nullptr) {
        ex->handed_out_ = true;
        if (!(*reader)(std::string_view(data, n))) ex->reader_stopped_ = true;
        return n;
    }
    // A body read whole (a one-shot answer, an error's text) is held here, so it is bounded here;
    // a stream's reader bounds its round itself.
    if (!ex->guard_.admit_body(n)) return 0;
    ex->pending_.append(data, n);
    return n;
}

void HttpExchange::stream_body_to(const BodyReader& read) {
    streamed_ = &read;
}

void HttpExchange::record_failure(int code) {
    failed_ = true;
    failure_ = guard_.explain(code, network::transfer_failure_text(code, error_buffer_, headers_done_));
}

void HttpExchange::pump(std::chrono::milliseconds wait) {
    int numfds = 0;
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), &numfds);
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        finished_ = true;
        if (msg->data.result != CURLE_OK) record_failure(msg->data.result);
    }
}

HttpExchange::Sent HttpExchange::send(const CancelReceiver& cancel) {
    if (cancel.get()) return Sent::Cancelled;
    if (!invalid_header_.empty()) {
        failure_ = invalid_header_;
        return Sent::Failed;
    }
    auto wake = cancel.on_change([multi = multi_] { curl_multi_wakeup(multi); });
    curl_multi_add_handle(multi_, easy_);
    int running = 0;
    curl_multi_perform(multi_, &running);
    for (;;) {
        if (cancel.get()) return Sent::Cancelled;
        if (headers_done_) return Sent::Headers;
        if (finished_) {
            if (failed_) return Sent::Failed;
            return Sent::Headers;  // an answer without a body
        }
        pump(kPollSlice);
    }
}

HttpExchange::Read HttpExchange::next_chunk(std::string& chunk, const CancelReceiver& cancel,
                                            std::chrono::milliseconds idle) {
    auto wake = cancel.on_change([multi = multi_] { curl_multi_wakeup(multi); });
    auto deadline = Clock::now() + idle;
    for (;;) {
        if (cancel.get()) return Read::Cancelled;
        if (!pending_.empty()) {
            chunk.swap(pending_);
            pending_.clear();
            return Read::Chunk;
        }
        if (finished_) return failed_ ? Read::Failed : Read::End;
        auto now = Clock::now();
        if (now >= deadline) return Read::TimedOut;
        // Rounded up: a truncated remainder would end the wait up to a millisecond early.
        pump(std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), kPollSlice));
    }
}

HttpExchange::Read HttpExchange::next_pieces(const BodyReader& read, const CancelReceiver& cancel,
                                             std::chrono::milliseconds idle) {
    if (reader_stopped_) return Read::Chunk;
    auto wake = cancel.on_change([multi = multi_] { curl_multi_wakeup(multi); });
    auto deadline = Clock::now() + idle;
    if (cancel.get()) return Read::Cancelled;
    // What arrived with the headers waits in the buffer; it goes first.
    if (!pending_.empty()) {
        std::string first = std::move(pending_);
        pending_.clear();
        if (!read(first)) reader_stopped_ = true;
        return Read::Chunk;
    }
    struct Unset {
        HttpExchange& ex;
        ~Unset() { ex.reader_ = nullptr; }
    } unset{*this};
    reader_ = &read;
    handed_out_ = false;
    for (;;) {
        if (cancel.get()) return Read::Cancelled;
        if (handed_out_) return Read::Chunk;
        if (finished_) return failed_ ? Read::Failed : Read::End;
        auto now = Clock::now();
        if (now >= deadline) return Read::TimedOut;
        pump(std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), kPollSlice));
    }
}

util::Result<std::string> HttpExchange::read_to_end() {
    while (!finished_) pump(kPollSlice);
    if (failed_) return util::err(failure_);
    std::string body = decode_body(pending_, content_type_);
    pending_.clear();
    return body;
}

}  // namespace llm::detail
