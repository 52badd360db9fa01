#pragma once
// The HTTP exchange under every model request: one libcurl easy handle driven through its own
// multi handle, so a waiting call wakes at once when its cancellation watch is set (the watch calls
// curl_multi_wakeup) and the idle limit of a stream is measured exactly. Internal to the module.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/llm.hpp"
#include "network/http_client.hpp"
#include "network/kept_connections.hpp"

struct curl_slist;

namespace llm::detail {

struct PostRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // in sending order, repeats allowed
    std::string body;
};

// Adds the endpoint's custom headers after the fixed ones, in the map's order.
void append_custom_headers(PostRequest& request, const HeaderMap& custom_headers);

class HttpExchange {
  public:
    HttpExchange(const network::HttpClient& client, PostRequest request);
    ~HttpExchange();
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    enum class Sent { Headers, Cancelled, Failed };
    // Starts the request and waits for the status line and headers (the body is not read). The
    // watch is checked before anything leaves the machine and whenever it changes.
    Sent send(const CancelReceiver& cancel);

    long status() const { return status_; }
    const std::string& content_type() const { return content_type_; }
    // The HTTP client's description of the failure after Sent::Failed or Read::Failed.
    const std::string& failure() const { return failure_; }

    enum class Read { Chunk, End, Cancelled, TimedOut, Failed };
    // The next piece of the body: whatever arrived since the last call (at least one byte), the end
    // of the body, or the first of cancellation, `idle` without data, and a transport failure.
    Read next_chunk(std::string& chunk, const CancelReceiver& cancel, std::chrono::milliseconds idle);

    // What a streamed body is handed to: each piece where the client received it, without a copy
    // in between; false stops the reading, the rest of the body is then dropped.
    using BodyReader = std::function<bool(std::string_view piece)>;
    // Set before send(): a successful answer's body goes to `read` from its first byte, including
    // the bytes that arrive with the headers while send() waits, so the start of a fast stream is
    // not held in a buffer of its own either. An answer with an error status keeps its body for
    // read_to_end(). `read` must outlive the exchange's reading.
    void stream_body_to(const BodyReader& read);
    // The same wait as next_chunk, every piece that arrives in it going to `read` (the reader given
    // to stream_body_to) as it comes, so a fast stream never piles up in a buffer of its own
    // between two waits. Chunk means that at least one piece went to `read` (or that `read`
    // stopped the reading).
    Read next_pieces(const BodyReader& read, const CancelReceiver& cancel, std::chrono::milliseconds idle);

    // The rest of the body, decoded by the declared character set (UTF-8 when none); no watch, no
    // idle limit. The error is the client's description.
    util::Result<std::string> read_to_end();

  private:
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
    // One round of the multi handle: waits at most `wait` for activity, then performs.
    void pump(std::chrono::milliseconds wait);
    void record_failure(int code);

    network::TransferGuard guard_;  // the body limit of an answer read whole, the head's, the time
    network::KeptHandles handles_;  // owns the two handles below
    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
    ::curl_slist* header_list_ = nullptr;
    PostRequest request_;
    std::string invalid_header_;  // why the request cannot be sent, found before sending
    char error_buffer_[256] = {};
    std::string pending_;                   // body bytes received and not yet handed out
    const BodyReader* reader_ = nullptr;    // set while next_pieces waits
    const BodyReader* streamed_ = nullptr;  // gets a successful answer's body (stream_body_to)
    bool reader_stopped_ = false;
    std::size_t dropped_ = 0;  // body bytes let go after the reader stopped
    bool handed_out_ = false;  // a piece went to the reader in the current wait
    std::string content_type_;
    std::string failure_;
    long status_ = 0;
    bool headers_done_ = false;
    bool finished_ = false;  // the transfer is over (see failure_ for how)
    bool failed_ = false;
};

// The body as text by the declared character set: ISO-8859-1 is converted, everything else is
// read as UTF-8 with invalid bytes replaced by U+FFFD.
std::string decode_body(const std::string& bytes, const std::string& content_type);

}  // namespace llm::detail
