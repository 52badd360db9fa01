#pragma once
// Loopback, private and other local destinations: what the web tools may reach only with the
// user's approval. The judgement is made on the address a connection really goes to, so neither a
// name that resolves to 127.0.0.1 nor a redirect to one gets past it.
#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

typedef void CURL;

namespace network {

// Set only by tests: entries in libcurl's CURLOPT_RESOLVE form ("host:port:address"), separated by
// commas, used both by `destination_is_local` and by every guarded request.
inline constexpr const char* kTestResolveVariable = "VEXALO_TEST_RESOLVE";
// Set only by tests: "address:port" entries, separated by commas, that count as public although
// they are loopback addresses (the tests' stand-ins for outside sites).
inline constexpr const char* kTestPublicVariable = "VEXALO_TEST_PUBLIC_ADDRESSES";

// Set only by tests: the system's resolver is never asked. Numeric addresses, localhost and (where
// the test resolver applies) the names kTestResolveVariable lists resolve; any other name fails as
// an unknown name does, so a test that names a host off this machine sends no query for it.
inline constexpr const char* kTestNoLookupVariable = "VEXALO_TEST_NO_LOOKUP";

// Whether `host` may be looked up: always, unless kTestNoLookupVariable is set.
bool may_look_up(std::string_view host);
// Holds a handle's look-ups to `may_look_up` (nothing unless kTestNoLookupVariable is set): a name
// libcurl would ask the resolver for fails with its usual "Could not resolve host". `proxy_url` is
// the proxy the handle goes through, "" for none. Applied again whenever the handle is re-aimed.
void hold_look_ups(CURL* easy, std::string_view proxy_url, std::string_view no_proxy);

// Loopback (127/8, ::1), private (10/8, 172.16/12, 192.168/16), link-local (169.254/16,
// fe80::/10), carrier-grade (100.64/10), unique-local (fc00::/7), unspecified (0.0.0.0/8, ::), and
// IPv4 written inside IPv6 (::ffff:a.b.c.d) judged as the IPv4 address.
bool is_local_address(const sockaddr* address);
// The same for an address written as text; false for text that is no address.
bool is_local_address_text(std::string_view text);

struct Destination {
    std::string scheme;  // lower case
    std::string host;    // without brackets
    long port = 0;
};

// The scheme, host and port of an absolute URL; an error for text that is none.
util::Result<Destination> parse_destination(std::string_view url);

// Whether the URL's host is, or resolves to (any of its addresses), a local address. "localhost"
// and names under it count as local without asking the resolver. A name that does not resolve is
// not local: the request itself then fails, or is refused at the connection. With
// `unresolved_is_local` (a request through a proxy, which resolves the name itself to an address
// this program never sees) such a name counts as local: it is not known to be outside.
util::Result<bool> destination_is_local(std::string_view url, bool unresolved_is_local = false);

// An address and port a connection may go to.
struct Endpoint {
    std::string address;  // numeric, as inet_ntop writes it
    long port = 0;
    bool operator==(const Endpoint&) const = default;
};

// Applies the test resolver entries to a handle (nothing when the variable is unset).
class TestResolver {
  public:
    TestResolver();
    ~TestResolver();
    TestResolver(const TestResolver&) = delete;
    TestResolver& operator=(const TestResolver&) = delete;
    void apply(CURL* easy) const;

  private:
    void* list_ = nullptr;
};

// Refuses, at the socket, every connection of a handle to a local address, except to the address
// and port pairs in `allowed` (a proxy the requests go through: its address on another port is
// refused). `refused` tells afterwards whether one was.
class LocalConnectionGuard {
  public:
    explicit LocalConnectionGuard(std::vector<Endpoint> allowed = {});
    void apply(CURL* easy);
    bool refused() const { return refused_; }
    std::string refused_address() const { return refused_address_; }

    // Whether a connection to `target` may be opened; a refusal is remembered.
    bool admit(const sockaddr* target);

  private:
    std::vector<Endpoint> allowed_;
    bool refused_ = false;
    std::string refused_address_;
};

// The addresses and ports of the proxy a request to `url` would use: `configured` when given, else
// the environment's proxy variables (honouring no_proxy only as far as libcurl does is not
// attempted: every named proxy is listed). The port is the URL's own, else libcurl's default (443
// for an https:// proxy, 1080 for any other). Unresolvable names are left out.
std::vector<Endpoint> proxy_addresses(std::string_view configured_proxy_url);

}  // namespace network
