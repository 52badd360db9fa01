#pragma once
// Kept connections for model requests. A request takes a libcurl multi handle and its easy handle
// from here and gives them back when it is over; the multi handle's connection cache keeps the
// provider's connection open, so the next request to the same origin skips the TCP (and TLS)
// set-up. The easy handle comes back reset: every option, the proxy, TLS and time limits included,
// is set again by the next request, and libcurl reuses a kept connection only for a request whose
// settings match it. A transfer cut short closes its connection instead of keeping it.
#include <string>
#include <string_view>

typedef void CURL;
typedef void CURLM;

namespace network {

class KeptHandles {
  public:
    // Handles kept for the origin of `url` (scheme, host and port), or fresh ones when none are
    // free. Either handle may be null when libcurl cannot make one.
    static KeptHandles take(std::string_view url);

    KeptHandles() = default;
    KeptHandles(KeptHandles&& other) noexcept;
    KeptHandles& operator=(KeptHandles&& other) noexcept;
    KeptHandles(const KeptHandles&) = delete;
    KeptHandles& operator=(const KeptHandles&) = delete;
    // Takes the easy handle out of the multi handle and gives both back for the next request.
    ~KeptHandles();

    CURL* easy() const { return easy_; }
    CURLM* multi() const { return multi_; }

  private:
    void give_back();

    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
    std::string origin_;
};

// How many handle pairs wait for a next request, over all origins.
std::size_t kept_handle_count();

}  // namespace network
