/*
 * Parses the common subset of JSON quickly in one forward pass, and returns nothing as soon as it
 * meets something outside that subset. An empty result means "not decided here", not "invalid", so
 * a caller needs a full parser to fall back on. One cursor moves through the text: `value` looks
 * at the next byte and hands over to the reader for that form, and containers call `value` again
 * for their members. After a failure the cursor and the partly built output are useless, and
 * `document` discards them.
 */
#include "remote_chat/protocol/feishu_fast_json.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

#include "util/text.hpp"

namespace remote_chat::protocol {

namespace feishu_fast_json_detail {

// Bounds the recursion, so deeply nested input cannot exhaust the stack. The outermost container
// counts as 1: 64 nested levels pass and the 65th gives up.
constexpr int kMaxDepth = 64;

// Well-formed UTF-8 as RFC 3629 has it (no overlong forms, no surrogates, nothing past U+10FFFF).
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
// The top bit of each byte, used both to collect the results of the word tests and to spot
// non-ASCII bytes.
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Copies instead of casting the pointer, since `p` may be unaligned. The caller must make sure
// that eight bytes remain.
std::uint64_t load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Non-zero when a byte of `w` equals `c`.
std::uint64_t has_byte(std::uint64_t w, unsigned char c) {
    // The XOR turns a matching byte into 0, and subtracting 1 then sets its top bit: for a quote,
    // 0x22 ^ 0x22 = 0, and 0 - 1 = 0xFF. The borrow can also mark a byte above a real match, so
    // the result says whether there is a match, not where.
    const std::uint64_t x = w ^ (kOnes * c);
    return (x - kOnes) & ~x & kHighBits;
}

// Reads one document from a view it does not own, so the text must outlive the reader. The methods
// return false to give up, and callers must stop at once, because the cursor is not moved back.
class Reader {
  public:
    explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    std::optional<app::Json> document() {
        app::Json out;
        if (!value(out, 0)) return std::nullopt;
        skip_space();
        // Anything but white space after the value refuses the whole text, so `{} x` is not taken
        // as `{}`.
        if (p_ != end_) return std::nullopt;
        return out;
    }

  private:
    const char* p_;
    const char* end_;

    void skip_space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // Does not look at what follows the word: in `nullx` the stray letter is caught by the caller,
    // which expects a comma, a closing bracket or the end.
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        return true;
    }

    bool value(app::Json& out, int depth) {
        skip_space();
        if (p_ >= end_) return false;
        switch (*p_) {
            case '{':
                return object(out, depth + 1);
            case '[':
                return array(out, depth + 1);
            case '"': {
                std::string s;
                if (!string(s)) return false;
                out = std::move(s);
                return true;
            }
            case 't':
                if (!literal("true")) return false;
                out = true;
                return true;
            case 'f':
                if (!literal("false")) return false;
                out = false;
                return true;
            case 'n':
                if (!literal("null")) return false;
                out = nullptr;
                return true;
            default:
                // Also the way out for bytes that start no value: `integer` refuses whatever is
                // not a minus sign or a digit, which covers the `]` in `[1,]`.
                return integer(out);
        }
    }

    bool object(app::Json& out, int depth) {
        if (depth > kMaxDepth) return false;
        ++p_;  // '{'
        out = app::Json::object();
        skip_space();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            skip_space();
            if (p_ >= end_ || *p_ != '"') return false;
            std::string key;
            if (!string(key)) return false;
            skip_space();
            if (p_ >= end_ || *p_ != ':') return false;
            ++p_;
            // The slot is created as null before its value is read, so the value is built in place
            // and a repeated key is noticed at once, without parsing its value.
            auto [slot, fresh] = out.get_ref<app::Json::object_t&>().emplace(std::move(key), nullptr);
            if (!fresh) return false;  // the strict reader names the repeated key
            if (!value(slot->second, depth)) return false;
            skip_space();
            if (p_ >= end_) return false;
            if (*p_ == ',') {
                ++p_;
                // Back at the top a quote is required, so a comma before the closing brace gives
                // up.
                continue;
            }
            if (*p_ != '}') return false;
            ++p_;
            return true;
        }
    }

    bool array(app::Json& out, int depth) {
        if (depth > kMaxDepth) return false;
        ++p_;  // '['
        out = app::Json::array();
        skip_space();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            app::Json element;
            if (!value(element, depth)) return false;
            out.push_back(std::move(element));
            skip_space();
            if (p_ >= end_) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != ']') return false;
            ++p_;
            return true;
        }
    }

    // Runs of plain bytes are copied whole; control characters, \u escapes and invalid UTF-8 give up.
    bool string(std::string& out) {
        ++p_;                    // '"'
        std::uint64_t high = 0;  // whether a byte of 0x80 or above was seen
        for (;;) {
            const char* run = p_;
            // Eight bytes at a time while none is a quote, a backslash or a control character.
            while (end_ - p_ >= 8) {
                const std::uint64_t w = load8(p_);
                // Finds bytes below 0x20: 0x1F - 0x20 wraps to 0xFF and sets the top bit, while
                // 0x20 gives 0. Masking with `~w` leaves out bytes of 0x80 and above, which are
                // not control characters.
                const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHighBits;
                if (has_byte(w, '"') | has_byte(w, '\\') | control) break;
                high |= w & kHighBits;
                p_ += 8;
            }
            // Takes the last bytes when fewer than eight remain, and after a break above walks to
            // the exact byte that stopped the word loop.
            while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) {
                high |= static_cast<unsigned char>(*p_) & 0x80;
                ++p_;
            }
            out.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ >= end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
            if (*p_ == '"') {
                ++p_;
                // Pure ASCII strings skip the UTF-8 check. Testing the finished string is enough,
                // because the escapes add only ASCII bytes and so cannot complete a broken
                // sequence.
                return high == 0 || util::is_valid_utf8(out);
            }
            ++p_;  // '\\'
            if (p_ >= end_) return false;
            switch (*p_) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                default:
                    return false;
            }
            ++p_;
        }
    }

    // -?(0|[1-9][0-9]*) within 64 bits; fractions and exponents give up.
    bool integer(app::Json& out) {
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
        // A leading zero is not JSON: "0" passes and "01" gives up.
        if (*p_ == '0' && p_ + 1 < end_ && p_[1] >= '0' && p_[1] <= '9') return false;
        std::uint64_t v = 0;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            const auto digit = static_cast<std::uint64_t>(*p_ - '0');
            // Tests before multiplying, so `v` never wraps. At 1844674407370955161 a further digit
            // 5 just reaches the 64-bit maximum and is accepted, while a 6 gives up.
            if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
            v = v * 10 + digit;
            ++p_;
        }
        // The digits read so far would be a wrong value for 1.5 or 1e3, so such numbers are
        // refused instead of being cut short.
        if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
        if (!negative) {
            out = v;
            return true;
        }
        // Keeps the negation within range. The smallest 64-bit value, -9223372036854775808, gives
        // up here too, as its magnitude is one above the signed maximum.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = -static_cast<std::int64_t>(v);
        return true;
    }
};

}  // namespace feishu_fast_json_detail

// Each call makes its own reader, so calls share no state, and the returned value holds copies of
// the strings, not views into `text`.
std::optional<app::Json> fast_parse_event_json(std::string_view text) {
    return feishu_fast_json_detail::Reader(text).document();
}

}  // namespace remote_chat::protocol
