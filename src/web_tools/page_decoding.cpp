// The encoding sniffing of fetched pages and their decoding. The label table is the Encoding
// Standard's; each encoding is decoded by the glibc iconv converter that reads the same bytes (the
// GBK labels by GB18030, its superset; Big5 by Big5-HKSCS; Shift_JIS and EUC-KR by the Windows
// code pages that browsers read them as).
#include "web_tools/page_decoding.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace web_tools {

namespace {

// Turns the bytes of a fetched page into UTF-8 text. sniff_encoding settles on one encoding name
// by trying the byte-order mark, the Content-Type header, a <meta> declaration and finally UTF-8,
// each only when the one before gave nothing. Labels from the header and from <meta> both pass
// through encoding_for_label, so what comes out is a name from kEncodings, spelled as in the
// table. decode_page then drops the mark, looks the name up again with entry_named and hands the
// bytes to iconv or to one of the branches for entries without a converter.
struct EncodingLabels {
    const char* name;
    const char* iconv_name;  // nullptr: decoded here (UTF-8, replacement, x-user-defined)
    std::initializer_list<const char*> labels;
};

// Labels must be written in lower case: encoding_for_label lower-cases its input and compares
// exactly. The names are also compared literally in Prescan::meta and decode_page, so respelling
// one here means changing it there. An entry with a nullptr converter needs its own branch in
// decode_page ahead of the iconv call.
const EncodingLabels kEncodings[] = {
    {"UTF-8",
     nullptr,
     {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
    {"IBM866", "IBM866", {"866", "cp866", "csibm866", "ibm866"}},
    {"ISO-8859-2",
     "ISO-8859-2",
     {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987",
      "l2", "latin2"}},
    {"ISO-8859-3",
     "ISO-8859-3",
     {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988",
      "l3", "latin3"}},
    {"ISO-8859-4",
     "ISO-8859-4",
     {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988",
      "l4", "latin4"}},
    {"ISO-8859-5",
     "ISO-8859-5",
     {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
      "iso_8859-5:1988"}},
    {"ISO-8859-6",
     "ISO-8859-6",
     {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
      "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6",
      "iso_8859-6:1987"}},
    {"ISO-8859-7",
     "ISO-8859-7",
     {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
      "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
    {"ISO-8859-8",
     "ISO-8859-8",
     {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
      "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
    {"ISO-8859-8-I", "ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
    {"ISO-8859-10",
     "ISO-8859-10",
     {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {"ISO-8859-13", "ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
    {"ISO-8859-14", "ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
    {"ISO-8859-15",
     "ISO-8859-15",
     {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {"ISO-8859-16", "ISO-8859-16", {"iso-8859-16"}},
    {"KOI8-R", "KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {"KOI8-U", "KOI8-U", {"koi8-ru", "koi8-u"}},
    {"macintosh", "MACINTOSH", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {"windows-874",
     "WINDOWS-874",
     {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {"windows-1250", "CP1250", {"cp1250", "windows-1250", "x-cp1250"}},
    {"windows-1251", "CP1251", {"cp1251", "windows-1251", "x-cp1251"}},
    {"windows-1252",
     "CP1252",
     {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
      "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
      "x-cp1252"}},
    {"windows-1253", "CP1253", {"cp1253", "windows-1253", "x-cp1253"}},
    {"windows-1254",
     "CP1254",
     {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
      "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
    {"windows-1255", "CP1255", {"cp1255", "windows-1255", "x-cp1255"}},
    {"windows-1256", "CP1256", {"cp1256", "windows-1256", "x-cp1256"}},
    {"windows-1257", "CP1257", {"cp1257", "windows-1257", "x-cp1257"}},
    {"windows-1258", "CP1258", {"cp1258", "windows-1258", "x-cp1258"}},
    {"x-mac-cyrillic", "MAC-CYRILLIC", {"x-mac-cyrillic", "x-mac-ukrainian"}},
    {"GBK",
     "GB18030",
     {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58",
      "x-gbk"}},
    {"gb18030", "GB18030", {"gb18030"}},
    {"Big5", "BIG5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {"EUC-JP", "EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {"ISO-2022-JP", "ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
    {"Shift_JIS",
     "WINDOWS-31J",
     {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
    {"EUC-KR",
     "CP949",
     {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
      "ksc5601", "ksc_5601", "windows-949"}},
    {"replacement",
     nullptr,
     {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
    {"UTF-16BE", "UTF-16BE", {"unicodefffe", "utf-16be"}},
    {"UTF-16LE",
     "UTF-16LE",
     {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
    {"x-user-defined", nullptr, {"x-user-defined"}},
};

// A declaration that starts after this many bytes, or is cut off by the limit, is not found.
constexpr std::size_t kPrescanBytes = 1024;
// U+FFFD, the replacement character, as its three UTF-8 bytes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_blank(unsigned char c) {
    return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// ASCII letters only and independent of the locale; bytes from 0x80 up pass through unchanged.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Expects the exact table spelling, unlike encoding_for_label. The pointer refers to the static
// table, so it stays valid.
const EncodingLabels* entry_named(std::string_view name) {
    for (const auto& e : kEncodings)
        if (name == e.name) return &e;
    return nullptr;
}

// The charset parameter of a Content-Type value, as written ("" when none is named).
std::string header_charset(std::string_view content_type) {
    // Lower-casing the whole value makes the search case-insensitive, and the label is returned in
    // lower case as well. Example: `text/html; Charset="UTF-8"; x=1` is cut to `"utf-8"; x=1`,
    // then at the semicolon to `"utf-8"`, and the quotes come off to leave `utf-8`.
    std::string lowered = util::ascii_lower(content_type);
    std::size_t at = lowered.find("charset=");
    if (at == std::string::npos) return "";
    std::string_view v = std::string_view(lowered).substr(at + 8);
    v = v.substr(0, v.find(';'));
    v = util::trim(v);
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return std::string(v);
}

// ---- the prescan of the first bytes for a <meta> declaration

class Prescan {
  public:
    explicit Prescan(std::string_view bytes) : s_(bytes.substr(0, kPrescanBytes)) {}

    // Steps through the window one construct at a time: comments, <meta> tags, other tags, then
    // single bytes. Comments and other tags are passed over as units so that text resembling a
    // <meta> inside them is not taken for a declaration. The first <meta> that yields an encoding
    // ends the scan.
    std::string run() {
        while (pos_ < s_.size()) {
            if (at("<!--")) {
                // "-->" may share its dashes with the opening ("<!-->").
                std::size_t end = s_.find("-->", pos_ + 2);
                if (end == std::string_view::npos) return "";
                pos_ = end + 3;
                continue;
            }
            // The byte after the name has to separate it from an attribute, so `<metadata` is not
            // mistaken for a <meta>. A bare `<meta>` has nothing to read and goes through the
            // ordinary tag branch.
            if (at_ci("<meta") && pos_ + 5 < s_.size() && (is_blank(s_[pos_ + 5]) || s_[pos_ + 5] == '/')) {
                pos_ += 5;
                if (auto found = meta()) return *found;
                continue;
            }
            if (s_[pos_] == '<' && pos_ + 1 < s_.size()) {
                std::size_t name = pos_ + 1 + (s_[pos_ + 1] == '/' ? 1 : 0);
                if (name < s_.size() && is_letter(s_[name])) {
                    pos_ = name;
                    while (pos_ < s_.size() && !is_blank(s_[pos_]) && s_[pos_] != '>') ++pos_;
                    // Called only to move the cursor: reading the attributes properly carries it
                    // past a '>' inside a quoted value.
                    while (attribute()) {
                    }
                    // Steps over the closing '>'. If the window has ended, the cursor lands one
                    // past its size, which the loop condition stops before at() or at_ci() use it.
                    ++pos_;
                    continue;
                }
                // Doctypes, processing instructions and end tags without a letter after the slash
                // hold no attributes worth reading, so they are skipped up to the next '>'.
                char next = s_[pos_ + 1];
                if (next == '!' || next == '/' || next == '?') {
                    std::size_t end = s_.find('>', pos_ + 2);
                    if (end == std::string_view::npos) return "";
                    pos_ = end + 1;
                    continue;
                }
            }
            ++pos_;
        }
        return "";
    }

  private:
    static bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    bool at(std::string_view w) const { return s_.substr(pos_, w.size()) == w; }
    // The word passed in must be lower case, since only the page's side is folded. The cursor must
    // not be past the end, or the subtraction would wrap around.
    bool at_ci(std::string_view w) const {
        if (s_.size() - pos_ < w.size()) return false;
        for (std::size_t i = 0; i < w.size(); ++i)
            if (lower(s_[pos_ + i]) != w[i]) return false;
        return true;
    }

    // The attributes of one <meta>: its encoding when it declares one.
    std::optional<std::string> meta() {
        bool got_pragma = false;
        // Unset means no encoding was declared; true means it came from `content`, which counts
        // only beside http-equiv="content-type"; false means it came from `charset`, which stands
        // alone. The check waits until all attributes are read, so their order does not matter:
        // content="text/html; charset=latin1" followed by http-equiv="Content-Type" still gives
        // windows-1252.
        std::optional<bool> need_pragma;
        std::string charset;
        std::vector<std::string> seen;
        while (attribute()) {
            // When an attribute is repeated, the first one counts.
            if (std::find(seen.begin(), seen.end(), name_) != seen.end()) continue;
            seen.push_back(name_);
            if (name_ == "http-equiv") {
                if (value_ == "content-type") got_pragma = true;
            } else if (name_ == "content") {
                // A `content` value never replaces an encoding already found, whereas a `charset`
                // attribute replaces one taken from `content`.
                if (charset.empty()) {
                    std::string label = charset_in_content(value_);
                    if (!label.empty()) {
                        charset = encoding_for_label(label);
                        need_pragma = true;
                    }
                }
            } else if (name_ == "charset") {
                charset = encoding_for_label(value_);
                need_pragma = false;
            }
        }
        if (!need_pragma || (*need_pragma && !got_pragma) || charset.empty()) return std::nullopt;
        // The declaration was just read as ASCII-compatible bytes, so the page cannot really be
        // UTF-16.
        if (charset == "UTF-16BE" || charset == "UTF-16LE") return std::string("UTF-8");
        // Only a <meta> is redirected this way; a header naming x-user-defined keeps it.
        if (charset == "x-user-defined") return std::string("windows-1252");
        return charset;
    }

    // One attribute at the cursor into name_ and value_ (lower-cased); false at the tag's end.
    bool attribute() {
        // Cleared on each call, so an attribute without a value does not inherit the previous
        // one's.
        name_.clear();
        value_.clear();
        while (pos_ < s_.size() && (is_blank(s_[pos_]) || s_[pos_] == '/')) ++pos_;
        if (pos_ >= s_.size() || s_[pos_] == '>') return false;
        for (;;) {
            if (pos_ >= s_.size()) return false;
            char c = s_[pos_];
            // An '=' in first position is taken as part of the name; only a later one starts the
            // value.
            if (c == '=' && !name_.empty()) {
                ++pos_;
                return value();
            }
            if (is_blank(c)) break;
            // The delimiter stays unread: the next call skips a '/' or ends the tag at the '>'.
            if (c == '/' || c == '>') return true;
            name_ += lower(c);
            ++pos_;
        }
        while (pos_ < s_.size() && is_blank(s_[pos_])) ++pos_;
        if (pos_ >= s_.size()) return false;
        // The blanks were followed by another attribute, so this one has an empty value and the
        // cursor already stands on the next.
        if (s_[pos_] != '=') return true;
        ++pos_;
        return value();
    }

    bool value() {
        while (pos_ < s_.size() && is_blank(s_[pos_])) ++pos_;
        if (pos_ >= s_.size()) return false;
        char c = s_[pos_];
        if (c == '"' || c == '\'') {
            std::size_t end = s_.find(c, pos_ + 1);
            if (end == std::string_view::npos) return false;
            for (std::size_t i = pos_ + 1; i < end; ++i) value_ += lower(s_[i]);
            pos_ = end + 1;
            return true;
        }
        // As in `charset=>`: an empty value, with the '>' left for the next attribute() call to
        // end on.
        if (c == '>') return true;
        while (pos_ < s_.size() && !is_blank(s_[pos_]) && s_[pos_] != '>') value_ += lower(s_[pos_++]);
        // An unquoted value that runs into the end of the window may be cut short, so it is
        // reported as the end instead of being used.
        return pos_ < s_.size();
    }

    // The label a content="text/html; charset=…" value names, or "".
    static std::string charset_in_content(std::string_view content) {
        // The search can be for lower case alone because value() has already folded the text.
        std::size_t pos = 0;
        for (;;) {
            std::size_t at = content.find("charset", pos);
            if (at == std::string_view::npos) return "";
            pos = at + 7;
            while (pos < content.size() && is_blank(content[pos])) ++pos;
            // The word without an '=' after it is not a parameter; the search resumes behind it.
            if (pos >= content.size() || content[pos] != '=') continue;
            ++pos;
            while (pos < content.size() && is_blank(content[pos])) ++pos;
            if (pos >= content.size()) return "";
            char q = content[pos];
            if (q == '"' || q == '\'') {
                std::size_t end = content.find(q, pos + 1);
                return end == std::string_view::npos ? ""
                                                     : std::string(content.substr(pos + 1, end - pos - 1));
            }
            std::size_t end = pos;
            while (end < content.size() && !is_blank(content[end]) && content[end] != ';') ++end;
            return std::string(content.substr(pos, end - pos));
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::string name_, value_;
};

// ---- decoding

std::string decode_with_iconv(std::string_view bytes, const char* from) {
    iconv_t cd = iconv_open("UTF-8", from);
    // No converter of that name is available, so the bytes are read as UTF-8 instead.
    if (cd == reinterpret_cast<iconv_t>(-1)) return util::utf8_lossy(bytes);
    std::string out;
    // iconv takes a pointer to non-const input, hence the copy.
    std::string in(bytes);
    char* src = in.data();
    std::size_t src_left = in.size();
    char buf[16384];
    while (src_left > 0) {
        char* dst = buf;
        std::size_t dst_left = sizeof buf;
        std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
        // Appended before the result is checked, because iconv may have converted part of the
        // input before it stopped.
        out.append(buf, static_cast<std::size_t>(dst - buf));
        if (r == static_cast<std::size_t>(-1)) {
            // Only the output buffer was full; src and src_left already point at the rest, so the
            // next round continues with an empty buffer.
            if (errno == E2BIG) continue;
            // An invalid or cut-off sequence: one replacement character, then go on after it.
            out += kReplacement;
            // Skipping a single byte lets whatever follows a stray lead byte be read on its own,
            // and guarantees that the loop makes progress.
            ++src;
            --src_left;
            // Returns the converter to its initial shift state, so the text after an error starts
            // from a known state.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    // A stateful encoding (ISO-2022-JP) may hold a last shift.
    char* dst = buf;
    std::size_t dst_left = sizeof buf;
    iconv(cd, nullptr, nullptr, &dst, &dst_left);
    out.append(buf, static_cast<std::size_t>(dst - buf));
    iconv_close(cd);
    return util::utf8_lossy(out);
}

std::string decode_user_defined(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Bytes 0x80 to 0xFF map to U+F780 to U+F7FF, which take three UTF-8 bytes each: 0x80
            // becomes EF 9E 80 and 0xFF becomes EF 9F BF.
            char32_t cp = 0xF780 + (c - 0x80);
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// How the body starts: the encoding its byte-order mark names and the mark's length.
std::pair<const char*, std::size_t> byte_order_mark(std::string_view body) {
    if (body.starts_with("\xEF\xBB\xBF")) return {"UTF-8", 3};
    if (body.starts_with("\xFE\xFF")) return {"UTF-16BE", 2};
    if (body.starts_with("\xFF\xFE")) return {"UTF-16LE", 2};
    return {nullptr, 0};
}

}  // namespace

// Trims blanks, folds case and returns the table's name: " Latin1 " gives "windows-1252". An
// unknown label gives "", which callers treat as no declaration.
std::string encoding_for_label(std::string_view label) {
    while (!label.empty() && is_blank(static_cast<unsigned char>(label.front()))) label.remove_prefix(1);
    while (!label.empty() && is_blank(static_cast<unsigned char>(label.back()))) label.remove_suffix(1);
    std::string lowered;
    for (char c : label) lowered += lower(c);
    for (const auto& e : kEncodings)
        for (const char* l : e.labels)
            if (lowered == l) return e.name;
    return "";
}

std::string sniff_encoding(std::string_view body, std::string_view content_type) {
    if (auto [bom, length] = byte_order_mark(body); bom) return bom;
    // A header label the table does not know falls through to the page's own declaration.
    if (std::string named = encoding_for_label(header_charset(content_type)); !named.empty()) return named;
    if (std::string declared = Prescan(body).run(); !declared.empty()) return declared;
    return "UTF-8";
}

std::string decode_page(std::string_view body, std::string_view content_type) {
    auto [bom, bom_length] = byte_order_mark(body);
    // Must run before the mark is removed, since it looks for the mark itself.
    std::string encoding = sniff_encoding(body, content_type);
    body.remove_prefix(bom_length);
    // A header charset the table does not list but iconv knows is still read as named, when
    // nothing in the page says otherwise.
    if (!bom && encoding == "UTF-8") {
        // UTF-8 may be a real declaration or just the default. Requiring a header label unknown to
        // the table and a prescan without result leaves only the default case, for example a
        // header with charset=cp437.
        std::string named = header_charset(content_type);
        if (!named.empty() && encoding_for_label(named).empty() && Prescan(body).run().empty()) {
            // Opened only to learn whether iconv knows the name; decode_with_iconv opens its own
            // descriptor.
            iconv_t cd = iconv_open("UTF-8", named.c_str());
            if (cd != reinterpret_cast<iconv_t>(-1)) {
                iconv_close(cd);
                return decode_with_iconv(body, named.c_str());
            }
        }
    }
    const EncodingLabels* entry = entry_named(encoding);
    if (entry == nullptr || encoding == "UTF-8") return util::utf8_lossy(body);
    // The bytes are not decoded at all: a body of any length becomes one U+FFFD, an empty one
    // stays empty.
    if (encoding == "replacement") return std::string(body.empty() ? "" : kReplacement);
    if (encoding == "x-user-defined") return decode_user_defined(body);
    // The entries with a nullptr converter have all returned above, so iconv_name is set here.
    return decode_with_iconv(body, entry->iconv_name);
}

}  // namespace web_tools
