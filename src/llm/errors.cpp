// The pieces of error texts that every protocol shares: the status with its reason phrase, the
// 500-byte cut of an error body, and the hiding of a key in a URL.
#include "llm/llm.hpp"
#include "util/http_status.hpp"

namespace llm {

std::string status_text(long status) {
    return util::http_status::status_text(status);
}

std::string truncate_error_body(std::string_view body) {
    constexpr std::size_t kLimit = 500;
    if (body.size() <= kLimit) return std::string(body);
    std::size_t cut = kLimit;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    std::string out(body.substr(0, cut));
    out += "...";
    return out;
}

std::string redact_url_key(std::string_view text) {
    auto at = text.find("key=");
    if (at == std::string_view::npos) return std::string(text);
    std::size_t begin = at + 4;
    std::size_t end = text.find_first_of(" \"&'", begin);
    if (end == std::string_view::npos) end = text.size();
    std::string out(text.substr(0, begin));
    out += "[REDACTED]";
    out += text.substr(end);
    return out;
}

}  // namespace llm
