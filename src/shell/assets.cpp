/*
 * Answers requests for the embedded page files. serve_path turns a request path into candidate
 * keys, lookup finds a key in the sorted table and decompresses its Brotli stream, and the answer
 * then gets a content type and a policy extended with script hashes. uri_path cuts a URI down to
 * its path, still percent-encoded, as serve_path does the decoding itself. Nothing is cached: each
 * lookup that finds its key decompresses the stream afresh.
 */
#include "shell/assets.hpp"

#include "logging/logging.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <vector>

namespace shell {

namespace {

constexpr std::size_t kBufferSize = 4096;
constexpr std::string_view kLogTarget = "vexalo_work_lib::shell";

// Decodes one complete Brotli stream through 4 KiB input and output buffers into a buffer whose
// first capacity is the stored size. A truncated or corrupt stream yields nothing.
std::optional<std::string> decode(const unsigned char* data, std::size_t size) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    out.reserve(size);
    std::array<uint8_t, kBufferSize> buffer;
    std::size_t consumed = 0;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    // Each pass offers up to 4096 bytes from `consumed` on, and the inner loop empties the output
    // buffer until the decoder needs no more room. A stored size of 10000 goes in as 4096, 4096
    // and 1808 bytes. The loop also ends when the input is used up, as a truncated stream would
    // otherwise keep asking for more forever.
    while (true) {
        std::size_t chunk = std::min(kBufferSize, size - consumed);
        std::size_t avail_in = chunk;
        const uint8_t* next_in = data + consumed;
        do {
            std::size_t avail_out = buffer.size();
            uint8_t* next_out = buffer.data();
            result =
                BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
            out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
        } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        consumed += chunk - avail_in;
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT || consumed >= size) break;
    }
    BrotliDecoderDestroyInstance(state);
    // Bytes left over after the end of the stream also make it unusable.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || consumed != size) return std::nullopt;
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Replaces every byte sequence that is not well-formed UTF-8 by U+FFFD.
std::string sanitize_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t i = 0, n = in.size();
    while (i < n) {
        unsigned char c = s[i];
        std::size_t len = 0;
        uint32_t min = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, min = 0x10000;
        }
        // The length is checked against the end of the input before any continuation byte is read.
        // A stray continuation byte matches no lead pattern, keeps len 0 and is refused here too.
        bool ok = len != 0 && i + len <= n;
        uint32_t cp = len ? (c & (0x7F >> len)) : 0;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // A sequence of the right shape is still refused if it is overlong, a surrogate or past
        // U+10FFFF. The bytes C0 AF give cp 0x2F, below the two-byte minimum 0x80, so they do not
        // turn into a '/'.
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Skips just one byte, so a good character after a broken lead survives: E8 41 becomes
            // U+FFFD and 'A'.
            ++i;
        }
    }
    return out;
}

std::string_view extension(std::string_view key) {
    std::size_t slash = key.rfind('/');
    std::size_t dot = key.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    return key.substr(dot);
}

}  // namespace

// A binary search, so the entries must be sorted byte-wise by key, as vexalo-asset-pack writes
// them. An absent key and a stream that does not decode both give nullopt, and the caller cannot
// tell them apart.
std::optional<std::string> lookup(const AssetTable& table, std::string_view key) {
    auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    if (it == table.entries.end() || it->key != key) return std::nullopt;
    return decode(table.blob + it->offset, it->stored);
}

std::string uri_path(std::string_view uri) {
    std::size_t scheme = uri.find("://");
    std::string_view rest = scheme == std::string_view::npos ? uri : uri.substr(scheme + 3);
    if (scheme != std::string_view::npos) {
        std::size_t slash = rest.find_first_of("/?#");
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    std::size_t end = rest.find_first_of("?#");
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    return std::string(rest);
}

// Decodes in a single pass, so "%2541" gives "%41", and an incomplete or non-hex escape stays as
// literal text. UTF-8 is repaired only once the bytes are joined, since one character may span
// several escapes, as "%C3%A9" does.
std::string percent_decode(std::string_view text) {
    std::string raw;
    raw.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                raw += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        raw += text[i];
    }
    return sanitize_utf8(raw);
}

std::string content_type_for(std::string_view key, std::string_view body) {
    std::string_view ext = extension(key);
    if (ext == ".svg") return "image/svg+xml";
    // Signatures first, so that an image is typed by what it is.
    static constexpr std::pair<std::string_view, const char*> kSignatures[] = {
        {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {"\xFF\xD8\xFF", "image/jpeg"},
        {std::string_view("\0asm", 4), "application/wasm"},
        {"wOF2", "font/woff2"},
        {"wOFF", "font/woff"},
    };
    // The "\0asm" entry states its length because a plain literal would end at the leading NUL,
    // and the empty signature left over would match every body.
    for (const auto& [magic, type] : kSignatures) {
        if (body.substr(0, magic.size()) == magic) return type;
    }
    // The size test has to come first: substr(8, 4) throws on a body shorter than 8 bytes.
    if (body.size() >= 12 && body.substr(0, 4) == "RIFF" && body.substr(8, 4) == "WEBP") return "image/webp";
    static constexpr std::pair<std::string_view, const char*> kExtensions[] = {
        {".html", "text/html"},        {".htm", "text/html"},  {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".css", "text/css"},   {".json", "application/json"},
        {".wasm", "application/wasm"}, {".png", "image/png"},  {".ico", "image/vnd.microsoft.icon"},
        {".woff2", "font/woff2"},      {".woff", "font/woff"}, {".txt", "text/plain"},
    };
    for (const auto& [e, type] : kExtensions) {
        if (ext == e) return type;
    }
    return "text/html";
}

// Splits the policy at ';', trims spaces and rejoins the non-empty directives with "; ". Only
// script-src is extended, first with the hashes shared by all files, then with those of the page
// document stored under `key`; a key without a page entry gets the shared ones alone.
std::string page_policy(std::string_view policy, const AssetTable& table, std::string_view key) {
    std::vector<std::string_view> page_hashes;
    for (const PageHashes& page : table.pages) {
        if (page.key == key) page_hashes.assign(page.hashes.begin(), page.hashes.end());
    }
    std::string out;
    std::size_t start = 0;
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view directive = policy.substr(start, end - start);
        while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
        while (!directive.empty() && directive.back() == ' ') directive.remove_suffix(1);
        if (!directive.empty()) {
            std::string text(directive);
            if (directive.substr(0, 11) == "script-src " || directive == "script-src") {
                bool has_hashes = !table.script_hashes.empty() || !page_hashes.empty();
                // The added spaces let 'self' match as a whole word even at the end of the
                // directive, so it is not appended twice.
                if (has_hashes && (" " + text + " ").find(" 'self' ") == std::string::npos) text += " 'self'";
                for (std::string_view h : table.script_hashes) (text += ' ') += h;
                for (std::string_view h : page_hashes) (text += ' ') += h;
            }
            if (!out.empty()) out += "; ";
            out += text;
        }
        start = end + 1;
    }
    return out;
}

util::Result<AssetResponse> serve_path(const AssetTable& table, std::string_view policy,
                                       std::string_view path) {
    std::string_view trimmed = path;
    if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    std::string p = percent_decode(trimmed);
    if (p.empty()) {
        p = "index.html";
    } else if (p.front() == '/') {
        p.erase(0, 1);
    }
    auto key_of = [](const std::string& s) { return !s.empty() && s.front() == '/' ? s : "/" + s; };
    // Tried in order. For "/docs/" they are "/docs", "/docs.html", "/docs/index.html" and
    // "/index.html", so an unknown path is answered with the start page instead of an error.
    const std::string candidates[] = {key_of(p), key_of(p + ".html"), key_of(p + "/index.html"),
                                      "/index.html"};
    for (std::size_t i = 0; i < std::size(candidates); ++i) {
        std::optional<std::string> body = lookup(table, candidates[i]);
        if (!body) {
            if (i + 1 < std::size(candidates)) {
                logging::debug(kLogTarget, "资源不存在，改试下一个键",
                               {{"path", p}, {"missing", candidates[i]}, {"next", candidates[i + 1]}});
            }
            continue;
        }
        AssetResponse response;
        response.key = candidates[i];
        // Type and policy follow the key that matched, not the path asked for: a fallback to
        // /index.html is typed as HTML and carries that page's inline hashes. The body is moved
        // out only afterwards, because its first bytes are needed here.
        response.content_type = content_type_for(response.key, *body);
        // Every file, not only the documents: a worker takes the policy of its own script's answer,
        // so the Python worker is held to the page's connections only through this header.
        response.content_security_policy = page_policy(policy, table, response.key);
        response.body = std::move(*body);
        return response;
    }
    logging::error(kLogTarget, "找不到页面资源，连 /index.html 也没有", {{"path", p}});
    return util::err("找不到页面资源: " + p);
}

}  // namespace shell
