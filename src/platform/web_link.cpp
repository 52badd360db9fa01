/*
 * Turns the text of a link into its scheme, host and normalised form. parse_web_link strips
 * blanks, reads the scheme and hands back anything other than http and https without further
 * parsing. For those two it cuts the remainder into authority and tail, the authority into
 * userinfo, host and port, and the tail into path, query and fragment, then joins the normalised
 * pieces. These pieces are views into one local string, which must stay unchanged until the result
 * is built. The helpers hold no state; the path, query, fragment and userinfo are each encoded
 * with a character set of their own.
 */
#include "platform/web_link.hpp"

#include <cstdint>
#include <vector>

#include "util/url.hpp"

namespace platform {

namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

enum class EncodeSet { Path, Query, Fragment, Userinfo };

// Control bytes, DEL and all bytes from 0x80 up are escaped whatever the set, so non-ASCII UTF-8
// goes out byte by byte. '%' is in none of the sets: an escape already present, such as %20, stays
// as it is and does not become %2520.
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
        // A signed char would make 0xC3 negative and the shifted index would fall outside the
        // table. As unsigned it gives the indices 12 and 3, hence "%C3".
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

bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}
// A dot may also arrive escaped, so lower-casing first lets four spellings cover forms such as
// "%2E.".
bool is_double_dot(std::string_view s) {
    std::string l;
    for (char c : s) l += lower(c);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Resolves dot segments with a stack: "/a/b/../c" pushes a and b, pops b, pushes c and gives
// "/a/c". Backslashes separate like slashes, and an empty path yields one empty segment, hence
// "/".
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
            // At the root there is nothing to remove, so "/../a" gives "/a".
            if (!segments.empty()) segments.pop_back();
            // A closing dot segment names a directory, so an empty segment keeps the final slash:
            // "/a/b/.." gives "/a/".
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
    // Text without a scheme, such as "example.com/a", ends here, while "localhost:8080" passes
    // with "localhost" as its scheme.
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
    // The last '@' ends the userinfo; an earlier one belongs to it and is escaped, so "a@b@host"
    // has the user "a%40b".
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view ui = authority.substr(0, at);
        authority = authority.substr(at + 1);
        std::size_t pc = ui.find(':');
        std::string user = encode(ui.substr(0, pc), EncodeSet::Userinfo);
        std::string pass = pc == std::string_view::npos ? "" : encode(ui.substr(pc + 1), EncodeSet::Userinfo);
        // An empty password loses its colon ("user:@" becomes "user@"), and when both are empty
        // the '@' goes too.
        if (!user.empty() || !pass.empty()) userinfo = user + (pass.empty() ? "" : ":" + pass) + "@";
    }
    std::string_view host_part = authority;
    std::string_view port_part;
    bool has_port = false;
    // An IPv6 address has colons of its own, so the port is looked for only after the closing
    // bracket.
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
    auto host = util::url::parse_host(host_part, true);
    if (!host) return std::nullopt;
    link.host = *host;
    std::string port;
    if (has_port && !port_part.empty()) {
        std::uint32_t value = 0;
        for (char c : port_part) {
            if (!is_digit(c)) return std::nullopt;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            // Checking after each digit keeps the value from overflowing, however long the port
            // text is.
            if (value > 65535) return std::nullopt;
        }
        bool is_default = (link.scheme == "http" && value == 80) || (link.scheme == "https" && value == 443);
        if (!is_default) port = ":" + std::to_string(value);
    }
    std::string_view path = tail, query, fragment;
    bool has_query = false, has_fragment = false;
    // The fragment is cut off before the query is looked for, so in "/p#x?y" the '?' stays part of
    // the fragment.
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
    // The flags tell an empty query or fragment from an absent one: "/p?" keeps its '?'.
    if (has_query) link.serialized += "?" + encode(query, EncodeSet::Query);
    if (has_fragment) link.serialized += "#" + encode(fragment, EncodeSet::Fragment);
    return link;
}

}  // namespace platform
