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
    several_lines_ = false;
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
    several_lines_ = true;
    if (data_in_view_) {
        data_.assign(data_view_);
        data_skip_ = 0;
        data_in_view_ = false;
    }
    data_ += '\n';
    data_ += value;
}

std::optional<SseEvent> SseLineParser::take_event() {
    if (!has_data_) return std::nullopt;
    std::string_view data;
    if (data_in_view_) {
        data = data_view_;
    } else {
        // Handed out from a string of its own, so that the next event's data may collect meanwhile;
        // the two buffers are swapped, not copied.
        handed_.swap(data_);
        data = std::string_view(handed_).substr(data_skip_);
    }
    SseEvent event{trim_event_text(data), several_lines_};
    data_.clear();
    data_skip_ = 0;
    data_view_ = {};
    data_in_view_ = false;
    has_data_ = false;
    several_lines_ = false;
    if (event.data.empty()) return std::nullopt;
    handed_out_ = true;
    return event;
}

void SseLineParser::take_line(std::string_view line, bool stable, std::string* owner) {
    // Blanks before the field name are passed over; a line of blanks alone is no blank line.
    std::string_view trimmed = trim_event_text(line);
    if (trimmed.empty()) return;
    line.remove_prefix(static_cast<std::size_t>(trimmed.data() - line.data()));
    if (line.front() == ':') return;  // a comment
    std::size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    if (field != "data") return;
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // An empty value need not be the end of the line's buffer (a field without a colon): copied.
    add_data(value, stable, value.empty() ? nullptr : owner);
}

// The next CR and the next LF are each found once and kept, so a chunk costs one scan for each
// however its lines end (an LF-only stream never looks for a CR again after the first scan found
// none).
std::size_t SseLineParser::next_line_end(std::size_t from) {
    auto refresh = [&](std::size_t& cached, bool& known, char c) {
        if (known && (cached == std::string_view::npos || cached >= from)) return;
        known = true;
        const void* hit =
            from < chunk_.size() ? std::memchr(chunk_.data() + from, c, chunk_.size() - from) : nullptr;
        cached = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - chunk_.data())
                     : std::string_view::npos;
    };
    refresh(next_cr_, cr_known_, '\r');
    refresh(next_lf_, lf_known_, '\n');
    return std::min(next_cr_, next_lf_);
}

std::size_t SseLineParser::skip_line_end(std::size_t end) {
    if (chunk_[end] == '\r') {
        if (end + 1 == chunk_.size()) {
            after_cr_ = true;
            return end + 1;
        }
        if (chunk_[end + 1] == '\n') return end + 2;
    }
    return end + 1;
}

void SseLineParser::read(std::string_view chunk) {
    chunk_ = {};
    at_ = 0;
    cr_known_ = lf_known_ = false;
    if (at_start_) {
        // One byte-order mark at the very start of the stream is dropped, also when it comes in pieces.
        static constexpr std::string_view kBom = "\xEF\xBB\xBF";
        std::size_t take = std::min(kBom.size() - start_.size(), chunk.size());
        start_.append(chunk.substr(0, take));
        if (kBom.starts_with(start_)) {
            if (start_.size() < kBom.size()) return;
            start_.clear();
            at_start_ = false;
            chunk.remove_prefix(take);
        } else {
            at_start_ = false;
            first_ = std::move(start_);
            start_.clear();
            first_.append(chunk.substr(take));
            chunk = first_;
        }
    }
    if (chunk.empty()) return;
    chunk_ = chunk;
    if (after_cr_) {
        after_cr_ = false;
        if (chunk_.front() == '\n') at_ = 1;
    }
    continue_line();
}

void SseLineParser::hold_line_start(std::string_view bytes) {
    append_decoded(bytes, false);
    if (at_ < chunk_.size()) continue_line();
}

void SseLineParser::continue_line() {
    // The line begun in an earlier chunk ends at the first line end of this one. It is not blank
    // (it holds bytes), so it never ends an event.
    if (!buffer_.empty() || !remainder_.empty()) {
        std::size_t end = next_line_end(at_);
        if (end == std::string_view::npos) {
            append_decoded(chunk_.substr(at_), false);
            chunk_ = {};
            at_ = 0;
            return;
        }
        append_decoded(chunk_.substr(at_, end - at_), true);
        at_ = skip_line_end(end);
        std::string line;
        line.swap(buffer_);
        take_line(line, false, &line);
        // The line's buffer (or the data's old one, when the line became the data) holds the next
        // unfinished line: a long line does not grow a new one.
        line.clear();
        buffer_.swap(line);
    }
}

std::optional<SseEvent> SseLineParser::next() {
    if (ended_) {
        std::optional<SseEvent> event = take_event();
        clear();
        return event;
    }
    // Whole lines are read where they stand in the chunk; only a line with bytes that are not
    // UTF-8 is copied, to replace them. A line end is ASCII, so it never splits a character and
    // no replacement swallows one: line by line gives the same text as the chunk decoded at once.
    while (at_ < chunk_.size()) {
        const std::size_t end = next_line_end(at_);
        if (end == std::string_view::npos) {
            append_decoded(chunk_.substr(at_), false);
            break;
        }
        std::string_view line = chunk_.substr(at_, end - at_);
        at_ = skip_line_end(end);
        if (line.empty()) {
            if (std::optional<SseEvent> event = take_event()) return event;
            continue;
        }
        bool stable = true;
        if (!util::is_valid_utf8(line)) {
            fixed_.clear();
            append_utf8_lossy(fixed_, line);
            line = fixed_;
            stable = false;
        }
        take_line(line, stable);
    }
    end_of_chunk();
    return std::nullopt;
}

void SseLineParser::end_of_chunk() {
    // The chunk goes away after this: an event still open keeps a copy of its data line.
    if (data_in_view_) {
        data_.assign(data_view_);
        data_skip_ = 0;
        data_view_ = {};
        data_in_view_ = false;
    }
    chunk_ = {};
    at_ = 0;
}

void SseLineParser::end_of_body() {
    end_of_chunk();
    // The unfinished line is dropped; the event read so far counts.
    buffer_.clear();
    remainder_.clear();
    start_.clear();
    ended_ = true;
}

void SseLineParser::stop() {
    end_of_chunk();
    clear();
}

}  // namespace llm
