/*
 * Takes absolute URLs apart, normalises their hosts, writes them back out, hides query values in
 * text, and encodes and decodes query data. parse cuts the text into views from left to right and
 * hands the host to parse_host, which sends it to the IPv6, IPv4 or domain path; a failure at any
 * step makes the whole result absent. Path, query and fragment stay raw, so decoding is left to
 * query_param. The functions share no state, and their results own their strings.
 */
#include "util/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "util/text.hpp"

namespace util::url {

namespace {

// The ASCII helpers compare ranges directly, so the locale has no say and a negative char (a byte
// of 0x80 or more) simply does not match.
bool ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes only a '%' followed by two hex digits; anything else, such as "%zz" or a cut-off "%2" at
// the end, is copied as it stands. A '+' stays a '+', unlike in query_param.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// One part of an IPv4 address in decimal, octal (leading 0) or hexadecimal (0x).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // An empty part is no number, which refuses hosts such as "1..2", while a bare "0x" has lost
    // only its prefix and counts as 0 below.
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int d = radix == 16 ? hex_value(c) : (ascii_digit(c) ? c - '0' : -1);
        // A digit outside the radix refuses the part: "010" is 8, but "08" is no number at all.
        if (d < 0 || d >= radix) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // The value is below 2^40 before each multiplication, so 64 bits cannot wrap. What is
        // returned here is still above the largest limit of parse_ipv4 (256^4), so the address is
        // refused there.
        if (value > 0xFFFFFFFFull * 256) return value;  // already too large; stop growing
    }
    return value;
}

// Gives at least one part, even for empty input, and keeps empty ones: "a..b" is "a", "", "b".
// Callers rely on this when they use back() or pop_back() without a check. The parts are views
// into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t p = s.find(sep, start);
        parts.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return parts;
}

// Whether the host's last label is numeric, which makes it an IPv4 address to the standard.
bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> parts = split(host, '.');
    // One trailing dot is allowed, so "1.2.3.4." is judged by its "4".
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
           (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view p : parts) {
        std::optional<std::uint64_t> n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    // Each part but the last is a single byte; the last one fills all the bytes that remain.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // The limit is 256 to the power of the bytes left for the last part: 256 with four parts,
    // 256^3 with two, 256^4 with one.
    std::uint64_t limit = 1;
    for (std::size_t i = numbers.size() - 1; i < 4; ++i) limit *= 256;
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    // Part i lands in byte i from the top. "127.1" gives 1 + (127 << 24), which is written as
    // 127.0.0.1.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

bool forbidden_host_char(unsigned char c) {
    static constexpr std::string_view kForbidden = "#/:<>?@[\\]^|";
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' ||
           kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// Stricter than the host check: it adds the remaining control characters, '%' and DEL. A '%' still
// there after decoding was no valid escape, or came from "%25".
bool forbidden_domain_char(unsigned char c) {
    return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// RFC 3492 encoding of one label of code points.
std::optional<std::string> punycode(const std::u32string& input) {
    // Worked example: "bücher" first gives "bcher-"; the ü (0xFC) then makes delta (0xFC - 0x80) *
    // 6 + 1 = 745, which is written as "kva", so the result is "bcher-kva".
    constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
    auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
    // Sets the bias for the next number from the size of this one, so that similar deltas take few
    // digits. The first delta is damped much harder: 745 / 700 is 1, and the new bias is 0.
    auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
        delta = first ? delta / damp : delta / 2;
        delta += delta / points;
        std::uint32_t k = 0;
        while (delta > ((base - tmin) * tmax) / 2) {
            delta /= base - tmin;
            k += base;
        }
        return k + (base - tmin + 1) * delta / (delta + skew);
    };
    std::string out;
    // The ASCII characters go first, in their order, with a '-' after them only if there are any.
    // h then counts the code points already handled.
    for (char32_t c : input)
        if (c < 0x80) out += static_cast<char>(c);
    std::uint32_t b = static_cast<std::uint32_t>(out.size());
    std::uint32_t h = b;
    if (b > 0) out += '-';
    std::uint32_t n = 0x80, delta = 0, bias = 72;
    while (h < input.size()) {
        // Finds the smallest code point not yet handled. As h is below the input size there is
        // one, so m does not keep its start value.
        std::uint32_t m = 0xFFFFFFFF;
        for (char32_t c : input)
            if (c >= n && c < m) m = c;
        // Tested by division before the multiplication below, which could otherwise wrap and yield
        // a wrong but plausible label.
        if ((m - n) > (0xFFFFFFFF - delta) / (h + 1)) return std::nullopt;
        delta += (m - n) * (h + 1);
        n = m;
        for (char32_t c : input) {
            // Each smaller code point is already in the output, so it moves the insertion position
            // on by one; a wrap to 0 means overflow.
            if (c < n && ++delta == 0) return std::nullopt;
            if (c != n) continue;
            std::uint32_t q = delta;
            // Writes delta as a variable-length number, lowest digit first. A digit below its
            // threshold t ends the number, so no separator is needed: 745 gives k, v and then a,
            // where 0 is below 26.
            for (std::uint32_t k = base;; k += base) {
                std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
                if (q < t) break;
                out += digit(t + (q - t) % (base - t));
                q = (q - t) / (base - t);
            }
            out += digit(q);
            bias = adapt(delta, h + 1, h == b);
            delta = 0;
            ++h;
        }
        ++delta;
        ++n;
    }
    return out;
}

// The domain with its ASCII letters lower-cased and each label that holds other characters written
// as "xn--" and its Punycode. Absent when a label is not valid UTF-8 or does not encode.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    std::string out;
    for (std::string_view label : split(domain, '.')) {
        // An all-ASCII label is only lower-cased, so one already written as "xn--" passes through
        // without a second encoding. Empty labels also come this way, which keeps a trailing dot.
        if (std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            for (char c : label) out += ascii_lower(c);
        } else {
            std::u32string points;
            for (std::size_t pos = 0; pos < label.size();) {
                bool valid = true;
                // The loop has no step of its own: it is decode_utf8 that has to move `pos` on.
                char32_t c = decode_utf8(label, pos, &valid);
                if (!valid) return std::nullopt;
                points += c < 0x80 ? static_cast<char32_t>(ascii_lower(static_cast<char>(c))) : c;
            }
            std::optional<std::string> encoded = punycode(points);
            if (!encoded) return std::nullopt;
            out += "xn--" + *encoded;
        }
        out += '.';
    }
    // split gives at least one label, so there is a dot to remove even for an empty domain.
    out.pop_back();  // the separator after the last label
    return out;
}

// An IPv6 address (inside its brackets) as the standard writes it: lower-case hex pieces, the first
// longest run of two or more zero pieces as "::", in brackets.
std::optional<std::string> parse_ipv6(std::string_view inside) {
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, std::string(inside).c_str(), bytes) != 1) return std::nullopt;
    std::uint16_t pieces[8];
    for (int i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    // Starting at length 1 with a strict comparison leaves a single zero piece written out and
    // lets the first of equally long runs win. Without such a run `best` stays -1 and matches no
    // index.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) best = i, best_len = j - i;
        i = j;
    }
    std::string out = "[";
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // The piece before the run has already written its ':', so one more completes the
            // "::"; only a run at the start has to write both. 1:0:0:2:0:0:0:3 becomes
            // "1:0:0:2::3".
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        std::snprintf(buf, sizeof buf, "%x", pieces[i]);
        out += buf;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

}  // namespace

std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        // A lone "[" also fails here, so the substr below has both brackets to cut off.
        if (input.back() != ']') return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        // The host of any other scheme is checked but not changed: case and percent escapes stay,
        // and it may be empty.
        for (char c : input) {
            if (forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
        }
        return std::string(input);
    }
    if (input.empty()) return std::nullopt;
    std::optional<std::string> host = domain_to_ascii(percent_decode(input));
    if (!host || host->empty()) return std::nullopt;
    // The check has to follow the decoding, or "a%2Fb" would slip a '/' into the host.
    for (char c : *host) {
        if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
    }
    // Once the last label is numeric there is no way back to a domain: the host is a valid IPv4
    // address or it is refused. "0x7f.1" gives 127.0.0.1.
    if (ends_in_number(*host)) return parse_ipv4(*host);
    return host;
}

std::optional<Url> parse(std::string_view input) {
    // Leading and trailing C0 controls and spaces are dropped; tabs and newlines anywhere are removed.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string text;
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    }
    // `s` and the views cut from it point into the local `text`, so whatever goes into the Url is
    // copied to a string.
    std::string_view s = text;

    // Without a scheme the input is a relative reference, and there is no base to resolve it
    // against.
    if (s.empty() || !ascii_alpha(s[0])) return std::nullopt;
    std::size_t colon = 0;
    while (colon < s.size() && (std::isalnum(static_cast<unsigned char>(s[colon])) || s[colon] == '+' ||
                                s[colon] == '-' || s[colon] == '.'))
        ++colon;
    if (colon >= s.size() || s[colon] != ':') return std::nullopt;

    Url url;
    url.scheme = std::string(s.substr(0, colon));
    std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(), ascii_lower);
    url.special = special_scheme(url.scheme);
    std::string_view rest = s.substr(colon + 1);

    // Special schemes take '\' for '/', here and where the authority ends, so "https:\\h\p" has
    // the host "h".
    auto is_slash = [&](char c) { return c == '/' || (url.special && c == '\\'); };
    bool has_authority = false;
    if (url.special && url.scheme != "file") {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest.remove_prefix(2);
        has_authority = true;
    }

    if (has_authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
        std::string_view authority = rest.substr(0, end);
        rest.remove_prefix(end);
        // The last '@' ends the user info, so in "a@b@c" the host is "c" and the username "a@b".
        // The password starts at the first ':' and may contain more of them.
        if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            std::size_t c = userinfo.find(':');
            url.username = std::string(userinfo.substr(0, c));
            if (c != std::string_view::npos) url.password = std::string(userinfo.substr(c + 1));
        }
        std::string_view host_text = authority;
        std::optional<std::string_view> port_text;
        std::size_t search_from = 0;
        // The colons inside an IPv6 address are no port separator, so the search for one starts at
        // the closing bracket.
        if (!authority.empty() && authority.front() == '[') {
            std::size_t close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            search_from = close;
        }
        if (std::size_t c = authority.find(':', search_from); c != std::string_view::npos) {
            host_text = authority.substr(0, c);
            port_text = authority.substr(c + 1);
        }
        if (url.special && host_text.empty()) return std::nullopt;
        // A colon with nothing after it, as in "h:", counts as no port.
        if (port_text && !port_text->empty()) {
            std::uint32_t port = 0;
            for (char c : *port_text) {
                if (!ascii_digit(c)) return std::nullopt;
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                // Testing after each digit keeps the number small enough not to wrap, however many
                // digits come; leading zeros do no harm.
                if (port > 65535) return std::nullopt;
            }
            if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
        }
        std::optional<std::string> host = parse_host(host_text, url.special);
        if (!host) return std::nullopt;
        url.host = std::move(*host);
    }

    // The fragment is cut off before the query is looked for, because a '?' after the '#' belongs
    // to the fragment.
    std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    std::size_t q = rest.find('?');
    if (q != std::string_view::npos) {
        url.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    url.path = std::string(rest);
    return url;
}

// Works on the raw text without parsing it, so it also serves strings that parse would refuse.
// "/p?key=abc&x#f" becomes "/p?key=***&x#f"; a parameter without '=' is copied as it is.
std::string redact_query(std::string_view url) {
    std::size_t q = url.find('?');
    if (q == std::string_view::npos) return std::string(url);
    std::size_t hash = url.find('#', q);
    std::string_view query =
        url.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
    std::string out(url.substr(0, q + 1));
    bool first = true;
    for (std::string_view pair : split(query, '&')) {
        if (!first) out += '&';
        first = false;
        std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) {
            out += pair;
        } else {
            out += pair.substr(0, eq);
            out += "=***";
        }
    }
    if (hash != std::string_view::npos) out += url.substr(hash);
    return out;
}

std::string redact_query_values_in(std::string_view text, std::string_view url) {
    std::string out(text);
    std::size_t q = url.find('?');
    if (q == std::string_view::npos) return out;
    std::size_t hash = url.find('#', q);
    std::string_view query =
        url.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
    for (std::string_view pair : split(query, '&')) {
        std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        std::string raw(pair.substr(eq + 1));
        // A message may quote the value as written or decoded, so both forms are replaced: for
        // "ab%2Fcd" also "ab/cd".
        for (const std::string& value : {raw, percent_decode(raw)}) {
            // Short values would match unrelated text. Each form is measured by itself, so
            // "%41%42" is searched for while its decoded "AB" is not.
            if (value.size() < 4) continue;
            // The search goes on behind the three asterisks just written, so a value made of
            // asterisks cannot match its own replacement and loop.
            for (std::size_t p = out.find(value); p != std::string::npos; p = out.find(value, p + 3)) {
                out.replace(p, value.size(), "***");
            }
        }
    }
    return out;
}

std::string serialize_url(const Url& url) {
    std::string out = url.scheme + ":";
    if (url.host) {
        out += "//";
        if (!url.username.empty() || !url.password.empty()) {
            out += url.username;
            if (!url.password.empty()) out += ":" + url.password;
            out += "@";
        }
        out += *url.host;
        if (url.port) out += ":" + std::to_string(*url.port);
    }
    out += url.path.empty() && url.special ? "/" : url.path;
    if (url.query) out += "?" + *url.query;
    if (url.fragment) out += "#" + *url.fragment;
    return out;
}

namespace {

// Each byte that `kept` is false for written as %XX (upper-case hex); a space as '+' when asked.
template <typename Kept>
std::string escape_bytes(std::string_view text, Kept kept, bool space_as_plus) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // The bytes must be unsigned: a negative char would make c >> 4 a negative index into kHex.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || kept(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ' && space_as_plus) {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace

std::string percent_encode(std::string_view text) {
    return escape_bytes(
        text, [](unsigned char c) { return c == '-' || c == '.' || c == '_' || c == '~'; }, false);
}

std::string form_urlencode(std::string_view text) {
    return escape_bytes(
        text, [](unsigned char c) { return c == '*' || c == '-' || c == '.' || c == '_'; }, true);
}

// Takes the query without its '?', which would otherwise become part of the first name.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    auto decode = [](std::string_view s) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '+') {
                out.push_back(' ');
            } else if (s[i] == '%' && i + 2 < s.size() && nibble(s[i + 1]) >= 0 && nibble(s[i + 2]) >= 0) {
                out.push_back(static_cast<char>(nibble(s[i + 1]) * 16 + nibble(s[i + 2])));
                i += 2;
            } else {
                out.push_back(s[i]);
            }
        }
        return out;
    };
    // Pairs are split before anything is decoded, so "%26" and "%3D" inside a name or value do not
    // act as separators.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        const std::string_view key = pair.substr(0, eq);
        // Names are compared decoded, so "a%62" is found as "ab".
        if (decode(key) != name) continue;
        // A parameter without '=' gives an empty string, which a caller can tell from an absent
        // one.
        return eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
    }
    return std::nullopt;
}

std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [k, v] : pairs) {
        // After the first pair `out` holds at least its '=', so this test works even when both key
        // and value are empty.
        if (!out.empty()) out += '&';
        out += form_urlencode(k);
        out += '=';
        out += form_urlencode(v);
    }
    return out;
}

}  // namespace util::url
