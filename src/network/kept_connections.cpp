// The free handle pairs by origin, behind one lock that is never held across a transfer.
#include "network/kept_connections.hpp"

#include <curl/curl.h>

#include <cctype>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "network/curl_global.hpp"

namespace network {

namespace {

// Enough for every turn that runs at once against one provider; more pairs would only hold idle
// sockets open.
constexpr std::size_t kPerOrigin = 16;
constexpr std::size_t kTotal = 64;

struct Pair {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
};

struct Pool {
    // Guards free and count.
    std::mutex mutex;
    std::unordered_map<std::string, std::vector<Pair>> free;
    std::size_t count = 0;
};

// Never destroyed: cleaning handles up after main returns would run after libcurl's and
// OpenSSL's own exit handlers.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

void destroy(Pair p) {
    if (p.easy) curl_easy_cleanup(p.easy);
    if (p.multi) curl_multi_cleanup(p.multi);
}

// "scheme://host:port" in lower case, the part of a URL that decides which connections fit.
std::string origin_of(std::string_view url) {
    std::size_t scheme_end = url.find("://");
    std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    std::size_t end = url.find_first_of("/?#", start);
    std::string out(url.substr(0, end));
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

KeptHandles KeptHandles::take(std::string_view url) {
    KeptHandles out;
    out.origin_ = origin_of(url);
    if (!curl_ready()) return out;
    {
        Pool& p = pool();
        std::lock_guard lock(p.mutex);
        auto it = p.free.find(out.origin_);
        if (it != p.free.end() && !it->second.empty()) {
            out.easy_ = it->second.back().easy;
            out.multi_ = it->second.back().multi;
            it->second.pop_back();
            --p.count;
            return out;
        }
    }
    out.easy_ = curl_easy_init();
    out.multi_ = curl_multi_init();
    return out;
}

KeptHandles::KeptHandles(KeptHandles&& other) noexcept
    : easy_(std::exchange(other.easy_, nullptr)),
      multi_(std::exchange(other.multi_, nullptr)),
      origin_(std::move(other.origin_)) {}

KeptHandles& KeptHandles::operator=(KeptHandles&& other) noexcept {
    if (this != &other) {
        give_back();
        easy_ = std::exchange(other.easy_, nullptr);
        multi_ = std::exchange(other.multi_, nullptr);
        origin_ = std::move(other.origin_);
    }
    return *this;
}

KeptHandles::~KeptHandles() {
    give_back();
}

void KeptHandles::give_back() {
    Pair pair{std::exchange(easy_, nullptr), std::exchange(multi_, nullptr)};
    if (!pair.easy && !pair.multi) return;
    if (!pair.easy || !pair.multi) {
        destroy(pair);
        return;
    }
    // Removing an unfinished transfer closes its connection; a finished one stays in the multi
    // handle's cache. The reset drops every option and callback that pointed at the request.
    curl_multi_remove_handle(pair.multi, pair.easy);
    curl_easy_reset(pair.easy);
    {
        Pool& p = pool();
        std::lock_guard lock(p.mutex);
        auto& list = p.free[origin_];
        if (list.size() < kPerOrigin && p.count < kTotal) {
            list.push_back(pair);
            ++p.count;
            return;
        }
    }
    destroy(pair);
}

std::size_t kept_handle_count() {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    return p.count;
}

}  // namespace network
