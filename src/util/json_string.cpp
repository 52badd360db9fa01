// The escape table is built once: a byte either stands for itself or has a fixed escape.
#include "util/json_string.hpp"

#include <array>
#include <cstdint>

namespace util {

namespace {

// 0: the byte as it is; else the length of its escape.
constexpr std::array<std::uint8_t, 256> kEscapeLength = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 6;  // \u00xx
    t['\b'] = t['\f'] = t['\n'] = t['\r'] = t['\t'] = 2;
    t['"'] = t['\\'] = 2;
    return t;
}();

void append_escape(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default: {
            const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(u, 6);
        }
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (kEscapeLength[s[i]] == 0) continue;
        out.append(text.data() + run, i - run);
        append_escape(out, s[i]);
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

std::size_t json_string_size(std::string_view text) {
    std::size_t n = text.size() + 2;
    for (unsigned char c : text)
        if (kEscapeLength[c] != 0) n += kEscapeLength[c] - 1;
    return n;
}

}  // namespace util
