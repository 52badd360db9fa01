#include "llm/sse.hpp"

#include <cstdint>

namespace llm {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the white-space code point that ends at `end` (exclusive), 0 when there is none.
std::size_t white_space_before(std::string_view t, std::size_t end) {
    if (end == 0) return 0;
    unsigned char c = static_cast<unsigned char>(t[end - 1]);
    if (c == ' ' || (c >= 9 && c <= 13)) return 1;
    if (end >= 2 && static_cast<unsigned char>(t[end - 2]) == 0xC2 && (c == 0x85 || c == 0xA0)) return 2;
    if (end >= 3) {
        auto a = static_cast<unsigned char>(t[end - 3]);
        auto b = static_cast<unsigned char>(t[end - 2]);
        if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;
        if (a == 0xE2 && b == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF)) return 3;
        if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;
        if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;
    }
    return 0;
}

// Length of the white-space code point that starts at `pos`, 0 when there is none.
std::size_t white_space_at(std::string_view t, std::size_t pos) {
    if (pos >= t.size()) return 0;
    unsigned char c = static_cast<unsigned char>(t[pos]);
    if (c == ' ' || (c >= 9 && c <= 13)) return 1;
    std::size_t left = t.size() - pos;
    if (c == 0xC2 && left >= 2) {
        auto b = static_cast<unsigned char>(t[pos + 1]);
        return b == 0x85 || b == 0xA0 ? 2 : 0;
    }
    if ((c == 0xE1 || c == 0xE2 || c == 0xE3) && left >= 3) return white_space_before(t, pos + 3) == 3 ? 3 : 0;
    return 0;
}

// Expected length of a sequence starting with `lead` (0: not a lead byte) and the allowed range of
// its second byte.
int sequence_length(unsigned char lead, unsigned char& lo, unsigned char& hi) {
    lo = 0x80;
    hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
        return 4;
    }
    return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (std::size_t n = white_space_at(text, begin)) begin += n;
    while (end > begin) {
        std::size_t n = white_space_before(text, end);
        if (n == 0) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

void append_utf8_lossy(std::string& out, std::string_view bytes, std::string* tail) {
    std::size_t i = 0, n = bytes.size();
    while (i < n) {
        // ASCII runs are the common case: copy them in one piece.
        std::size_t run = i;
        while (run < n && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
        if (run > i) {
            out.append(bytes.data() + i, run - i);
            i = run;
            if (i == n) break;
        }
        auto lead = static_cast<unsigned char>(bytes[i]);
        unsigned char lo, hi;
        int len = sequence_length(lead, lo, hi);
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool broken = false;
        for (int k = 1; k < len; ++k, ++j) {
            if (j >= n) break;
            auto c = static_cast<unsigned char>(bytes[j]);
            unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
            if (c < min || c > max) {
                broken = true;
                break;
            }
        }
        if (!broken && j - i == static_cast<std::size_t>(len)) {
            out.append(bytes.data() + i, static_cast<std::size_t>(len));
            i = j;
        } else if (!broken && j == n && tail) {
            tail->assign(bytes.data() + i, n - i);  // incomplete at the end: completed by the next chunk
            return;
        } else {
            out += kReplacement;  // the valid prefix of a broken sequence becomes one replacement
            i = j;
        }
    }
    if (tail) tail->clear();
}

SseLineParser::Next SseLineParser::feed(std::string_view chunk, const PayloadHandler& handler) {
    std::size_t start = line_.size();
    if (remainder_.empty()) {
        append_utf8_lossy(line_, chunk, &remainder_);
    } else {
        std::string joined = remainder_;
        joined.append(chunk);
        append_utf8_lossy(line_, joined, &remainder_);
    }
    // Only the newly appended text can hold a new line break.
    std::size_t from = 0;
    std::size_t nl = line_.find('\n', start);
    while (nl != std::string::npos) {
        std::string_view line = trim_white_space(std::string_view(line_).substr(from, nl - from));
        from = nl + 1;
        if (!line.empty() && line.front() != ':' && line.size() >= 6 && line.substr(0, 6) == "data: ") {
            if (handler(trim_white_space(line.substr(6))) == Next::Stop) {
                line_.clear();
                remainder_.clear();
                return Next::Stop;
            }
        }
        nl = line_.find('\n', from);
    }
    line_.erase(0, from);
    return Next::Continue;
}

}  // namespace llm
