#pragma once
// The embedded page: a table of Brotli streams keyed by absolute path, the CSP hashes of its
// scripts, and the rules by which a request of the application scheme finds its file.
//
// The table is generated at build time (vexalo-asset-pack) and never changes. Nothing is cached:
// each look-up decodes its stream anew, so no decoded copy of the page stays in memory.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace shell {

struct AssetEntry {
    std::string_view key;  // "/index.html", "/assets/x.js"; byte-wise sorted in the table
    std::size_t offset;    // of the stream in the table's blob
    std::size_t stored;    // bytes of the Brotli stream
    std::size_t decoded;   // bytes of the file
};

// Hashes of the inline scripts of one page document.
struct PageHashes {
    std::string_view key;
    std::span<const std::string_view> hashes;
};

struct AssetTable {
    const unsigned char* blob = nullptr;
    std::span<const AssetEntry> entries;
    std::span<const std::string_view> script_hashes;  // "'sha256-…'", one per script
    std::span<const PageHashes> pages;
};

// The table compiled into the program.
AssetTable embedded_assets();

// The decoded bytes of the entry with exactly this key; nothing when there is no such entry or its
// stream does not decode completely.
std::optional<std::string> lookup(const AssetTable& table, std::string_view key);

// One answer of the application scheme.
struct AssetResponse {
    std::string key;  // the key finally served
    int status = 200;
    std::string body;
    std::string content_type;
    std::optional<std::string> content_security_policy;  // sent with every file served
};

// Serves a request path (without query): drops one trailing "/", percent-decodes, then tries the
// key itself, the key + ".html", the key + "/index.html" and finally "/index.html". Every answer
// carries page_policy of `policy`. Fails only when not even the page document can be served.
util::Result<AssetResponse> serve_path(const AssetTable& table, std::string_view policy,
                                       std::string_view path);

// The path of an application-scheme URI ("app://localhost/a/b?x#y" → "/a/b"), still encoded.
std::string uri_path(std::string_view uri);

// Percent-decoding; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);

// The content type of a served file: ".svg" by extension, then the content's signature, then the
// extension; anything unknown is "text/html".
std::string content_type_for(std::string_view key, std::string_view body);

// The policy sent with a page: the production policy with the table's script hashes and the page's
// own inline-script hashes appended to "script-src" (and "'self'" added if it lacked it).
std::string page_policy(std::string_view policy, const AssetTable& table, std::string_view key);

}  // namespace shell
