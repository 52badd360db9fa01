#include "llm/sse.hpp"

#include <cstdint>
#include <cstring>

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

bool is_ascii_white_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// util::trim, answered without decoding in the common case: ASCII white space at the ends is
// dropped byte by byte, and what then begins and ends with a printable ASCII byte has no other
// white space to trim (the other white space is not ASCII, and a last byte below 0x80 is a whole
// character). Anything else is left to util::trim.
std::string_view trim_event_text(std::string_view text) {
    std::string_view rest = text;
    while (!rest.empty() && is_ascii_white_space(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && is_ascii_white_space(rest.back())) rest.remove_suffix(1);
    if (!rest.empty()) {
        const auto first = static_cast<unsigned char>(rest.front());
        const auto last = static_cast<unsigned char>(rest.back());
        if (first > 0x20 && first < 0x80 && last > 0x20 && last < 0x80) return rest;
    }
    return util::trim(text);
}

}  // namespace

void append_utf8_lossy(std::string& out, std::string_view bytes, std::string* tail) {
    const char* data = bytes.data();
    std::size_t i = 0, n = bytes.size();
    std::size_t valid_from = 0;  // start of the valid run not yet copied
    auto flush = [&](std::size_t upto) {
        if (upto > valid_from) out.append(data + valid_from, upto - valid_from);
    };
    while (i < n) {
        // ASCII is the common case: eight bytes at a time while none has its high bit set.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, data + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        while (i < n && static_cast<unsigned char>(data[i]) < 0x80) ++i;
        if (i == n) break;
        auto lead = static_cast<unsigned char>(data[i]);
        unsigned char lo, hi;
        int len = sequence_length(lead, lo, hi);
        if (len == 0) {
            flush(i);
            out += kReplacement;
            valid_from = ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool broken = false;
        for (int k = 1; k < len; ++k, ++j) {
            if (j >= n) break;
            auto c = static_cast<unsigned char>(data[j]);
            unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
            if (c < min || c > max) {
                broken = true;
                break;
            }
        }
        if (!broken && j - i == static_cast<std::size_t>(len)) {
            i = j;  // a whole valid sequence: part of the run
        } else if (!broken && j == n && tail) {
            flush(i);
            tail->assign(data + i, n - i);  // incomplete at the end: completed by the next chunk
            return;
        } else {
            flush(i);
            out += kReplacement;  // the valid prefix of a broken sequence becomes one replacement
            valid_from = i = j;
        }
    }
    flush(n);
    if (tail) tail->clear();
}

std::optional<std::string_view> sse_data_payload(std::string_view line) {
    if (line.size() < 5 || line.compare(0, 5, "data:") != 0) return std::nullopt;
    std::string_view payload = trim_event_text(line.substr(5));
    if (payload.empty()) return std::nullopt;
    return payload;
}

void SseLineParser::append_decoded(std::string_view bytes, bool line_ends) {
    // An incomplete character left by the last chunk continues here; at the end of a line it can
    // no longer be completed and is replaced, as it is when "\n" breaks it in one piece of text.
    std::string* tail = line_ends ? nullptr : &remainder_;
    if (remainder_.empty()) {
        append_utf8_lossy(buffer_, bytes, tail);
    } else {
        std::string joined = std::move(remainder_);
        remainder_.clear();
        joined.append(bytes);
        append_utf8_lossy(buffer_, joined, tail);
    }
}

SseLineParser::Next SseLineParser::hand_out(std::string_view line, const PayloadHandler& handler) {
    if (auto payload = sse_data_payload(trim_event_text(line))) {
        if (handler(*payload) == Next::Stop) {
            buffer_.clear();
            remainder_.clear();
            return Next::Stop;
        }
    }
    return Next::Continue;
}

SseLineParser::Next SseLineParser::feed(std::string_view chunk, const PayloadHandler& handler) {
    std::string_view rest = chunk;
    // The line begun in an earlier chunk ends at the first line break of this one.
    if (!buffer_.empty() || !remainder_.empty()) {
        const void* hit = std::memchr(rest.data(), '\n', rest.size());
        if (!hit) {
            append_decoded(rest, false);
            return Next::Continue;
        }
        std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - rest.data());
        append_decoded(rest.substr(0, nl), true);
        rest.remove_prefix(nl + 1);
        std::string line = std::move(buffer_);
        buffer_.clear();
        if (hand_out(line, handler) == Next::Stop) return Next::Stop;
    }
    // Whole lines are read where they stand in the chunk; only a line with bytes that are not
    // UTF-8 is copied, to replace them. A line break is ASCII, so it never splits a character and
    // no replacement swallows one: line by line gives the same text as the chunk decoded at once.
    std::string fixed;
    while (const void* hit = std::memchr(rest.data(), '\n', rest.size())) {
        std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - rest.data());
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        if (!util::is_valid_utf8(line)) {
            fixed.clear();
            append_utf8_lossy(fixed, line);
            line = fixed;
        }
        if (hand_out(line, handler) == Next::Stop) return Next::Stop;
    }
    if (!rest.empty()) append_decoded(rest, false);
    return Next::Continue;
}

}  // namespace llm
