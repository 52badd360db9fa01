// The targeted reader of text-delta events. Every path that is not plainly the common event ends
// in FullParse, so a mistake here can only cost speed, never change an answer: values are
// validated as strictly as the full parser does (strings, literals, numbers, nesting), and the
// few forms whose full-parse meaning takes more care (escaped keys, exponents, very long numbers,
// deep nesting, repeated keys that matter) are handed over rather than guessed.
#include "llm/delta_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "util/json_string.hpp"
#include "util/text.hpp"

namespace llm::detail {

namespace {

constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxNumberLength = 100;

struct Cursor {
    const char* p;
    const char* end;

    [[gnu::always_inline]] void skip_blank() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    }
    [[gnu::always_inline]] bool eat(char c) {
        skip_blank();
        if (p < end && *p == c) {
            ++p;
            return true;
        }
        return false;
    }
    [[gnu::always_inline]] bool at(char c) {
        skip_blank();
        return p < end && *p == c;
    }
    [[gnu::always_inline]] bool at_end() {
        skip_blank();
        return p == end;
    }
    bool literal(std::string_view word) {
        skip_blank();
        if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0)
            return false;
        p += word.size();
        return true;
    }
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool read_hex4(Cursor& c, std::uint32_t& out) {
    if (c.end - c.p < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
        int v = hex_value(c.p[i]);
        if (v < 0) return false;
        out = out * 16 + static_cast<std::uint32_t>(v);
    }
    c.p += 4;
    return true;
}

void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The escape after a backslash at the cursor, decoded at `to` (room for four bytes); gives the
// bytes written, or -1 for an escape the full parser refuses.
int read_escape(Cursor& c, char* to) {
    if (c.p == c.end) return -1;
    switch (*c.p++) {
        case '"':
            *to = '"';
            return 1;
        case '\\':
            *to = '\\';
            return 1;
        case '/':
            *to = '/';
            return 1;
        case 'b':
            *to = '\b';
            return 1;
        case 'f':
            *to = '\f';
            return 1;
        case 'n':
            *to = '\n';
            return 1;
        case 'r':
            *to = '\r';
            return 1;
        case 't':
            *to = '\t';
            return 1;
        case 'u': {
            std::uint32_t cp;
            if (!read_hex4(c, cp)) return -1;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return -1;  // a lone low surrogate
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                std::uint32_t low;
                if (c.end - c.p < 2 || c.p[0] != '\\' || c.p[1] != 'u') return -1;
                c.p += 2;
                if (!read_hex4(c, low) || low < 0xDC00 || low > 0xDFFF) return -1;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            std::string code;
            append_code_point(code, cp);
            std::memcpy(to, code.data(), code.size());
            return static_cast<int>(code.size());
        }
        default:
            return -1;
    }
}

// read_escape on a cursor of its own, the caller's kept in locals.
int read_escape_at(const char*& p, const char* end, char* to) {
    Cursor e{p, end};
    const int k = read_escape(e, to);
    p = e.p;
    return k;
}

// Whether the escape after a backslash at `e` (one read_escape took) is the one
// util::append_json_string writes for the byte it stands for: the short forms of a quote, a
// backslash and the five control characters that have one, "\u00xx" in lower case for the other
// control characters; "\/" and any other "\u" are not.
bool is_written_escape(const char* e) {
    switch (e[0]) {
        case '"':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            return true;
        case 'u': {
            if (e[1] != '0' || e[2] != '0' || (e[3] != '0' && e[3] != '1')) return false;
            const char last = e[4];
            int low = -1;
            if (last >= '0' && last <= '9') low = last - '0';
            if (last >= 'a' && last <= 'f') low = last - 'a' + 10;
            if (low < 0) return false;
            const int cp = (e[3] - '0') * 16 + low;
            return cp != '\b' && cp != '\t' && cp != '\n' && cp != '\f' && cp != '\r';
        }
        default:
            return false;
    }
}

// What the one-character escape "\\x" stands for, by x; 0 where x makes no such escape ("u" is
// longer, and the rest are refused).
constexpr auto kShortEscapes = [] {
    std::array<char, 256> table{};
    table['"'] = '"';
    table['\\'] = '\\';
    table['/'] = '/';
    table['b'] = '\b';
    table['f'] = '\f';
    table['n'] = '\n';
    table['r'] = '\r';
    table['t'] = '\t';
    return table;
}();

#if defined(__x86_64__)
bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// The block loop of read_string_into thirty-two bytes at a time, where the processor has AVX2:
// plain blocks are copied whole and the one-character escapes decoded where they stand, while the
// input holds a whole block and `room` has one more at d + w. Answers true when it stopped at a
// byte the caller must look at (the closing quote, another escape, a control character), false
// when the input or the room ran short. `high` is set when a block held a byte above 0x7F; the
// bytes of a block past its stop count too, which at worst asks for a UTF-8 check the text passes.
[[gnu::target("avx2")]] bool decode_blocks_avx2(const char*& p, const char* end, char* d, std::size_t& w,
                                                std::size_t room, bool& high, bool* written) {
    const char* q = p;
    std::size_t at = w;
    const __m256i last_control = _mm256_set1_epi8(0x1F);
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    __m256i seen = _mm256_setzero_si256();
    bool stopped = false;
    while (end - q >= 32 && at + 32 <= room) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + at), x);
        seen = _mm256_or_si256(seen, x);
        const __m256i stop =
            _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(x, last_control), x),
                            _mm256_or_si256(_mm256_cmpeq_epi8(x, quote), _mm256_cmpeq_epi8(x, backslash)));
        const auto bits = static_cast<unsigned>(_mm256_movemask_epi8(stop));
        if (bits == 0) {
            q += 32;
            at += 32;
            continue;
        }
        const auto plain = static_cast<std::size_t>(std::countr_zero(bits));
        q += plain;
        at += plain;
        if (q[0] == '\\' && end - q >= 2) {
            if (const char decoded = kShortEscapes[static_cast<unsigned char>(q[1])]; decoded != 0) {
                if (written && q[1] == '/') *written = false;
                d[at++] = decoded;
                q += 2;
                continue;
            }
        }
        stopped = true;
        break;
    }
    if (_mm256_movemask_epi8(seen) != 0) high = true;
    p = q;
    w = at;
    return stopped;
}
#endif

// The room read_string_into makes first after `out`, and at most at a time after that: small
// enough that the zeros a window is first filled with are written in a few vector stores, in cache.
constexpr std::size_t kDecodeWindow = 2 * 1024;
// The room made first for the text of a whole event read from a chunk: most are short.
constexpr std::size_t kEventFirstRoom = 256;

// The string after its opening quote, decoded onto the end of `out`. Decoded text is never longer
// than its escaped form, so the room it may take is known (the rest of the input); it is made as
// the text is written into it, sixteen bytes at a time where there is nothing to decode, so that a
// long string is not first filled with zeros whole (with capacity for the rest of the input after
// `out`, it never moves). `first_room` is the room made at first: a string read from a whole chunk
// of the body, whose end is not known, starts small. `out` keeps what it held before when the
// string is refused. `written`, when given, is cleared once an escape is not the one
// util::append_json_string writes (is_written_escape). `non_ascii`, when given, is set when the
// text holds a byte above 0x7F. `cut`, when given, takes a string that the input ends inside: the
// text so far stays on `out`, `*cut` is set to the first byte not decoded (an escape that may go on
// past the end: one that starts in the last kLongestEscape - 1 bytes and cannot be read whole), and
// false is answered; it stays null when the string is refused.
constexpr std::ptrdiff_t kLongestEscape = 12;  // "\ud83d\ude00"
bool read_string_into(Cursor& c, std::string& out, bool* written = nullptr, bool* non_ascii = nullptr,
                      std::size_t first_room = kDecodeWindow, const char** cut = nullptr) {
    // The cursor is read into locals: the bytes written through `d` could alias it, which would
    // have it stored and loaded again around every block.
    const char* p = c.p;
    const char* const end = c.end;
    const std::size_t at = out.size();
    const std::size_t most = static_cast<std::size_t>(end - p) + 16;
    std::size_t room = std::min(most, first_room);
    out.resize(at + room);
    char* d = out.data() + at;
    std::size_t w = 0;
#if defined(__SSE2__)
    __m128i high = _mm_setzero_si128();  // the bytes copied in blocks, or-ed together
#endif
    bool high_seen = false;             // and those copied one at a time
    // Room for `bytes` more at d + w (never more than `most` in all: w is at most the bytes read).
    auto make_room = [&](std::size_t bytes) {
        if (w + bytes <= room) return;
        room = std::min(most, std::max(room + std::min(room, kDecodeWindow), w + bytes));
        out.resize(at + room);
        d = out.data() + at;
    };
    for (;;) {
        bool plain_to_end = true;  // the block loop stopped short of a byte to look at
#if defined(__x86_64__)
        if (has_avx2()) {
            while (plain_to_end && end - p >= 32) {
                make_room(32);
                plain_to_end = !decode_blocks_avx2(p, end, d, w, room, high_seen, written);
            }
        }
#endif
#if defined(__SSE2__)
        while (plain_to_end && end - p >= 16) {
            make_room(16);
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + w), x);
            const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
            const __m128i stop = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                                                    _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
            const auto bits = static_cast<unsigned>(_mm_movemask_epi8(stop));
            if (bits == 0) {
                high = _mm_or_si128(high, x);
                p += 16;
                w += 16;
                continue;
            }
            const auto plain = static_cast<std::size_t>(std::countr_zero(bits));
            // Only the plain bytes before the stop count (the rest is read again).
            high_seen = high_seen || (static_cast<unsigned>(_mm_movemask_epi8(x)) & ((1u << plain) - 1)) != 0;
            p += plain;
            w += plain;
            // The escapes of one character, most of those in a text, are taken here without leaving
            // the block loop (the room made for the block has space for the byte).
            if (p[0] == '\\' && end - p >= 2) {
                if (const char decoded = kShortEscapes[static_cast<unsigned char>(p[1])]; decoded != 0) {
                    if (written && p[1] == '/') *written = false;
                    d[w++] = decoded;
                    p += 2;
                    continue;
                }
            }
            plain_to_end = false;
            break;
        }
#endif
        if (plain_to_end) {
            const char* run = p;
            p = run + util::json_plain_run_end(run, 0, static_cast<std::size_t>(end - run));
            make_room(static_cast<std::size_t>(p - run));
            std::memcpy(d + w, run, static_cast<std::size_t>(p - run));
            for (const char* b = run; !high_seen && b < p; ++b) high_seen = static_cast<unsigned char>(*b) >= 0x80;
            w += static_cast<std::size_t>(p - run);
        }
        const bool ok = p != end;
        const char ch = ok ? *p++ : '\0';
        // The string ends here, or the input does (inside it, or maybe inside an escape).
        auto stop_at = [&](const char* from) {
            out.resize(at + w);
            c.p = from;
#if defined(__SSE2__)
            high_seen = high_seen || _mm_movemask_epi8(high) != 0;
#endif
            if (non_ascii && high_seen) *non_ascii = true;
        };
        if (ok && ch == '"') {
            stop_at(p);
            return true;
        }
        if (!ok && cut) {
            stop_at(end);
            *cut = end;
            return false;
        }
        const char* escape = p;
        make_room(4);
        // (read on a copy of the cursor, whose address may leave this function; `p` stays in a register)
        const char* after_escape = p;
        const int k = ok && ch == '\\' ? read_escape_at(after_escape, end, d + w) : -1;  // else a raw control character
        p = after_escape;
        if (k < 0) {
            if (cut && ch == '\\' && end - (escape - 1) < kLongestEscape) {
                stop_at(escape - 1);
                *cut = escape - 1;
                return false;
            }
            out.resize(at);
            c.p = p;
            return false;
        }
        if (written && *written && !is_written_escape(escape)) *written = false;
        w += static_cast<std::size_t>(k);
    }
}

// A string value at the cursor, decoded into `out` when given. The payload is valid UTF-8
// already (the line reader made it so), so only escapes and control characters are checked.
bool read_string(Cursor& c, std::string* out, bool* written = nullptr) {
    if (!c.eat('"')) return false;
    if (out) return read_string_into(c, *out, written);
    for (;;) {
        const char* run = c.p;
        c.p = run + util::json_plain_run_end(run, 0, static_cast<std::size_t>(c.end - run));
        if (out) out->append(run, static_cast<std::size_t>(c.p - run));
        if (c.p == c.end) return false;
        char ch = *c.p++;
        if (ch == '"') return true;
        if (ch != '\\' || c.p == c.end) return false;  // a raw control character, or a cut escape
        char e = *c.p++;
        char plain = 0;
        switch (e) {
            case '"':
                plain = '"';
                break;
            case '\\':
                plain = '\\';
                break;
            case '/':
                plain = '/';
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u': {
                std::uint32_t cp;
                if (!read_hex4(c, cp)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    std::uint32_t low;
                    if (c.end - c.p < 2 || c.p[0] != '\\' || c.p[1] != 'u') return false;
                    c.p += 2;
                    if (!read_hex4(c, low) || low < 0xDC00 || low > 0xDFFF) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                if (out) append_code_point(*out, cp);
                continue;
            }
            default:
                return false;
        }
        if (out) *out += plain;
    }
}

// A key without escapes, as it stands in the payload; a key with escapes goes to the full parse.
bool read_plain_key(Cursor& c, std::string_view& key) {
    if (!c.eat('"')) return false;
    const char* start = c.p;
    c.p = start + util::json_plain_run_end(start, 0, static_cast<std::size_t>(c.end - start));
    if (c.p == c.end || *c.p != '"') return false;
    key = std::string_view(start, static_cast<std::size_t>(c.p - start));
    ++c.p;
    return c.eat(':');
}

bool skip_number(Cursor& c) {
    c.skip_blank();
    const char* start = c.p;
    auto digit = [&] { return c.p < c.end && *c.p >= '0' && *c.p <= '9'; };
    if (c.p < c.end && *c.p == '-') ++c.p;
    if (!digit()) return false;
    if (*c.p == '0') {
        ++c.p;
    } else {
        while (digit()) ++c.p;
    }
    if (c.p < c.end && *c.p == '.') {
        ++c.p;
        if (!digit()) return false;
        while (digit()) ++c.p;
    }
    // An exponent can overflow, which the full parse refuses: left to it.
    if (c.p < c.end && (*c.p == 'e' || *c.p == 'E')) return false;
    return static_cast<std::size_t>(c.p - start) <= kMaxNumberLength;
}

bool skip_value(Cursor& c, int depth);

bool skip_members(Cursor& c, int depth) {
    if (c.eat('}')) return true;
    for (;;) {
        if (!c.at('"') || !read_string(c, nullptr) || !c.eat(':') || !skip_value(c, depth)) return false;
        if (c.eat(',')) continue;
        return c.eat('}');
    }
}

bool skip_elements(Cursor& c, int depth) {
    if (c.eat(']')) return true;
    for (;;) {
        if (!skip_value(c, depth)) return false;
        if (c.eat(',')) continue;
        return c.eat(']');
    }
}

bool skip_value(Cursor& c, int depth) {
    if (depth > kMaxDepth) return false;
    c.skip_blank();
    if (c.p == c.end) return false;
    switch (*c.p) {
        case '"':
            return read_string(c, nullptr);
        case '{':
            ++c.p;
            return skip_members(c, depth + 1);
        case '[':
            ++c.p;
            return skip_elements(c, depth + 1);
        case 't':
            return c.literal("true");
        case 'f':
            return c.literal("false");
        case 'n':
            return c.literal("null");
        default:
            return skip_number(c);
    }
}

// Walks the members of the object at the cursor; `on_member(key)` reads the value and answers
// false to hand the event over.
template <typename OnMember>
bool for_each_member(Cursor& c, OnMember&& on_member) {
    if (!c.eat('{')) return false;
    if (c.eat('}')) return true;
    for (;;) {
        std::string_view key;
        if (!read_plain_key(c, key) || !on_member(key)) return false;
        if (c.eat(',')) continue;
        return c.eat('}');
    }
}

// A member that counts only when present and not null: null passes, anything else hands over.
bool only_null(Cursor& c, bool& seen) {
    if (seen) return false;
    seen = true;
    return c.literal("null");
}

// The walk of read_openai_text_delta, the text decoded onto the end of `text` (left as it was
// unless the answer is Text); `content` is set to the bytes of the delta's content when they are
// a string (from its opening quote to past its closing one).
DeltaRead read_openai_walk(std::string_view payload, std::string& text, std::string_view& content,
                           bool& written) {
    const std::size_t at = text.size();
    content = {};
    Cursor c{payload.data(), payload.data() + payload.size()};
    bool seen_choices = false, seen_error = false, seen_usage = false;
    bool has_text = false;

    auto read_delta = [&](Cursor& d) {
        bool seen_content = false, seen_tools = false, seen_refusal = false;
        return for_each_member(d, [&](std::string_view key) {
            if (key == "content") {
                if (seen_content) return false;
                seen_content = true;
                if (d.literal("null")) return true;
                if (!d.at('"')) return false;
                const char* start = d.p;
                written = true;
                if (!read_string(d, &text, &written)) return false;
                content = std::string_view(start, static_cast<std::size_t>(d.p - start));
                has_text = text.size() > at;
                return true;
            }
            if (key == "tool_calls") return only_null(d, seen_tools);
            if (key == "refusal") return only_null(d, seen_refusal);
            return skip_value(d, 2);
        });
    };
    auto read_first_choice = [&](Cursor& ch) {
        bool seen_delta = false, seen_finish = false;
        return for_each_member(ch, [&](std::string_view key) {
            if (key == "finish_reason") return only_null(ch, seen_finish);
            if (key != "delta") return skip_value(ch, 2);
            if (seen_delta || !ch.at('{')) return false;
            seen_delta = true;
            return read_delta(ch);
        });
    };
    bool ok = for_each_member(c, [&](std::string_view key) {
        if (key == "choices") {
            if (seen_choices || !c.eat('[')) return false;
            seen_choices = true;
            if (c.eat(']')) return true;
            if (!c.at('{') || !read_first_choice(c)) return false;
            while (c.eat(','))
                if (!skip_value(c, 1)) return false;
            return c.eat(']');
        }
        if (key == "error") return only_null(c, seen_error);
        if (key == "usage") return only_null(c, seen_usage);
        return skip_value(c, 1);
    });
    if (!ok || !c.at_end() || !has_text) {
        text.resize(at);
        return ok && c.at_end() ? DeltaRead::Nothing : DeltaRead::FullParse;
    }
    return DeltaRead::Text;
}

}  // namespace

DeltaRead read_openai_text_delta(std::string_view payload, std::string& text) {
    text.clear();
    std::string_view content;
    bool written = false;
    return read_openai_walk(payload, text, content, written);
}

DeltaRead OpenAiDeltaReader::read(std::string_view payload, std::string& text) {
    std::string_view quoted;
    return read(payload, text, quoted);
}

DeltaRead OpenAiDeltaReader::read(std::string_view payload, std::string& text, std::string_view& quoted) {
    text.clear();
    return read_onto(payload, text, quoted);
}

DeltaRead OpenAiDeltaReader::read_onto(std::string_view payload, std::string& text,
                                       std::string_view& quoted) {
    quoted = {};
    const std::size_t around = before_.size() + after_.size();
    if (kept_ && payload.size() > around && payload.compare(0, before_.size(), before_) == 0 &&
        payload.compare(payload.size() - after_.size(), after_.size(), after_) == 0 &&
        payload[before_.size()] == '"') {
        // The same bytes before the string leave the walk in the same place with the same members
        // seen, and the same bytes after it end it the same way: only the string is read, and it
        // must end exactly where the kept bytes after it begin.
        const std::size_t at = text.size();
        Cursor c{payload.data() + before_.size(), payload.data() + payload.size() - after_.size()};
        bool written = true;
        if (read_string(c, &text, &written) && c.p == c.end) {
            if (text.size() == at) return DeltaRead::Nothing;
            if (written) quoted = payload.substr(before_.size() + 1, payload.size() - around - 2);
            return DeltaRead::Text;
        }
        text.resize(at);
    }
    std::string_view content;
    bool written = false;
    const DeltaRead read = read_openai_walk(payload, text, content, written);
    if (read == DeltaRead::Text && written && content.size() >= 2)
        quoted = content.substr(1, content.size() - 2);
    if (read != DeltaRead::FullParse && content.data() != nullptr) {
        const auto at = static_cast<std::size_t>(content.data() - payload.data());
        before_.assign(payload.data(), at);
        after_.assign(payload.substr(at + content.size()));
        // A payload joined from several data lines keeps its line breaks: the same bytes in one
        // line of a later event are read by the line reader as two lines, so they are not kept.
        kept_ = before_.find_first_of("\r\n") == std::string::npos &&
                after_.find_first_of("\r\n") == std::string::npos;
    }
    return read;
}

namespace {

// The length of the line end at `p` (before `end`) when it is LF or CRLF, else 0.
[[gnu::always_inline]] inline std::size_t lf_line_end(const char* p, const char* end) {
    if (p < end && *p == '\n') return 1;
    if (end - p >= 2 && p[0] == '\r' && p[1] == '\n') return 2;
    return 0;
}

}  // namespace

std::size_t OpenAiDeltaReader::read_event_onto(std::string_view rest, std::string& out,
                                               std::string_view& quoted) {
    // "data: ", then the kept chunk's bytes before its content string: what the line reader, the
    // blank and trim rules and the walk would make of them is what they made of the kept chunk
    // (which began with "{", so no blank or byte-order question arises).
    static constexpr std::string_view kData = "data: ";
    quoted = {};
    const char* const start = rest.data();
    const char* const stop = start + rest.size();
    const std::size_t opening = kData.size() + before_.size();
    if (!kept_ || rest.size() < opening + 2 || std::memcmp(start, kData.data(), kData.size()) != 0 ||
        std::memcmp(start + kData.size(), before_.data(), before_.size()) != 0 || start[opening] != '"')
        return 0;
    // The string lies within the line without looking for its end first: a raw CR or LF is a
    // control character, which the decoder refuses, so a string that closes closed before the line
    // ended; one the chunk ends inside is refused too, and left to the line reader, which keeps its
    // start for the next chunk. As the line's end is not known, the room made first is small.
    const std::size_t at = out.size();
    Cursor c{start + opening + 1, stop};
    bool written = true, non_ascii = false;
    // Decoded where it will stay.
    if (!read_string_into(c, out, &written, &non_ascii, kEventFirstRoom)) return 0;
    // The line reader hands out only valid UTF-8 (it would have replaced bad bytes, and the walk
    // would then have read the replacement): text that is not is left to it. The bytes an escape
    // stands for are whole characters, so the decoded text is UTF-8 exactly when its source is.
    const std::string_view text(out.data() + at, out.size() - at);
    if (non_ascii && !util::is_valid_utf8(text)) {
        out.resize(at);
        return 0;
    }
    // The kept bytes after the string, then the line's end and the blank line that ends the event,
    // each LF or CRLF (a CR alone, or one last in the chunk, is left to the line reader).
    const char* after = c.p;  // past the closing quote
    std::size_t first = 0, second = 0;
    if (static_cast<std::size_t>(stop - after) < after_.size() ||
        std::memcmp(after, after_.data(), after_.size()) != 0 ||
        (first = lf_line_end(after + after_.size(), stop)) == 0 ||
        (second = lf_line_end(after + after_.size() + first, stop)) == 0) {
        out.resize(at);
        return 0;
    }
    if (!text.empty() && written)
        quoted = std::string_view(start + opening + 1, static_cast<std::size_t>(after - 1 - (start + opening + 1)));
    return static_cast<std::size_t>(after - start) + after_.size() + first + second;
}

bool OpenAiDeltaReader::start_event_onto(std::string_view rest, std::string& out) {
    static constexpr std::string_view kData = "data: ";
    const char* const start = rest.data();
    const char* const stop = start + rest.size();
    const std::size_t opening = kData.size() + before_.size();
    if (!kept_ || rest.size() <= opening || std::memcmp(start, kData.data(), kData.size()) != 0 ||
        std::memcmp(start + kData.size(), before_.data(), before_.size()) != 0 || start[opening] != '"')
        return false;
    const std::size_t at = out.size();
    Cursor c{start + opening + 1, stop};
    bool written = true, non_ascii = false;
    const char* cut = nullptr;
    // A string that closes here, or is refused, is no longer than the piece: left to the line reader.
    if (read_string_into(c, out, &written, &non_ascii, kEventFirstRoom, &cut) || cut == nullptr) {
        out.resize(at);
        return false;
    }
    carrying_ = true;
    carried_at_ = at;
    carried_size_ = 0;
    carried_check_ = {};
    keep(std::string_view(start + opening + 1, static_cast<std::size_t>(stop - (start + opening + 1))));
    decoded_ = carried_size_ - static_cast<std::size_t>(stop - cut);
    carried_written_ = written;
    return true;
}

void OpenAiDeltaReader::keep(std::string_view bytes) {
    if (carried_size_ + bytes.size() > carried_room_) {
        const std::size_t room = std::max(carried_room_ * 2, carried_size_ + bytes.size() + 4096);
        auto grown = std::make_unique_for_overwrite<char[]>(room);
        std::memcpy(grown.get(), carried_.get(), carried_size_);
        carried_ = std::move(grown);
        carried_room_ = room;
    }
    carried_check_.copy(carried_.get() + carried_size_, bytes);
    carried_size_ += bytes.size();
}

OpenAiDeltaReader::Carry OpenAiDeltaReader::continue_event_onto(std::string_view piece, std::string& out,
                                                                std::string_view& quoted,
                                                                std::size_t& taken) {
    quoted = {};
    taken = 0;
    // The line reader reads this piece again from its start: the line's start it is given holds
    // the earlier pieces' bytes only.
    const std::size_t earlier = carried_size_;
    auto fail = [&] {
        out.resize(carried_at_);
        carried_size_ = earlier;
        carrying_ = false;
        return Carry::Failed;
    };
    const char* p = piece.data();
    const char* const stop = p + piece.size();
    if (decoded_ < carried_size_) {
        // The escape the last piece ended inside, read with this piece's first bytes.
        const std::size_t held = carried_size_ - decoded_;
        const std::size_t more = std::min(piece.size(), static_cast<std::size_t>(kLongestEscape));
        char joined[2 * kLongestEscape];
        std::memcpy(joined, carried_.get() + decoded_, held);
        std::memcpy(joined + held, p, more);
        char decoded[4];
        const char* e = joined + 1;  // past the backslash
        const int k = read_escape_at(e, joined + held + more, decoded);
        if (k < 0) {
            // Still short of a whole escape: the piece is one more part of it.
            if (more == piece.size() && held + more < static_cast<std::size_t>(kLongestEscape)) {
                keep(piece);
                taken = piece.size();
                return Carry::Open;
            }
            return fail();
        }
        if (!is_written_escape(joined + 1)) carried_written_ = false;
        const auto used = static_cast<std::size_t>(e - joined) - held;
        out.append(decoded, static_cast<std::size_t>(k));
        keep(std::string_view(p, used));
        decoded_ = carried_size_;
        p += used;
    }
    Cursor c{p, stop};
    bool written = carried_written_;
    const char* cut = nullptr;
    const bool closed = read_string_into(c, out, &written, nullptr, kDecodeWindow, &cut);
    carried_written_ = written;
    if (!closed) {
        if (cut == nullptr) return fail();
        keep(std::string_view(p, static_cast<std::size_t>(stop - p)));
        decoded_ = carried_size_ - static_cast<std::size_t>(stop - cut);
        taken = piece.size();
        return Carry::Open;
    }
    // The kept bytes after the string and the two line ends, all in this piece (else the line
    // reader reads them).
    const char* after = c.p;
    std::size_t first = 0, second = 0;
    if (static_cast<std::size_t>(stop - after) < after_.size() ||
        std::memcmp(after, after_.data(), after_.size()) != 0 ||
        (first = lf_line_end(after + after_.size(), stop)) == 0 ||
        (second = lf_line_end(after + after_.size() + first, stop)) == 0)
        return fail();
    keep(std::string_view(p, static_cast<std::size_t>(after - 1 - p)));
    if (!carried_check_.valid()) return fail();
    carrying_ = false;
    if (out.size() > carried_at_ && carried_written_) quoted = carried();
    taken = static_cast<std::size_t>(after - piece.data()) + after_.size() + first + second;
    return Carry::Ended;
}

std::string OpenAiDeltaReader::carried_line() const {
    std::string line = "data: ";
    line += before_;
    line += '"';
    line += carried();
    return line;
}

void OpenAiDeltaReader::drop_carry(std::string& out) {
    if (!carrying_) return;
    out.resize(carried_at_);
    carrying_ = false;
}

DeltaRead read_anthropic_text_delta(std::string_view payload, std::string& text) {
    text.clear();
    Cursor c{payload.data(), payload.data() + payload.size()};
    bool seen_type = false, seen_delta = false, seen_delta_type = false, seen_text = false;
    bool is_block_delta = false, is_text_delta = false;
    auto plain_string_equal = [](Cursor& at, std::string_view wanted, bool& equal) {
        std::string_view value;
        if (!at.at('"')) return false;
        // A plain string read like a key, without the colon after it.
        ++at.p;
        const char* start = at.p;
        while (at.p < at.end && *at.p != '"') {
            auto ch = static_cast<unsigned char>(*at.p);
            if (ch == '\\' || ch < 0x20) return false;
            ++at.p;
        }
        if (at.p == at.end) return false;
        value = std::string_view(start, static_cast<std::size_t>(at.p - start));
        ++at.p;
        equal = value == wanted;
        return true;
    };
    bool ok = for_each_member(c, [&](std::string_view key) {
        if (key == "type") {
            if (seen_type) return false;
            seen_type = true;
            return plain_string_equal(c, "content_block_delta", is_block_delta);
        }
        if (key == "delta") {
            if (seen_delta || !c.at('{')) return false;
            seen_delta = true;
            return for_each_member(c, [&](std::string_view inner) {
                if (inner == "type") {
                    if (seen_delta_type) return false;
                    seen_delta_type = true;
                    return plain_string_equal(c, "text_delta", is_text_delta);
                }
                if (inner == "text") {
                    if (seen_text || !c.at('"')) return false;
                    seen_text = true;
                    return read_string(c, &text);
                }
                return skip_value(c, 2);
            });
        }
        return skip_value(c, 1);
    });
    if (!ok || !c.at_end() || !is_block_delta || !is_text_delta || !seen_text) return DeltaRead::FullParse;
    return text.empty() ? DeltaRead::Nothing : DeltaRead::Text;
}

}  // namespace llm::detail
