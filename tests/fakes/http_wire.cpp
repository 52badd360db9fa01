/*
 * Takes the head of an HTTP request off a socket, splits it into fields, and writes bytes back.
 * read_head collects text up to the blank line, parse_head fills a RequestHead from it, and
 * header_value searches the resulting headers. Nothing is kept between calls, so the caller must
 * use up `rest` before it reads the socket again.
 */
#include "fakes/http_wire.hpp"

#include <sys/socket.h>

#include <algorithm>

namespace fakes::wire {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool read_head(int fd, std::string& head, std::string& rest) {
    std::string buf;
    char tmp[8192];
    std::size_t head_end;
    // The whole buffer is searched after each read, so a terminator split over two reads is still
    // found.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
    head = buf.substr(0, head_end);
    rest = buf.substr(head_end + 4);
    return true;
}

bool parse_head(const std::string& head, RequestHead& out) {
    std::size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    std::size_t sp1 = request_line.find(' ');
    std::size_t sp2 = sp1 == std::string::npos ? sp1 : request_line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return false;
    out.method = request_line.substr(0, sp1);
    // "GET /a HTTP/1.1" has sp1 = 3 and sp2 = 6, so the target is the 2 characters from offset 4.
    out.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    out.version = request_line.substr(sp2 + 1);
    for (std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2; pos < head.size();) {
        std::size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        pos = e + 2;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // A value of blanks alone yields npos, which erases all of it.
        value.erase(0, value.find_first_not_of(" \t"));
        out.headers.emplace_back(line.substr(0, colon), std::move(value));
        out.header_lines.push_back(std::move(line));
    }
    return true;
}

std::string header_value(const Headers& headers, const std::string& name) {
    std::string want = lower(name);
    for (const auto& [k, v] : headers)
        if (lower(k) == want) return v;
    return "";
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data; MSG_NOSIGNAL makes a broken connection an error
        // return instead of a SIGPIPE.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace fakes::wire
