#include "llm/sse.hpp"

#include <algorithm>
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
    // Most pieces are valid UTF-8 throughout, or but for a character cut at their end: those are
    // checked in blocks and copied at once, and only the cut character (or, in damaged text, the
    // rest) goes through the loop below, which starts on a sequence boundary either way.
    if (util::is_valid_utf8(bytes)) {
        out.append(bytes);
        if (tail) tail->clear();
        return;
    }
    std::size_t cut = bytes.size();
    for (std::size_t back = 0; back < 3 && cut > 0; ++back) {
        if ((static_cast<unsigned char>(bytes[--cut]) & 0xC0) != 0x80) break;
    }
    if (cut > 0 && cut < bytes.size() && util::is_valid_utf8(bytes.substr(0, cut))) {
        out.append(bytes.data(), cut);
        bytes.remove_prefix(cut);
    }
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
    // no longer be completed and is replaced, as it is when a line end breaks it in one piece of text.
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

void SseLineParser::clear() {
    buffer_.clear();
    remainder_.clear();
    data_.clear();
    data_skip_ = 0;
    data_view_ = {};
    data_in_view_ = false;
    has_data_ = false;
    after_cr_ = false;
    start_.clear();
    at_start_ = false;
}

std::size_t SseLineParser::buffered() const {
    return start_.size() + buffer_.size() + remainder_.size() +
           (data_in_view_ ? data_view_.size() : data_.size() - data_skip_);
}

void SseLineParser::add_data(std::string_view value, bool stable, std::string* owner) {
    if (!has_data_) {
        has_data_ = true;
        if (stable) {
            data_view_ = value;
            data_in_view_ = true;
        } else if (owner != nullptr) {
            // The value is the end of the owner's line: the line's buffer becomes the data, the
            // bytes before the value skipped.
            const auto skip = static_cast<std::size_t>(value.data() - owner->data());
            data_.swap(*owner);
            data_skip_ = skip;
        } else {
            data_.assign(value);
            data_skip_ = 0;
        }
        return;
    }
    if (data_in_view_) {
        data_.assign(data_view_);
        data_skip_ = 0;
        data_in_view_ = false;
    }
    data_ += '\n';
    data_ += value;
}

SseLineParser::Next SseLineParser::dispatch(const PayloadHandler& handler) {
    if (!has_data_) return Next::Continue;
    std::string_view payload =
        trim_event_text(data_in_view_ ? data_view_ : std::string_view(data_).substr(data_skip_));
    Next next = payload.empty() ? Next::Continue : handler(payload);
    data_.clear();
    data_skip_ = 0;
    data_view_ = {};
    data_in_view_ = false;
    has_data_ = false;
    if (next == Next::Stop) clear();
    return next;
}

SseLineParser::Next SseLineParser::take_line(std::string_view line, bool stable,
                                             const PayloadHandler& handler, std::string* owner) {
    if (line.empty()) return dispatch(handler);
    // Blanks before the field name are passed over; a line of blanks alone is no blank line.
    std::string_view trimmed = trim_event_text(line);
    if (trimmed.empty()) return Next::Continue;
    line.remove_prefix(static_cast<std::size_t>(trimmed.data() - line.data()));
    if (line.front() == ':') return Next::Continue;  // a comment
    std::size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    if (field != "data") return Next::Continue;
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // An empty value need not be the end of the line's buffer (a field without a colon): copied.
    add_data(value, stable, value.empty() ? nullptr : owner);
    return Next::Continue;
}

namespace {

// The line ends of one chunk in order. The next CR and the next LF are each found once and kept,
// so a chunk costs one scan for each however its lines end (an LF-only stream never looks for a
// CR again after the first scan found none).
class LineEnds {
  public:
    explicit LineEnds(std::string_view text) : text_(text) {}

    // The offset of the first line end at or after `from`, or npos.
    std::size_t next(std::size_t from) {
        refresh(next_cr_, '\r', from);
        refresh(next_lf_, '\n', from);
        return std::min(next_cr_, next_lf_);
    }

  private:
    void refresh(std::size_t& cached, char c, std::size_t from) {
        if (cached != kUnknown && (cached == std::string_view::npos || cached >= from)) return;
        const void* hit =
            from < text_.size() ? std::memchr(text_.data() + from, c, text_.size() - from) : nullptr;
        cached = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data())
                     : std::string_view::npos;
    }

    static constexpr std::size_t kUnknown = std::string_view::npos - 1;
    std::string_view text_;
    std::size_t next_cr_ = kUnknown;
    std::size_t next_lf_ = kUnknown;
};

}  // namespace

SseLineParser::Next SseLineParser::feed(std::string_view chunk, const PayloadHandler& handler) {
    if (!at_start_) return feed_lines(chunk, handler);
    // One byte-order mark at the very start of the stream is dropped, also when it comes in pieces.
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    std::size_t take = std::min(kBom.size() - start_.size(), chunk.size());
    start_.append(chunk.substr(0, take));
    if (kBom.starts_with(start_)) {
        if (start_.size() < kBom.size()) return Next::Continue;
        start_.clear();
        at_start_ = false;
        return feed_lines(chunk.substr(take), handler);
    }
    at_start_ = false;
    std::string first = std::move(start_);
    start_.clear();
    first.append(chunk.substr(take));
    return feed_lines(first, handler);
}

SseLineParser::Next SseLineParser::feed_lines(std::string_view rest, const PayloadHandler& handler) {
    if (rest.empty()) return Next::Continue;
    if (after_cr_) {
        after_cr_ = false;
        if (rest.front() == '\n') rest.remove_prefix(1);
    }
    LineEnds ends(rest);
    std::size_t at = 0;
    // The length of the line end at `end`; a CR last in the chunk waits to see whether an LF follows.
    auto skip_end = [&](std::size_t end) {
        if (rest[end] == '\r') {
            if (end + 1 == rest.size()) {
                after_cr_ = true;
                return end + 1;
            }
            if (rest[end + 1] == '\n') return end + 2;
        }
        return end + 1;
    };
    // The line begun in an earlier chunk ends at the first line end of this one.
    if (!buffer_.empty() || !remainder_.empty()) {
        std::size_t end = ends.next(0);
        if (end == std::string_view::npos) {
            append_decoded(rest, false);
            return Next::Continue;
        }
        append_decoded(rest.substr(0, end), true);
        at = skip_end(end);
        std::string line;
        line.swap(buffer_);
        if (take_line(line, false, handler, &line) == Next::Stop) return Next::Stop;
        // The line's buffer (or the data's old one, when the line became the data) holds the next
        // unfinished line: a long line does not grow a new one.
        line.clear();
        buffer_.swap(line);
    }
    // Whole lines are read where they stand in the chunk; only a line with bytes that are not
    // UTF-8 is copied, to replace them. A line end is ASCII, so it never splits a character and
    // no replacement swallows one: line by line gives the same text as the chunk decoded at once.
    std::string fixed;
    for (std::size_t end; at < rest.size() && (end = ends.next(at)) != std::string_view::npos;) {
        std::string_view line = rest.substr(at, end - at);
        at = skip_end(end);
        bool stable = true;
        if (!util::is_valid_utf8(line)) {
            fixed.clear();
            append_utf8_lossy(fixed, line);
            line = fixed;
            stable = false;
        }
        if (take_line(line, stable, handler) == Next::Stop) return Next::Stop;
    }
    if (at < rest.size()) append_decoded(rest.substr(at), false);
    // The chunk goes away after this call: an event still open keeps a copy of its data line.
    if (data_in_view_) {
        data_.assign(data_view_);
        data_skip_ = 0;
        data_view_ = {};
        data_in_view_ = false;
    }
    return Next::Continue;
}

SseLineParser::Next SseLineParser::finish(const PayloadHandler& handler) {
    // The unfinished line is dropped; the event read so far counts.
    buffer_.clear();
    remainder_.clear();
    start_.clear();
    Next next = dispatch(handler);
    clear();
    return next;
}

}  // namespace llm
