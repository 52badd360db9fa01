// Serving the embedded page: path mapping, decoding, content types and the page's policy, on a
// small table built here and on the real one compiled into the program.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "shell/assets.hpp"
#include "shell/context.hpp"

namespace {

// Compresses a few short files into an in-memory table and asks the shell's asset code for them as
// the page would. A request path is decoded and matched to a key, the stream is unpacked, and the
// answer carries a content type and a policy built for the key that was served. Fixture owns the
// bytes its table points to, so it has to outlive each table taken from it. The last test runs the
// same calls on the embedded table, where sizes and script hashes must agree with the files.
std::string brotli(const std::string& in) {
    std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
    // Goes in as the room available and comes back as the number of bytes written, which the
    // resize below relies on.
    std::size_t size = out.size();
    BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, in.size(), reinterpret_cast<const uint8_t*>(in.data()),
                          &size, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

using Files = std::map<std::string, std::string>;

// Only the eight signature bytes are real PNG. The type has to be recognised from them alone,
// since the rest is plain text.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-image";

// A small table: files by key, each stored as a Brotli stream; `broken` keys get a cut stream.
struct Fixture {
    // All streams lie end to end; an entry finds its own by offset and stored length.
    std::string blob;
    std::vector<std::string> keys;
    std::vector<shell::AssetEntry> entries;
    std::vector<std::string_view> hashes{"'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='",
                                         "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='"};
    std::vector<shell::PageHashes> pages;

    explicit Fixture(std::map<std::string, std::string> files, std::set<std::string> broken = {}) {
        // Room for all keys is reserved before the loop so that the strings never move while
        // entries referring to them are being added.
        keys.reserve(files.size());
        for (auto& [key, text] : files) {
            std::string stream = brotli(text);
            // The cut comes before the entry is made, so the entry records the shortened length
            // and the next file's offset stays right. The decoded size remains that of the full
            // text.
            if (broken.count(key)) stream.resize(stream.size() / 2);
            keys.push_back(key);
            entries.push_back({keys.back(), blob.size(), stream.size(), text.size()});
            blob += stream;
        }
    }
    // Holds a raw pointer into blob, so a table taken before blob changes must not be used
    // afterwards. The tests ask for a new one at each call.
    shell::AssetTable table() const {
        return {reinterpret_cast<const unsigned char*>(blob.data()), entries, hashes, pages};
    }
};

// The keys cover the ways a path can find a file: exactly, with .html added, or through a folder's
// index.html. /noext has no extension to tell its type by.
const std::map<std::string, std::string> kFiles = {
    {"/index.html", "<!doctype html><title>page</title>"},
    {"/assets/entry.js", "console.log(1)"},
    {"/assets/style.css", "body{}"},
    {"/legal/privacy.md", "# privacy"},
    {"/logo-avatar.png", kPng},
    {"/docs/index.html", "<p>docs</p>"},
    {"/about.html", "<p>about</p>"},
    {"/pet.svg", "<svg/>"},
    {"/noext", kPng},
};

// Takes the policy from the program's own context, so a change to the configured policy shows up
// in these tests even though they serve the small table.
std::string policy() {
    return shell::context::inner(shell::embedded_assets()).security.csp;
}

}  // namespace

TEST(assets, request_paths_map_to_files) {
    Fixture fx(kFiles);
    struct Case {
        const char* path;
        const char* key;
        const char* type;
    };
    // A path is decoded and loses its trailing slash before the search, so "/%61bout" becomes
    // "/about" and finds /about.html. When no candidate exists, /index.html is served, which lets
    // the page handle addresses such as /settings itself. The type follows the file served and not
    // the path asked for: a missing .js comes back as text/html.
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/settings", "/index.html", "text/html"},
        {"/assets/entry.js/", "/assets/entry.js", "text/javascript"},
        {"/assets/style.css", "/assets/style.css", "text/css"},
        {"/legal/privacy%2Emd", "/legal/privacy.md", "text/html"},  // Markdown is outside the list
        {"/legal/privacy", "/index.html", "text/html"},
        {"/logo-avatar.png", "/logo-avatar.png", "image/png"},
        {"/noext", "/noext", "image/png"},  // recognised by its signature
        {"/pet.svg", "/pet.svg", "image/svg+xml"},
        {"/assets/missing.js", "/index.html", "text/html"},
        {"/about", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        {"/Index.html", "/index.html", "text/html"},  // keys are case-sensitive: falls back
        {"/%61bout", "/about.html", "text/html"},
    };
    for (const Case& c : cases) {
        auto r = shell::serve_path(fx.table(), policy(), c.path);
        ASSERT_TRUE(r.ok()) << c.path;
        EXPECT_EQ(r->key, c.key) << c.path;
        EXPECT_EQ(r->content_type, c.type) << c.path;
        EXPECT_EQ(r->body, kFiles.at(c.key)) << c.path;
        // Every file carries the policy: a worker is held to the one its own script was sent with.
        ASSERT_TRUE(r->content_security_policy.has_value()) << c.path;
        // The policy is computed for the key found, not the path requested, because a page may
        // have hashes of its own.
        EXPECT_EQ(*r->content_security_policy, shell::page_policy(policy(), fx.table(), c.key)) << c.path;
        EXPECT_NE(r->content_security_policy->find("connect-src 'self' ipc:;"), std::string::npos) << c.path;
    }
}

TEST(assets, a_stream_that_does_not_decode_is_a_missing_file) {
    Fixture fx(kFiles, {"/assets/entry.js"});
    EXPECT_FALSE(shell::lookup(fx.table(), "/assets/entry.js"));
    // Lookup treats the cut stream as absent, so serving goes on to the usual fallback and does
    // not report an error.
    auto r = shell::serve_path(fx.table(), policy(), "/assets/entry.js");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->key, "/index.html");

    // Trailing bytes after a complete stream also make it unusable.
    Fixture padded(Files{{"/index.html", "x"}});
    // The table has one file, so its stream is the last in blob and the four added bytes follow it
    // directly. Raising the stored length by 4 makes them part of the entry.
    padded.blob += "junk";
    padded.entries[0].stored += 4;
    EXPECT_FALSE(shell::lookup(padded.table(), "/index.html"));
}

TEST(assets, nothing_to_serve_is_an_error) {
    // Without /index.html there is nothing to fall back to. The error names the path without its
    // leading slash.
    Fixture fx(Files{{"/assets/entry.js", "x"}});
    auto r = shell::serve_path(fx.table(), policy(), "/settings");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "找不到页面资源: settings");
    // Here the fallback exists but its stream is cut, which must also end in an error and not in a
    // partly decoded page.
    Fixture broken(Files{{"/index.html", std::string(20000, 'a')}}, {"/index.html"});
    EXPECT_FALSE(shell::serve_path(broken.table(), policy(), "/").ok());
}

TEST(assets, large_files_decode_through_small_buffers) {
    std::string big;
    // The unsigned factor matters: the last product, 299999 × 7919 = 2,375,692,081, is beyond a
    // signed 32-bit int but fits an unsigned one. The letters repeat every 26 characters, so a
    // short stream unpacks to 300,000 bytes.
    for (unsigned i = 0; i < 300000; ++i) big += static_cast<char>('a' + (i * 7919u) % 26u);
    Fixture fx(Files{{"/index.html", big}});
    std::optional<std::string> decoded = shell::lookup(fx.table(), "/index.html");
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), big.size());
    EXPECT_TRUE(*decoded == big);  // not EXPECT_EQ: a diff of 300 kB would take minutes
}

TEST(assets, percent_decoding_replaces_bytes_that_are_not_utf8) {
    EXPECT_EQ(shell::percent_decode("/a%20b%E4%BD%A0"), "/a b你");
    // %FF decodes to a byte that is not UTF-8 and becomes U+FFFD. The cut escape %2 is not an
    // escape at all and stays as written.
    EXPECT_EQ(shell::percent_decode("/%FF%2"), "/\xEF\xBF\xBD%2");
    EXPECT_EQ(shell::percent_decode("%C0%AF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong "/"
    // uri_path drops the scheme, host, query and fragment but leaves %2E alone, because decoding
    // is a separate step.
    EXPECT_EQ(shell::uri_path("app://localhost/a/b%2E?x=1#y"), "/a/b%2E");
    // An address with no path gives an empty string, which serve_path answers like "/".
    EXPECT_EQ(shell::uri_path("app://localhost"), "");
    EXPECT_EQ(shell::uri_path("app://localhost?x"), "");
}

TEST(assets, page_policy_holds_its_twelve_directives_and_every_script_hash) {
    Fixture fx(kFiles);
    auto r = shell::serve_path(fx.table(), policy(), "/");
    ASSERT_TRUE(r.ok());
    const std::string& csp = *r->content_security_policy;
    // Compared as a whole because the order counts too: the script hashes go at the end of
    // script-src, and the other directives keep their places.
    EXPECT_EQ(csp,
              "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' "
              "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=' "
              "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='; worker-src 'self' blob:; "
              "connect-src 'self' ipc:; img-src 'self' asset: data: blob:; media-src 'self' blob:; "
              "style-src 'self' 'unsafe-inline'; "
              "font-src 'self' data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
              "form-action 'self'");
    // A policy whose script-src lacks 'self' gets it before the hashes; inline hashes of the page follow.
    std::vector<std::string_view> inline_hashes{"'sha256-CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC='"};
    fx.pages.push_back({"/index.html", inline_hashes});
    // 'none' stays in the list; under the CSP standard it has no effect once other sources stand
    // beside it. The directive after script-src is untouched.
    EXPECT_EQ(shell::page_policy("script-src 'none'; object-src 'none'", fx.table(), "/index.html"),
              "script-src 'none' 'self' 'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=' "
              "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=' "
              "'sha256-CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC='; object-src 'none'");
}

TEST(assets, the_embedded_page_has_a_hash_for_each_script) {
    shell::AssetTable table = shell::embedded_assets();
    std::size_t scripts = 0;
    for (const auto& e : table.entries) {
        if (e.key.ends_with(".js") || e.key.ends_with(".mjs")) ++scripts;
        auto bytes = shell::lookup(table, e.key);
        ASSERT_TRUE(bytes) << e.key;
        // The size recorded in the table must match what the stream really unpacks to.
        EXPECT_EQ(bytes->size(), e.decoded) << e.key;
    }
    // Without this, a table with neither scripts nor hashes would pass the count below.
    EXPECT_GT(scripts, 0u);
    ASSERT_EQ(table.script_hashes.size(), scripts);
    for (std::string_view h : table.script_hashes) {
        // A SHA-256 digest is 32 bytes, or 44 Base64 characters ending in one "=". With 8
        // characters for the opening quote and "sha256-" and 1 for the closing quote, that makes
        // 53.
        EXPECT_EQ(h.size(), 53u) << h;
        EXPECT_TRUE(std::regex_match(std::string(h), std::regex("'sha256-[A-Za-z0-9+/]{43}='"))) << h;
    }
    for (const char* path : {"/", ""}) {
        auto r = shell::serve_path(table, policy(), path);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->key, "/index.html");
        const std::string& csp = *r->content_security_policy;
        std::vector<std::string> names;
        // A directive name stands at the very start or after "; ", while sources follow a plain
        // space and so are not picked up. The regex is a named variable because the iterator keeps
        // a pointer to it.
        std::regex directive("(?:^|; )([a-z-]+)");
        for (auto it = std::sregex_iterator(csp.begin(), csp.end(), directive); it != std::sregex_iterator();
             ++it) {
            names.push_back((*it)[1]);
        }
        EXPECT_EQ(names,
                  (std::vector<std::string>{"default-src", "script-src", "worker-src", "connect-src",
                                            "img-src", "media-src", "style-src", "font-src", "object-src",
                                            "base-uri", "frame-ancestors", "form-action"}));
        EXPECT_EQ(csp.find("https:"), std::string::npos) << "no outside origin";
        // Each script's hash has to reach the policy of the page, not merely be present in the
        // table.
        for (std::string_view h : table.script_hashes) EXPECT_NE(csp.find(h), std::string::npos);
    }
}
