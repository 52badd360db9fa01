/*
 * Turns bytes into Base64 text and back, packing three bytes or four characters into one 24-bit
 * word per group. The decoding table is computed at compile time from the encoding alphabet, so
 * the two directions cannot disagree. Decoding stops at the first fault with an error and gives no
 * partial output.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>

namespace util {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    // Zero is the value of 'A', so bytes outside the alphabet need a negative mark.
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kDecode = make_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = std::uint32_t{p[i]} << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

util::Result<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return util::err("Base64 解码失败: 长度无效 (" + std::to_string(text.size()) + ")");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::size_t pad = 0;
        if (last) {
            // Padding is counted only here; an '=' anywhere else reaches the table, reads -1 and
            // is refused.
            if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        }
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (k >= 4 - pad) {
                // A padded place adds six zero bits, which keeps the real bytes at the shifts of a
                // full group.
                v <<= 6;
                continue;
            }
            std::int8_t d = kDecode[c];
            if (d < 0) return util::err("Base64 解码失败: 位置 " + std::to_string(i + k) + " 的字符无效");
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        // "QR==" gives v = 0x411000, whose low 16 bits are not zero, and is refused; "QQ==" gives
        // 0x410000, the byte 'A'.
        if (pad == 2 && (v & 0xFFFF) != 0) return util::err("Base64 解码失败: 末尾多余的位不为零");
        if (pad == 1 && (v & 0xFF) != 0) return util::err("Base64 解码失败: 末尾多余的位不为零");
        out += static_cast<char>((v >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

}  // namespace util
