// vexalo-asset-pack: build-time tool that turns the page build (web/dist) into the embedded asset
// table.
//
//   vexalo-asset-pack DIST_DIR OUT_CPP OUT_BLOB
//
// Every file under DIST_DIR becomes one Brotli stream keyed by its absolute path ("/index.html",
// "/assets/x.js"). The streams are concatenated into OUT_BLOB, which OUT_CPP pulls into the
// executable's read-only data with `.incbin`, so no byte of the page is ever present uncompressed
// in the program. OUT_CPP also carries the CSP script hashes of every script and the hashes of the
// inline scripts of each page document.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Packed {
    std::string key;
    std::size_t offset = 0;
    std::size_t stored = 0;
    std::size_t decoded = 0;
};

bool read_all(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "'sha256-<base64>'" of the bytes, the form a CSP source expression takes.
std::string csp_hash(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// Quality 11 for everything the page normally holds; very large files (a language runtime) take the
// faster level 9 so that a build does not spend minutes on one file.
bool compress(const std::string& in, std::string& out) {
    const int quality = in.size() > (4u << 20) ? 9 : BROTLI_MAX_QUALITY;
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
    if (size == 0) size = in.size() + 1024;
    out.resize(size);
    if (!BrotliEncoderCompress(quality, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        return false;
    }
    out.resize(size);
    return true;
}

// Inline scripts of a page document: the text between a `<script ...>` tag without a src attribute
// and its `</script>`.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    std::string lower = html;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::size_t pos = 0;
    while ((pos = lower.find("<script", pos)) != std::string::npos) {
        std::size_t tag_end = lower.find('>', pos);
        if (tag_end == std::string::npos) break;
        std::string tag = lower.substr(pos, tag_end - pos);
        std::size_t close = lower.find("</script", tag_end);
        if (close == std::string::npos) break;
        if (tag.find(" src=") == std::string::npos && tag.find("\tsrc=") == std::string::npos) {
            std::string body = html.substr(tag_end + 1, close - tag_end - 1);
            if (!body.empty()) out.push_back(body);
        }
        pos = close;
    }
    return out;
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: vexalo-asset-pack DIST_DIR OUT_CPP OUT_BLOB\n";
        return 64;
    }
    const fs::path dist = argv[1];
    const fs::path out_cpp = argv[2];
    const fs::path out_blob = argv[3];
    std::error_code ec;
    if (!fs::is_regular_file(dist / "index.html", ec)) {
        std::cerr << "vexalo-asset-pack: " << dist << " has no index.html (has the page been built?)\n";
        return 1;
    }

    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(dist, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) files.push_back(it->path());
    }
    if (ec) {
        std::cerr << "vexalo-asset-pack: cannot list " << dist << ": " << ec.message() << "\n";
        return 1;
    }

    std::vector<Packed> packed;
    std::vector<std::string> script_hashes;
    std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes;
    std::string blob;
    for (const fs::path& file : files) {
        std::string key = "/" + fs::relative(file, dist).generic_string();
        std::string bytes, stream;
        if (!read_all(file, bytes) || !compress(bytes, stream)) {
            std::cerr << "vexalo-asset-pack: cannot pack " << file << "\n";
            return 1;
        }
        packed.push_back({key, blob.size(), stream.size(), bytes.size()});
        blob += stream;
        if (ends_with(key, ".js") || ends_with(key, ".mjs")) script_hashes.push_back(csp_hash(bytes));
        if (ends_with(key, ".html")) {
            std::vector<std::string> hashes;
            for (const std::string& s : inline_scripts(bytes)) hashes.push_back(csp_hash(s));
            page_hashes.emplace_back(key, std::move(hashes));
        }
    }
    // Keys sorted byte-wise: the run-time lookup is a binary search.
    std::sort(packed.begin(), packed.end(), [](const Packed& a, const Packed& b) { return a.key < b.key; });
    std::sort(page_hashes.begin(), page_hashes.end());

    {
        std::ofstream out(out_blob, std::ios::binary | std::ios::trunc);
        out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
        if (!out) {
            std::cerr << "vexalo-asset-pack: cannot write " << out_blob << "\n";
            return 1;
        }
    }

    // The blob's own digest is part of the source, so a changed page always recompiles the table
    // even when every size stays the same.
    std::string text = "// Generated by vexalo-asset-pack from the page build. Do not edit.\n";
    text += "// blob " + csp_hash(blob) + "\n";
    text += "#include \"shell/assets.hpp\"\n\n";
    text += "asm(\".pushsection .rodata.vexalo_assets,\\\"a\\\"\\n\"\n";
    text += "    \".balign 16\\n\"\n";
    text += "    \".globl vexalo_assets_blob\\n\"\n";
    text += "    \".hidden vexalo_assets_blob\\n\"\n";
    text += "    \"vexalo_assets_blob:\\n\"\n";
    text += "    " + cpp_string(".incbin \"" + fs::absolute(out_blob).string() + "\"\n") + "\n";
    text += "    \".popsection\\n\");\n\n";
    text += "extern \"C\" const unsigned char vexalo_assets_blob[];\n\n";
    text += "namespace shell {\n\nnamespace {\n\n";
    text += "constexpr AssetEntry kEntries[] = {\n";
    for (const Packed& p : packed) {
        text += "    {" + cpp_string(p.key) + ", " + std::to_string(p.offset) + ", " +
                std::to_string(p.stored) + ", " + std::to_string(p.decoded) + "},\n";
    }
    text += "};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
    for (const std::string& h : script_hashes) text += "    " + cpp_string(h) + ",\n";
    if (script_hashes.empty()) text += "    {},\n";
    text += "};\n\n";
    std::size_t n = 0;
    for (const auto& [key, hashes] : page_hashes) {
        text += "constexpr std::string_view kPageHashes" + std::to_string(n++) + "[] = {";
        for (const std::string& h : hashes) text += cpp_string(h) + ", ";
        if (hashes.empty()) text += "{}";
        text += "};\n";
    }
    text += "constexpr PageHashes kPages[] = {\n";
    n = 0;
    for (const auto& [key, hashes] : page_hashes) {
        text += "    {" + cpp_string(key) + ", {kPageHashes" + std::to_string(n) + ", " +
                std::to_string(hashes.size()) + "}},\n";
        ++n;
    }
    text += "};\n\n}  // namespace\n\n";
    text += "AssetTable embedded_assets() {\n";
    text += "    return AssetTable{vexalo_assets_blob, kEntries, {kScriptHashes, " +
            std::to_string(script_hashes.size()) + "}, kPages};\n}\n\n}  // namespace shell\n";

    // Rewritten only when it changed, so an unchanged page rebuilds nothing.
    std::string old;
    if (read_all(out_cpp, old) && old == text) return 0;
    std::ofstream out(out_cpp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        std::cerr << "vexalo-asset-pack: cannot write " << out_cpp << "\n";
        return 1;
    }
    std::cout << "vexalo-asset-pack: " << packed.size() << " files, " << blob.size() << " bytes stored\n";
    return 0;
}
