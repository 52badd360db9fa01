#include "platform/web_link.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include <cstdint>
#include <vector>

namespace platform {

namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
int hex_value(char c) {
    return is_digit(c) ? c - '0' : lower(c) - 'a' + 10;
}

enum class EncodeSet { Path, Query, Fragment, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    auto any = [c](std::string_view chars) {
        return chars.find(static_cast<char>(c)) != std::string_view::npos;
    };
    switch (set) {
        case EncodeSet::Fragment:
            return any(" \"<>`");
        case EncodeSet::Query:
            return any(" \"#<>'");
        case EncodeSet::Path:
            return any(" \"#<>?`{}");
        case EncodeSet::Userinfo:
            return any(" \"#<>?`{}/:;=@[\\]^|");
    }
    return false;
}

std::string encode(std::string_view s, EncodeSet set) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// RFC 3492 encoding of one label of code points.
std::optional<std::string> punycode(const std::u32string& input) {
    constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
    auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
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
    for (char32_t c : input)
        if (c < 0x80) out += static_cast<char>(c);
    std::uint32_t b = static_cast<std::uint32_t>(out.size());
    std::uint32_t h = b;
    if (b > 0) out += '-';
    std::uint32_t n = 0x80, delta = 0, bias = 72;
    while (h < input.size()) {
        std::uint32_t m = 0xFFFFFFFF;
        for (char32_t c : input)
            if (c >= n && c < m) m = c;
        if ((m - n) > (0xFFFFFFFF - delta) / (h + 1)) return std::nullopt;
        delta += (m - n) * (h + 1);
        n = m;
        for (char32_t c : input) {
            if (c < n && ++delta == 0) return std::nullopt;
            if (c != n) continue;
            std::uint32_t q = delta;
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

std::optional<std::u32string> utf8_to_u32(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80             ? 1
                          : (c & 0xE0) == 0xC0 ? 2
                          : (c & 0xF0) == 0xE0 ? 3
                          : (c & 0xF8) == 0xF0 ? 4
                                               : 0;
        if (len == 0 || i + len > s.size()) return std::nullopt;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (cc & 0x3F);
        }
        out += cp;
        i += len;
    }
    return out;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = domain.find('.', start);
        std::string label = domain.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        bool ascii = true;
        for (char& c : label) {
            if (static_cast<unsigned char>(c) >= 0x80)
                ascii = false;
            else
                c = lower(c);
        }
        if (ascii) {
            out += label;
        } else {
            auto cps = utf8_to_u32(label);
            if (!cps) return std::nullopt;
            auto encoded = punycode(*cps);
            if (!encoded) return std::nullopt;
            out += "xn--" + *encoded;
        }
        if (dot == std::string::npos) break;
        out += '.';
        start = dot + 1;
    }
    return out;
}

std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char c : part) {
        int d;
        if (radix == 16 && is_hex(c))
            d = hex_value(c);
        else if (is_digit(c) && c - '0' < radix)
            d = c - '0';
        else
            return std::nullopt;
        v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        if (v > 0xFFFFFFFFFFull) return std::nullopt;
    }
    return v;
}

std::vector<std::string> split_dots(const std::string& s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool ends_in_number(const std::string& host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string& last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
        return std::all_of(last.begin() + 2, last.end(), is_hex);
    return false;
}

std::optional<std::string> parse_ipv4(const std::string& host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> nums;
    for (const auto& p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        nums.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return std::nullopt;
    std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
    if (nums.back() >= limit) return std::nullopt;
    std::uint64_t addr = nums.back();
    for (std::size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
    return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 255) + "." +
           std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

std::optional<std::string> parse_ipv6(const std::string& inside) {
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, inside.c_str(), bytes) != 1) return std::nullopt;
    std::uint16_t pieces[8];
    for (int i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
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

std::optional<std::string> parse_host(std::string_view raw) {
    if (raw.empty()) return std::nullopt;
    if (raw.front() == '[') {
        if (raw.back() != ']') return std::nullopt;
        return parse_ipv6(std::string(raw.substr(1, raw.size() - 2)));
    }
    std::string decoded = percent_decode(raw);
    auto ascii = domain_to_ascii(decoded);
    if (!ascii || ascii->empty()) return std::nullopt;
    for (char c : *ascii) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
            return std::nullopt;
    }
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}
bool is_double_dot(std::string_view s) {
    std::string l;
    for (char c : s) l += lower(c);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::string serialize_path(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    // The path starts after the first "/" (or "\" for special schemes).
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) start = 1;
    while (true) {
        std::size_t end = path.find_first_of("/\\", start);
        std::string_view seg =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        bool last = end == std::string_view::npos;
        if (is_double_dot(seg)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single_dot(seg)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(encode(seg, EncodeSet::Path));
        }
        if (last) break;
        start = end + 1;
    }
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    return out.empty() ? "/" : out;
}

}  // namespace

std::optional<WebLink> parse_web_link(std::string_view text) {
    // Leading and trailing C0 controls and blanks go; tabs and line breaks inside are ignored.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string input;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    if (input.empty() || !is_alpha(input[0])) return std::nullopt;
    std::size_t colon = 0;
    while (colon < input.size() && (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
                                    input[colon] == '-' || input[colon] == '.'))
        ++colon;
    if (colon >= input.size() || input[colon] != ':') return std::nullopt;
    WebLink link;
    for (std::size_t i = 0; i < colon; ++i) link.scheme += lower(input[i]);
    if (link.scheme != "http" && link.scheme != "https") {
        link.serialized = input;
        return link;
    }
    std::string_view rest = std::string_view(input).substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    std::size_t auth_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, auth_end);
    std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);

    std::string userinfo;
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view ui = authority.substr(0, at);
        authority = authority.substr(at + 1);
        std::size_t pc = ui.find(':');
        std::string user = encode(ui.substr(0, pc), EncodeSet::Userinfo);
        std::string pass = pc == std::string_view::npos ? "" : encode(ui.substr(pc + 1), EncodeSet::Userinfo);
        if (!user.empty() || !pass.empty()) userinfo = user + (pass.empty() ? "" : ":" + pass) + "@";
    }
    std::string_view host_part = authority;
    std::string_view port_part;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host_part = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port_part = after.substr(1);
            has_port = true;
        }
    } else if (std::size_t pc = authority.find(':'); pc != std::string_view::npos) {
        host_part = authority.substr(0, pc);
        port_part = authority.substr(pc + 1);
        has_port = true;
    }
    auto host = parse_host(host_part);
    if (!host) return std::nullopt;
    link.host = *host;
    std::string port;
    if (has_port && !port_part.empty()) {
        std::uint32_t value = 0;
        for (char c : port_part) {
            if (!is_digit(c)) return std::nullopt;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535) return std::nullopt;
        }
        bool is_default = (link.scheme == "http" && value == 80) || (link.scheme == "https" && value == 443);
        if (!is_default) port = ":" + std::to_string(value);
    }
    std::string_view path = tail, query, fragment;
    bool has_query = false, has_fragment = false;
    if (std::size_t hash = path.find('#'); hash != std::string_view::npos) {
        fragment = path.substr(hash + 1);
        path = path.substr(0, hash);
        has_fragment = true;
    }
    if (std::size_t q = path.find('?'); q != std::string_view::npos) {
        query = path.substr(q + 1);
        path = path.substr(0, q);
        has_query = true;
    }
    link.serialized = link.scheme + "://" + userinfo + link.host + port + serialize_path(path);
    if (has_query) link.serialized += "?" + encode(query, EncodeSet::Query);
    if (has_fragment) link.serialized += "#" + encode(fragment, EncodeSet::Fragment);
    return link;
}

}  // namespace platform
