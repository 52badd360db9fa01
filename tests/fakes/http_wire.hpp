#pragma once
// The HTTP/1.1 wire pieces the fake server and the fake proxy share: reading and splitting a
// request head, finding a header, and writing everything.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fakes::wire {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RequestHead {
    std::string method;
    std::string target;
    std::string version;
    Headers headers;                        // names as sent, values without leading blanks
    std::vector<std::string> header_lines;  // the raw line of each entry of `headers`
};

std::string lower(std::string s);

// Reads until the blank line that ends the head. `head` is the text before it, `rest` whatever
// arrived after it. False when the peer went away first.
bool read_head(int fd, std::string& head, std::string& rest);

// The request line and the header lines (a line without ':' is skipped). False when the request
// line does not have two spaces.
bool parse_head(const std::string& head, RequestHead& out);

// First header with this name, case-insensitively; "" when absent.
std::string header_value(const Headers& headers, const std::string& name);

// Writes all of `data`; false when the peer went away.
bool write_all(int fd, std::string_view data);

}  // namespace fakes::wire
