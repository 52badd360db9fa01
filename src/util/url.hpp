#pragma once
// A small URL parser that gives the WHATWG URL Standard's answers for the questions this program
// asks of a URL (does it parse as an absolute URL, what is its scheme, host and port), and URL
// redaction for texts that must not carry secrets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util::url {

struct Url {
    std::string scheme;  // lower case, without ':'
    std::string username;
    std::string password;
    std::optional<std::string> host;    // lower-cased for special schemes; IPv6 with its brackets
    std::optional<std::uint16_t> port;  // absent when none is given or it is the scheme's default
    std::string path;                   // raw, as given
    std::optional<std::string> query;   // after '?', raw
    std::optional<std::string> fragment;
    bool special = false;  // http, https, ws, wss, ftp, file
};

// Parses `input` as an absolute URL without a base. Absent when the standard's parser fails.
std::optional<Url> parse(std::string_view input);

// The standard's host parser, the one the URL parser uses. For a special scheme: the domain
// percent-decoded, its ASCII letters lower-cased and each label with other characters in Punycode
// ("xn--…"), an IPv4 address in any of its number forms as four decimals; for another scheme the
// host as given (opaque). An IPv6 address in brackets, in its shortest form ("[::1]"), for either.
// Absent when the standard's host parser fails.
std::optional<std::string> parse_host(std::string_view input, bool special);

// The URL with the value of every query parameter replaced by "***" ("?key=***&alt=***"), so that
// a key carried in a query never reaches a log record or an error text.
std::string redact_query(std::string_view url);

// `text` with every occurrence of a query value of `url` (4 characters or more, as written and
// percent-decoded) replaced by "***".
std::string redact_query_values_in(std::string_view text, std::string_view url);

// The URL written back out as the WHATWG URL Standard serialises it (a special URL without a
// path gets "/").
std::string serialize_url(const Url& url);

// The decoded value of the first parameter named `name` of a query ("+" is a space, "%XX" a
// byte); absent when there is none.
std::optional<std::string> query_param(std::string_view query, std::string_view name);
// RFC 3986 percent-encoding: the unreserved ASCII letters, digits and "-._~" stay, every other
// byte is "%XX" (upper-case hex). The form signers and query parameters of the vendors use it.
std::string percent_encode(std::string_view text);
// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" stay, a space becomes "+",
// every other byte "%XX" (upper-case hex).
std::string form_urlencode(std::string_view text);
// Pairs written as key=value joined with "&", both sides form-encoded, in the given order.
std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace util::url
