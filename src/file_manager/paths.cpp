// Path texts to paths, the comparison form, and the small list helpers of the policy.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "file_manager/detail.hpp"
#include "file_manager/file_manager.hpp"
#include "util/text.hpp"

namespace file_manager {

namespace {

std::string os_error_text(int code) { return std::strerror(code); }

// An empty HOME counts as unset, so resolve_input_path reports an error for "~" instead of
// building a path from nothing.
std::optional<fs::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return fs::path(home);
}

// Follows links, so a dangling link counts as missing, as does anything else stat fails on.
bool exists_through_links(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// The components of an absolute path text, "" and "." dropped.
std::vector<std::string> split_components(const std::string& text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = text.find('/', i);
        if (j == std::string::npos) j = text.size();
        // An empty piece comes from a leading, doubled or trailing slash and is skipped.
        if (j > i) {
            std::string c = text.substr(i, j - i);
            if (c != ".") out.push_back(std::move(c));
        }
        i = j + 1;
    }
    return out;
}

// Goes up one level and stops at the root: "/a/b" becomes "/a", "/a" becomes "/" (the slash at
// index 0 is kept), and "/" stays as it is.
void pop_component(std::string& out) {
    if (out.size() <= 1) return;
    std::size_t slash = out.rfind('/');
    out.resize(slash == 0 ? 1 : slash);
}

// The root already ends in a slash, so the separator is added only to longer texts; otherwise "/"
// plus "a" would give "//a".
void push_component(std::string& out, const std::string& c) {
    if (out.size() > 1) out += '/';
    out += c;
}

// "/a//b/./" → "/a/b"; ".." kept (only canonical paths reach comparisons).
std::string comparison_text(const fs::path& p) {
    const std::string& s = p.native();
    // A relative path gets no leading slash, so its text can never equal that of an absolute one.
    std::string out = s.starts_with('/') ? "/" : "";
    for (const std::string& c : split_components(s)) {
        if (!out.empty() && out != "/") out += '/';
        out += c;
    }
    return out;
}

// The identity of "/", read once: the root of a process cannot be replaced by a link or renamed,
// and this program never changes its root directory.
std::pair<dev_t, ino_t> root_identity() {
    static const std::pair<dev_t, ino_t> id = [] {
        struct stat st;
        // The {0, 0} fallback is the same mark the walk uses for a missing component, so a failed
        // lstat reads as "no identity".
        return ::lstat("/", &st) == 0 ? std::make_pair(st.st_dev, st.st_ino) : std::make_pair(dev_t{}, ino_t{});
    }();
    return id;
}

}  // namespace

util::Status reject_nul(std::string_view text, std::string_view what) {
    if (text.find('\0') != std::string_view::npos)
        return util::err(std::string(what) + "不能包含空字符（U+0000）");
    return {};
}

util::Result<fs::path> resolve_input_path(std::string_view raw) {
    VX_TRY(reject_nul(raw, "路径"));
    std::string_view text = util::trim(raw);
    if (text.empty()) return util::err("路径不能为空");
    fs::path p;
    // Only a bare "~" or a leading "~/" is expanded; "~bob/x" is taken as an ordinary relative
    // name.
    if (text == "~" || text.starts_with("~/")) {
        auto home = home_folder();
        if (!home) return util::err("无法获取用户目录");
        p = text == "~" ? *home : *home / std::string(text.substr(2));
    } else {
        p = detail::path_from_page(std::string(text));
    }
    // Returned as written: links and ".." are still in it, so callers must canonicalize before
    // comparing it with a root.
    if (p.is_absolute()) return p;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return util::err("获取当前目录失败: " + ec.message());
    return cwd / p;
}

util::Result<fs::path> canonicalize_existing_dir(std::string_view text) {
    auto resolved = VX_TRY(resolve_input_path(text));
    const fs::path& p = resolved;
    if (!exists_through_links(p)) return util::err("目录不存在: " + path_to_string(p));
    std::error_code ec;
    // Needs every component to exist, unlike canonicalize_for_comparison, which also accepts paths
    // still to be created.
    fs::path canonical = fs::canonical(p, ec);
    if (ec) return util::err("解析目录失败 " + path_to_string(p) + ": " + ec.message());
    if (!fs::is_directory(canonical, ec)) return util::err("不是目录: " + path_to_string(canonical));
    return canonical;
}

// Resolves like the kernel does: components in order, each symbolic link replaced by its target
// before the next component (".." included) is applied. Components that do not exist are kept
// as written, so the form is defined for paths still to be created.
util::Result<detail::WalkedPath> detail::walk_for_comparison(const fs::path& path) {
    std::string abs;
    if (path.is_absolute()) {
        abs = path.native();
    } else {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (ec) return util::err("获取当前目录失败: " + ec.message());
        abs = (cwd / path).native();
    }
    std::vector<std::string> pending = split_components(abs);
    // Reversed so that the next component sits at the back: "/a/b/c" waits as c, b, a. Taking one
    // off, or putting a link's target in front of the rest, then works at the end of the vector.
    std::reverse(pending.begin(), pending.end());
    std::string out = "/";
    // Identity of each component of `out` that exists (index 0: "/"); missing ones hold {0, 0}.
    std::vector<std::pair<dev_t, ino_t>> chain;
    chain.reserve(pending.size() + 1);
    chain.push_back(root_identity());
    bool last_exists = true;
    int links = 0;
    int rereads = 0;
    while (!pending.empty()) {
        std::string c = std::move(pending.back());
        pending.pop_back();
        if (c == "..") {
            // Links met so far are already replaced in `out`, so cutting its last component gives
            // the real parent. `chain` shrinks with it, keeping one identity per component; its
            // first element, "/", is never removed.
            pop_component(out);
            if (chain.size() > 1) chain.pop_back();
            last_exists = chain.back().second != 0;
            continue;
        }
        // Remembered so the component can be cut off again if it turns out to be a link.
        const std::size_t parent_size = out.size();
        push_component(out, c);
        struct stat st;
        // lstat looks at the link itself rather than its target. Any failure counts as not found,
        // and the component is then kept as written.
        bool found = ::lstat(out.c_str(), &st) == 0;
        if (found && S_ISLNK(st.st_mode)) {
            // Bounds the walk: with a → b and b → a the components would never run out. The 41st
            // link ends it with the ELOOP text.
            if (++links > 40)
                return util::err("解析路径失败 " + path_to_string(fs::path(abs)) + ": " + os_error_text(ELOOP));
            char buf[PATH_MAX];
            ssize_t n = ::readlink(out.c_str(), buf, sizeof buf);
            if (n < 0 && (errno == EINVAL || errno == ENOENT) && ++rereads <= 40) {
                // The entry changed between the look and the read (a link swapped for a folder):
                // look at the same component again.
                out.resize(parent_size);
                // `c` is still intact because push_component only read it. The link count is taken
                // back since this link was not followed; `rereads`, counted over the whole walk,
                // keeps an entry that changes constantly from looping forever.
                pending.push_back(std::move(c));
                --links;
                continue;
            }
            if (n < 0) return util::err("解析路径失败 " + path_to_string(fs::path(abs)) + ": " + os_error_text(errno));
            // The link's own name goes, leaving its folder, which is where a relative target
            // starts.
            out.resize(parent_size);
            std::string target(buf, static_cast<std::size_t>(n));
            std::vector<std::string> parts = split_components(target);
            // Pushed last to first so the target's first component comes up next: with "z" still
            // waiting, a link to "x/y" leaves z, y, x.
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(std::move(*it));
            // An absolute target starts again from the root, so both the text and the identities
            // gathered so far are dropped down to "/".
            if (target.starts_with('/')) {
                out = "/";
                chain.resize(1);
            }
            // `last_exists` needs no update here: the link was found, so the folder holding it
            // exists, even when the target adds no component (a link to ".").
            continue;
        }
        chain.emplace_back(found ? std::make_pair(st.st_dev, st.st_ino) : std::make_pair(dev_t{}, ino_t{}));
        last_exists = found;
    }
    detail::WalkedPath walked;
    walked.canonical = fs::path(out);
    walked.exists = last_exists;
    // Leaves out the placeholders of missing components. For "/home/new/x" with only "/home"
    // present, the chain has four elements and `existing` gets two.
    for (const auto& id : chain)
        if (id.second != 0) walked.existing.push_back(id);
    return walked;
}

util::Result<fs::path> canonicalize_for_comparison(const fs::path& path) {
    auto walked = VX_TRY(detail::walk_for_comparison(path));
    return std::move(walked.canonical);
}

fs::path find_existing_ancestor(const fs::path& path) {
    fs::path current = path;
    while (!exists_through_links(current)) {
        fs::path parent = current.parent_path();
        // Stops at "/", which is its own parent, or at the last name of a relative path; in that
        // case the returned path may not exist.
        if (parent.empty() || parent == current) return current;
        current = parent;
    }
    return current;
}

// An existing folder is its own grant, an existing file gives the folder it is in, and a missing
// path gives the nearest existing place above it: "/w/new/f.txt" with only "/w" present gives
// "/w".
fs::path runtime_grant_dir_for_path(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return path;
        fs::path parent = path.parent_path();
        return parent.empty() ? path : parent;
    }
    fs::path parent = path.parent_path();
    return find_existing_ancestor(parent.empty() ? path : parent);
}

// Compares text only, without touching the disk: links and ".." are not resolved, so both sides
// should already be canonical.
bool paths_equal(const fs::path& a, const fs::path& b) { return comparison_text(a) == comparison_text(b); }

namespace {

// Already in comparison text: absolute, no empty, "." or ".." component, no trailing separator.
bool is_normal(const std::string& s) {
    if (s.empty() || s[0] != '/') return false;
    // The root is accepted here, before the trailing-slash test below would reject it.
    if (s.size() == 1) return true;
    if (s.back() == '/') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '/') continue;
        std::size_t j = i + 1;
        if (j < s.size() && s[j] == '/') return false;
        // Matches a component that is exactly ".", so a hidden name such as "/.config" still
        // passes.
        if (j < s.size() && s[j] == '.' && (j + 1 == s.size() || s[j + 1] == '/')) return false;
        if (j + 1 < s.size() && s[j] == '.' && s[j + 1] == '.' && (j + 2 == s.size() || s[j + 2] == '/')) return false;
    }
    return true;
}

bool text_in_root(const std::string& p, const std::string& r) {
    if (p == r) return true;
    // The root needs its own case: the general test wants a slash right after the root's text, but
    // in "/a" the character after "/" is "a".
    if (r == "/") return p.starts_with('/');
    // The slash test keeps the match on whole components: for "/a/bc" and root "/a/b" the prefix
    // matches, but the next character is "c".
    return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

}  // namespace

bool path_in_roots(const fs::path& path, const std::vector<fs::path>& roots) {
    const std::string& raw = path.native();
    std::string p = is_normal(raw) ? raw : comparison_text(path);
    for (const fs::path& root : roots) {
        const std::string& r = root.native();
        if (text_in_root(p, is_normal(r) ? r : comparison_text(root))) return true;
    }
    return false;
}

std::string detail::comparison_text_of(const fs::path& path) {
    const std::string& raw = path.native();
    return is_normal(raw) ? raw : comparison_text(path);
}

bool detail::text_in_roots(const std::string& path, const std::vector<std::string>& roots) {
    // Unlike path_in_roots, nothing is normalised here: the path and the roots must already be
    // comparison texts, as comparison_text_of gives them.
    for (const std::string& root : roots)
        if (text_in_root(path, root)) return true;
    return false;
}

void push_unique_path(std::vector<fs::path>& list, const fs::path& path) {
    for (const fs::path& existing : list)
        if (paths_equal(existing, path)) return;
    // The first spelling added stays, and the list keeps its order.
    list.push_back(path);
}

// For showing only: replaced bytes are lost, so the result may not lead back to the entry.
// path_for_page is the form that can be reversed.
std::string path_to_string(const fs::path& path) {
    const std::string& s = path.native();
    if (util::is_valid_utf8(s)) return s;
    std::string out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        bool valid = true;
        char32_t c = util::decode_utf8(s, pos, &valid);
        util::append_utf8(out, valid ? c : U'\uFFFD');
    }
    return out;
}

std::string entry_display_name(const fs::path& path) {
    std::string name = path.filename().native();
    if (!name.empty() && util::is_valid_utf8(name)) return name;
    // Shown with replacement characters; the entry's path carries the real bytes.
    return name.empty() ? path_to_string(path) : path_to_string(fs::path(name));
}

namespace detail {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr char kHex[] = "0123456789ABCDEF";

// Accepts only the uppercase digits that path_for_page writes; a replacement character followed by
// "e9" is left as plain text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string path_for_page(const fs::path& path) {
    const std::string& s = path.native();
    if (util::is_valid_utf8(s)) return s;
    std::string out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = pos;
        bool valid = true;
        (void)util::decode_utf8(s, pos, &valid);
        if (valid) {
            out.append(s, start, pos - start);
            continue;
        }
        // Each byte the decoder passed over is written on its own.
        for (std::size_t i = start; i < pos; ++i) {
            const auto b = static_cast<unsigned char>(s[i]);
            out += kReplacement;
            // The high half comes first: byte 0xE9 gives 14 and 9, written "E9".
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

fs::path path_from_page(const std::string& text) {
    if (text.find(kReplacement) == std::string::npos) return fs::path(text);
    struct stat st {};
    // A name that really contains U+FFFD followed by two hex digits wins over the decoded reading.
    // lstat lets a dangling link count as an entry too.
    if (::lstat(text.c_str(), &st) == 0) return fs::path(text);
    std::string bytes;
    for (std::size_t i = 0; i < text.size();) {
        // Both digits must lie within the text. For "caf", U+FFFD and "E9" the size is 8 and i is
        // 3, so the last digit is at index 7 and just fits.
        if (text.compare(i, kReplacement.size(), kReplacement) == 0 && i + kReplacement.size() + 1 < text.size()) {
            int hi = hex_value(text[i + kReplacement.size()]);
            int lo = hex_value(text[i + kReplacement.size() + 1]);
            if (hi >= 0 && lo >= 0) {
                bytes += static_cast<char>((hi << 4) | lo);
                i += kReplacement.size() + 2;
                continue;
            }
        }
        // Whatever is not a full escape is copied byte by byte, including a U+FFFD without two
        // digits after it.
        bytes += text[i++];
    }
    return fs::path(bytes);
}

}  // namespace detail

NameParts split_name(std::string_view name) {
    std::size_t dot = name.rfind('.');
    // No extension differs from an empty one: ".bashrc" and "README" give nullopt, while
    // "a.tar.gz" splits into "a.tar" and "gz".
    if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::nullopt};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

}  // namespace file_manager
