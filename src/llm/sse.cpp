#include "llm/sse.hpp"

#include <cstdint>

#include "util/text.hpp"

namespace llm {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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
        std::string_view line = util::trim(std::string_view(line_).substr(from, nl - from));
        from = nl + 1;
        if (!line.empty() && line.front() != ':' && line.size() >= 6 && line.substr(0, 6) == "data: ") {
            if (handler(util::trim(line.substr(6))) == Next::Stop) {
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
