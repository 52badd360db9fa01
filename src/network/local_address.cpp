// Judging destinations: local addresses, the test resolver and the connection guard.
#include "network/local_address.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/text.hpp"

namespace network {

namespace {

bool local_v4(std::uint32_t host_order) {
    const std::uint32_t a = host_order;
    auto in = [a](std::uint32_t net, int bits) {
        // A zero prefix length gets its own branch because shifting a 32-bit value by 32 is
        // undefined.
        std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        return (a & mask) == net;
    };
    return in(0x7F000000u, 8) ||   // 127/8
           in(0x0A000000u, 8) ||   // 10/8
           in(0xAC100000u, 12) ||  // 172.16/12
           in(0xC0A80000u, 16) ||  // 192.168/16
           in(0xA9FE0000u, 16) ||  // 169.254/16
           in(0x64400000u, 10) ||  // 100.64/10
           in(0x00000000u, 8);     // 0/8, unspecified
}

bool local_v6(const in6_addr& a) {
    const unsigned char* b = a.s6_addr;
    static const unsigned char kZero[16] = {};
    if (std::memcmp(b, kZero, 16) == 0) return true;  // ::
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, kLoop, 16) == 0) return true;         // ::1
    // Only the top two bits of the second byte belong to the /10 prefix, so fe80 to febf match
    // (0xBF & 0xC0 is 0x80) and fec0 does not.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
    // Clearing the lowest bit folds the first bytes FC and FD into one comparison.
    if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
    bool mapped = std::memcmp(b, kZero, 10) == 0 && b[10] == 0xFF && b[11] == 0xFF;
    bool compatible = std::memcmp(b, kZero, 12) == 0;  // ::a.b.c.d (deprecated, still routed by some)
    if (mapped || compatible) {
        std::uint32_t v4 =
            (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
        return local_v4(v4);
    }
    return false;
}

struct TestEntry {
    std::string host;
    long port = 0;
    std::string address;
};

// Reads the environment afresh on each call, so nothing is cached between calls. An entry with
// fewer than two colons is skipped and the rest still count.
std::vector<TestEntry> test_entries() {
    std::vector<TestEntry> out;
    const char* v = std::getenv(kTestResolveVariable);
    if (v == nullptr || *v == '\0') return out;
    std::string_view all(v);
    while (!all.empty()) {
        std::size_t comma = all.find(',');
        std::string_view one = util::trim(all.substr(0, comma));
        // The remainder advances before the entry is checked, so the `continue` statements below
        // cannot loop on the same entry. Without a further comma it becomes empty, which ends the
        // loop.
        all = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 1);
        std::size_t c1 = one.find(':');
        if (c1 == std::string_view::npos) continue;
        // Only the first two colons split the entry, leaving an IPv6 address whole:
        // "a.test:443:[::1]" gives host a.test, port 443 and, once the brackets are removed,
        // address ::1.
        std::size_t c2 = one.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        TestEntry e;
        e.host = util::ascii_lower(one.substr(0, c1));
        e.port = std::atol(std::string(one.substr(c1 + 1, c2 - c1 - 1)).c_str());
        e.address = std::string(one.substr(c2 + 1));
        if (e.address.size() > 2 && e.address.front() == '[' && e.address.back() == ']')
            e.address = e.address.substr(1, e.address.size() - 2);
        out.push_back(std::move(e));
    }
    return out;
}

// Test entries match by name alone, whatever their port, and a single match keeps the system
// resolver from being asked. An empty result covers a failed look-up as well as a forbidden one;
// callers decide what that means.
std::vector<std::string> resolve_all(const std::string& host) {
    std::vector<std::string> out;
    for (const auto& e : test_entries())
        if (e.host == util::ascii_lower(host)) out.push_back(e.address);
    if (!out.empty() || !may_look_up(host)) return out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
    for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (p->ai_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, text, sizeof text);
        else if (p->ai_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, text, sizeof text);
        if (text[0] != '\0') out.emplace_back(text);
    }
    ::freeaddrinfo(res);
    return out;
}

// Compares text exactly, port included, so an entry must spell the address as the caller does.
// IPv6 takes no brackets here: ::1 on port 8080 is looked for as "::1:8080".
bool test_public(const std::string& address, long port) {
    const char* v = std::getenv(kTestPublicVariable);
    if (v == nullptr || *v == '\0') return false;
    std::string_view all(v);
    const std::string wanted = address + ":" + std::to_string(port);
    while (!all.empty()) {
        std::size_t comma = all.find(',');
        if (util::trim(all.substr(0, comma)) == wanted) return true;
        all = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 1);
    }
    return false;
}

// Gives an empty string for a family other than IPv4 and IPv6.
std::string address_text(const sockaddr* a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
    else if (a->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
    return text;
}

}  // namespace

static long port_of(const sockaddr* a) {
    if (a->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port);
    if (a->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(a)->sin6_port);
    return 0;
}

bool is_local_address(const sockaddr* address) {
    if (address == nullptr) return false;
    // This exemption has to come before the range checks, since it exists to overrule them for
    // loopback addresses.
    if (test_public(address_text(address), port_of(address))) return false;
    if (address->sa_family == AF_INET)
        return local_v4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
    if (address->sa_family == AF_INET6)
        return local_v6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    // Unix sockets and anything else that is no internet address stay on this machine.
    return true;
}

// inet_pton accepts numeric addresses only, so a host name is answered with false and no look-up
// takes place.
bool is_local_address_text(std::string_view text) {
    std::string t(text);
    in_addr v4{};
    if (::inet_pton(AF_INET, t.c_str(), &v4) == 1) return local_v4(ntohl(v4.s_addr));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, t.c_str(), &v6) == 1) return local_v6(v6);
    return false;
}

util::Result<Destination> parse_destination(std::string_view url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
    if (!h) return util::err("无效的网址");
    std::string text(url);
    if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return util::err("无效的网址");
    Destination d;
    // Copies the part out and frees libcurl's allocation. When the part is absent, `out` keeps its
    // old value.
    auto part = [&](CURLUPart which, std::string& out) {
        char* v = nullptr;
        if (curl_url_get(h.get(), which, &v, 0) != CURLUE_OK || v == nullptr) return false;
        out = v;
        curl_free(v);
        return true;
    };
    if (!part(CURLUPART_SCHEME, d.scheme)) return util::err("无效的网址");
    d.scheme = util::ascii_lower(d.scheme);
    // A missing host is no error at this point: it stays empty, and callers test for that
    // themselves.
    part(CURLUPART_HOST, d.host);
    if (d.host.size() > 2 && d.host.front() == '[' && d.host.back() == ']')
        d.host = d.host.substr(1, d.host.size() - 2);
    // inet_pton does not take a zone suffix, so fe80::1%eth0 is cut to fe80::1.
    if (auto zone = d.host.find('%'); zone != std::string::npos) d.host.resize(zone);
    char* port = nullptr;
    // The flag fills in the scheme's default, 443 for https, when the URL names no port. A scheme
    // without a known default leaves the port at 0.
    if (curl_url_get(h.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port != nullptr) {
        d.port = std::atol(port);
        curl_free(port);
    }
    return d;
}

// Judges in order of cost: reserved names first, then numeric hosts, and name resolution last.
// Trailing dots are dropped beforehand so that "localhost." is recognised too.
util::Result<bool> destination_is_local(std::string_view url, bool unresolved_is_local) {
    auto d = VX_TRY(parse_destination(url));
    std::string host = util::ascii_lower(d.host);
    while (!host.empty() && host.back() == '.') host.pop_back();
    // A URL without a host counts as local, the stricter of the two answers.
    if (host.empty()) return true;
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    auto local = [&](const std::string& a) { return is_local_address_text(a) && !test_public(a, d.port); };
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return local(host);
    const std::vector<std::string> addresses = resolve_all(host);
    if (addresses.empty()) return unresolved_is_local;
    // One local address among several is enough, because the connection might go to any of them.
    for (const std::string& a : addresses)
        if (local(a)) return true;
    return false;
}

bool may_look_up(std::string_view name) {
    // Presence alone switches the restriction on; a variable set to an empty value counts as well.
    if (std::getenv(kTestNoLookupVariable) == nullptr) return true;
    std::string host = util::ascii_lower(name);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    while (!host.empty() && host.back() == '.') host.pop_back();
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return true;
    return host == "localhost" || host.ends_with(".localhost");
}

namespace {

// libcurl calls these before it resolves a name that is not in its cache (which holds the
// CURLOPT_RESOLVE entries); a non-zero answer fails the look-up. The callback is not told the
// name: the one resolved is the proxy's, or the address the handle is aimed at.
int look_up_aimed_host(void*, void*, void* easy) {
    char* url = nullptr;
    curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_EFFECTIVE_URL, &url);
    // A missing URL becomes empty text, which fails to parse and so refuses the look-up.
    auto d = parse_destination(url != nullptr ? url : "");
    return d.ok() && may_look_up(d.value().host) ? 0 : 1;
}

// Chosen by hold_look_ups when the proxy's URL cannot be parsed or its host may not be looked up.
int look_up_nothing(void*, void*, void*) { return 1; }

}  // namespace

void hold_look_ups(CURL* easy, std::string_view proxy_url, std::string_view no_proxy) {
    if (std::getenv(kTestNoLookupVariable) == nullptr) return;
    // The default check covers direct requests, and also proxies where the target may still be
    // resolved here: socks4, socks5, or any proxy with a `no_proxy` list.
    curl_resolver_start_callback check = &look_up_aimed_host;
    if (!proxy_url.empty()) {
        std::string text(proxy_url);
        if (text.find("://") == std::string::npos) text = "http://" + text;
        auto proxy = parse_destination(text);
        if (!proxy.ok() || !may_look_up(proxy.value().host)) {
            check = &look_up_nothing;
        } else if (no_proxy.empty() && (proxy.value().scheme.starts_with("http") ||
                                        proxy.value().scheme == "socks4a" || proxy.value().scheme == "socks5h")) {
            // The proxy resolves the target; the only name looked up here is the proxy's, allowed.
            check = nullptr;
        }
    }
    // A null `check` is set as well, which clears a callback left from an earlier aim of the same
    // handle.
    curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, check);
    curl_easy_setopt(easy, CURLOPT_RESOLVER_START_DATA, easy);
}

TestResolver::TestResolver() {
    curl_slist* list = nullptr;
    for (const auto& e : test_entries()) {
        // Puts back the brackets that test_entries removed, so the colons of an IPv6 address stay
        // apart from the entry's separators.
        std::string address = e.address.find(':') != std::string::npos ? "[" + e.address + "]" : e.address;
        list = curl_slist_append(list, (e.host + ":" + std::to_string(e.port) + ":" + address).c_str());
    }
    list_ = list;
}

TestResolver::~TestResolver() {
    curl_slist_free_all(static_cast<curl_slist*>(list_));
}

void TestResolver::apply(CURL* easy) const {
    // libcurl keeps the pointer without copying the list, so this object must outlive the
    // transfers of the handle.
    if (list_ != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, static_cast<curl_slist*>(list_));
}

LocalConnectionGuard::LocalConnectionGuard(std::vector<Endpoint> allowed) : allowed_(std::move(allowed)) {}

namespace {

curl_socket_t guarded_open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* guard = static_cast<LocalConnectionGuard*>(self);
    // Runs once the address is known but before a socket exists, so a refused destination receives
    // no packet; CURL_SOCKET_BAD makes the connection attempt fail.
    if (!guard->admit(&address->addr)) return CURL_SOCKET_BAD;
    return ::socket(address->family, address->socktype, address->protocol);
}

}  // namespace

void LocalConnectionGuard::apply(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &guarded_open_socket);
    // The handle stores this object's address, so the guard must stay alive and in place while the
    // handle can open connections.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
}

bool LocalConnectionGuard::admit(const sockaddr* target) {
    if (!is_local_address(target)) return true;
    Endpoint to{address_text(target), port_of(target)};
    for (const auto& ok : allowed_)
        if (ok == to) return true;
    const std::string& text = to.address;
    refused_ = true;
    refused_address_ = text;
    return false;
}

namespace {

// The port a proxy URL names, else the one libcurl takes for its scheme.
long proxy_port(const std::string& url, const Destination& d) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
    char* port = nullptr;
    if (h && curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(h.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK && port != nullptr) {
        long explicit_port = std::atol(port);
        curl_free(port);
        return explicit_port;
    }
    return d.scheme == "https" ? 443 : 1080;
}

}  // namespace

std::vector<Endpoint> proxy_addresses(std::string_view configured_proxy_url) {
    std::vector<std::string> urls;
    // A configured proxy replaces the environment's variables entirely; they are read only when it
    // is blank.
    if (!util::is_blank(configured_proxy_url)) {
        urls.emplace_back(configured_proxy_url);
    } else {
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            if (const char* v = std::getenv(name); v != nullptr && *v != '\0') urls.emplace_back(v);
    }
    std::vector<Endpoint> out;
    // Iterates over copies because a URL without a scheme gets one prepended before parsing.
    for (std::string u : urls) {
        if (u.find("://") == std::string::npos) u = "http://" + u;
        auto d = parse_destination(u);
        if (!d || d->host.empty()) continue;
        const long port = proxy_port(u, *d);
        if (is_local_address_text(d->host)) {
            out.push_back({d->host, port});
            continue;
        }
        // Each address the name resolves to is listed with the same port, since libcurl may
        // connect to any of them.
        for (auto& a : resolve_all(d->host)) out.push_back({std::move(a), port});
    }
    return out;
}

}  // namespace network
