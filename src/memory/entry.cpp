// The entry record, its JSON and row forms, and the shared normalisers and similarity.
#include "memory/entry.hpp"

#include <algorithm>
#include <ctime>

#include "config/unified.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"

namespace memory {

namespace {

double clamp_unit(double v) {
    if (v < 0) return 0;
    if (v > 1) return 1;
    return v;
}

// Absent and blank input both give nullopt, so callers need not tell them apart. Trimming comes
// before the cut, so leading blanks do not use up the limit.
std::optional<std::string> trimmed_cut(const std::optional<std::string>& v, std::size_t n) {
    if (!v) return std::nullopt;
    std::string_view t = util::trim(*v);
    if (t.empty()) return std::nullopt;
    return util::first_code_points(t, n);
}

// Matches after trimming and lower-casing, so " Episodic " becomes "episodic". The fallback is
// returned as given, without a check against the allowed words, so the caller must pass one that
// is valid.
std::string normalize_choice(const std::optional<std::string>& value, std::string_view fallback,
                             std::initializer_list<std::string_view> allowed) {
    if (!value) return std::string(fallback);
    std::string v = util::ascii_lower(util::trim(*value));
    for (std::string_view a : allowed) {
        if (v == a) return v;
    }
    return std::string(fallback);
}

// Code points of the text, lower-cased, without white space.
std::vector<std::string> folded_chars(std::string_view text) {
    // The whole text is lower-cased first and the offsets below refer to that copy, because
    // lower-casing can change how many bytes a character takes.
    std::string lower = util::unicode_lower(text);
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < lower.size()) {
        std::size_t start = pos;
        char32_t c = util::decode_utf8(lower, pos);
        if (util::is_unicode_white_space(c)) continue;
        out.emplace_back(lower.substr(start, pos - start));
    }
    return out;
}

}  // namespace

bool is_invalidated(const MemoryEntry& e) {
    return e.invalidated_at && !util::is_blank(*e.invalidated_at);
}
bool is_active(const MemoryEntry& e) {
    return e.enabled && !is_invalidated(e);
}

// The keys come from the record_fields table in the header. A field added to MemoryEntry has to be
// added there and, by hand, in entry_from_json, entry_to_row and entry_from_row.
app::OrderedJson entry_to_json(const MemoryEntry& e) {
    return app::to_answer_json(e);
}

// Checks shape and types only and stops at the first error. Values are not normalised here: a
// salience of 3 or an unknown scope passes, and is put right when entry_to_row or entry_from_row
// runs.
util::Result<MemoryEntry> entry_from_json(const app::Json& v) {
    if (!v.is_object())
        return util::err("invalid type: " + std::string(v.type_name()) + ", expected struct MemoryEntry");
    MemoryEntry e;
    // Null means the key is missing. A key holding a JSON null still yields a pointer, which is
    // why "tags": null is a type error below while a missing "tags" leaves the list empty.
    auto field = [&](const char* key) -> const app::Json* {
        auto it = v.find(key);
        return it == v.end() ? nullptr : &*it;
    };
    auto type_error = [](const char* key, const app::Json& x, const char* expected) {
        return util::err("invalid type: " + std::string(x.type_name()) + " for `" + key + "`, expected " +
                         expected);
    };
    // Presence and type are required, but an empty string is accepted.
    for (auto [key, out] : {std::pair<const char*, std::string*>{"id", &e.id},
                            {"title", &e.title},
                            {"content", &e.content},
                            {"created_at", &e.created_at},
                            {"updated_at", &e.updated_at}}) {
        const app::Json* f = field(key);
        if (!f) return util::err(std::string("missing field `") + key + "`");
        if (!f->is_string()) return type_error(key, *f, "a string");
        *out = f->get<std::string>();
    }
    if (const app::Json* f = field("tags")) {
        if (!f->is_array()) return type_error("tags", *f, "a sequence");
        for (const auto& t : *f) {
            if (!t.is_string()) return type_error("tags", t, "a string");
            e.tags.push_back(t.get<std::string>());
        }
    }
    if (const app::Json* f = field("enabled")) {
        if (!f->is_boolean()) return type_error("enabled", *f, "a boolean");
        e.enabled = f->get<bool>();
    }
    // A missing key leaves the struct's default in place, for example "manual" for the source.
    for (auto [key, out] : {std::pair<const char*, std::string*>{"source", &e.source},
                            {"memory_type", &e.memory_type},
                            {"scope", &e.scope}}) {
        if (const app::Json* f = field(key)) {
            if (!f->is_string()) return type_error(key, *f, "a string");
            *out = f->get<std::string>();
        }
    }
    for (auto [key, out] :
         {std::pair<const char*, std::optional<std::string>*>{"source_session_id", &e.source_session_id},
          {"workspace_id", &e.workspace_id},
          {"last_used_at", &e.last_used_at},
          {"invalidated_at", &e.invalidated_at}}) {
        const app::Json* f = field(key);
        // Only these four strings accept a JSON null; the member then stays absent.
        if (!f || f->is_null()) continue;
        if (!f->is_string()) return type_error(key, *f, "a string");
        *out = f->get<std::string>();
    }
    for (auto [key, out] :
         {std::pair<const char*, double*>{"salience", &e.salience}, {"confidence", &e.confidence}}) {
        if (const app::Json* f = field(key)) {
            // Whole numbers count too, so a salience written as 1 is read as 1.0.
            if (!f->is_number()) return type_error(key, *f, "f64");
            *out = f->get<double>();
        }
    }
    if (const app::Json* f = field("hit_count")) {
        // Parsed text such as -1 or 3.0 is refused here instead of being converted to a wrong
        // count.
        if (!f->is_number_unsigned()) return type_error("hit_count", *f, "u64");
        e.hit_count = f->get<std::uint64_t>();
    }
    return e;
}

// Brings the entry into storable form on the way: type and scope become known words, the two
// scores land in 0 to 1, and blank optional texts become absent. Title, content and tags are
// copied as they are, so callers must have normalised them.
stats::MemoryEntryRow entry_to_row(const MemoryEntry& e) {
    stats::MemoryEntryRow r;
    r.id = e.id;
    r.title = e.title;
    r.content = e.content;
    r.tags = e.tags;
    r.enabled = e.enabled;
    r.source = e.source;
    r.source_session_id = e.source_session_id;
    r.created_at = e.created_at;
    r.updated_at = e.updated_at;
    r.memory_type = normalize_memory_type(e.memory_type, "semantic");
    r.scope = normalize_scope(e.scope, "global");
    r.workspace_id = trimmed_cut(e.workspace_id, 256);
    r.salience = clamp_unit(e.salience);
    r.confidence = clamp_unit(e.confidence);
    // The row's counter is signed. A larger count is capped at INT64_MAX, since a plain cast would
    // turn it negative.
    r.hit_count = e.hit_count > static_cast<std::uint64_t>(INT64_MAX)
                      ? INT64_MAX
                      : static_cast<std::int64_t>(e.hit_count);
    r.last_used_at = trimmed_cut(e.last_used_at, 128);
    r.invalidated_at = trimmed_cut(e.invalidated_at, 128);
    return r;
}

// Applies the same limits as entry_to_row, so a row holding an unknown type or a score out of
// range still gives a usable entry.
MemoryEntry entry_from_row(const stats::MemoryEntryRow& r) {
    MemoryEntry e;
    e.id = r.id;
    e.title = r.title;
    e.content = r.content;
    e.tags = r.tags;
    e.enabled = r.enabled;
    e.source = r.source;
    e.source_session_id = r.source_session_id;
    e.created_at = r.created_at;
    e.updated_at = r.updated_at;
    e.memory_type = normalize_memory_type(r.memory_type, "semantic");
    e.scope = normalize_scope(r.scope, "global");
    e.workspace_id = trimmed_cut(r.workspace_id, 256);
    e.salience = clamp_unit(r.salience);
    e.confidence = clamp_unit(r.confidence);
    // A negative stored count becomes 0; cast directly, -1 would turn into the largest unsigned
    // value.
    e.hit_count = r.hit_count < 0 ? 0 : static_cast<std::uint64_t>(r.hit_count);
    e.last_used_at = trimmed_cut(r.last_used_at, 128);
    e.invalidated_at = trimmed_cut(r.invalidated_at, 128);
    return e;
}

// Holds each run of white space back as one pending blank and writes it only when another
// character follows, so "  a \n b " gives "a b" and trailing blanks vanish.
std::string collapse_whitespace(std::string_view text) {
    std::string out;
    bool pending_blank = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        char32_t c = util::decode_utf8(text, pos);
        if (util::is_unicode_white_space(c)) {
            // Stays false while nothing has been written, which drops leading white space.
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out.push_back(' ');
        pending_blank = false;
        // Copies the source bytes instead of re-encoding the decoded character.
        out.append(text.substr(start, pos - start));
    }
    return out;
}

std::string normalize_memory_type(const std::optional<std::string>& value, std::string_view fallback) {
    return normalize_choice(value, fallback, {"semantic", "episodic", "procedural"});
}

std::string normalize_scope(const std::optional<std::string>& value, std::string_view fallback) {
    return normalize_choice(value, fallback, {"global", "session", "workspace"});
}

// A blank title counts as none. entry_edit.cpp passes the content as fallback, so an untitled
// entry is named after the first 64 code points of its content; the fixed text appears only when
// the fallback is empty too.
std::string normalize_title(const std::optional<std::string>& title, std::string_view fallback) {
    std::string base =
        (title && !util::is_blank(*title)) ? std::string(util::trim(*title)) : std::string(fallback);
    std::string cut = util::first_code_points(base, 64);
    return cut.empty() ? "未命名记忆" : cut;
}

// Trimming first makes content of nothing but white space fail as empty. Content that is too long
// is shortened without an error.
util::Result<std::string> normalize_content(std::string_view content) {
    std::uint32_t max = config::unified::load_config().general.memory_strategy.max_entry_content_chars;
    std::string out = util::first_code_points(util::trim(content), max);
    if (out.empty()) return util::err("记忆内容不能为空");
    return out;
}

// Tags are cut before they are compared, so two that differ only after the cut become one.
// Comparison is case-sensitive, the first occurrence keeps its place, and whatever follows the
// twelfth kept tag is dropped; callers that merge lists therefore put the tags to keep first.
std::vector<std::string> normalize_tags(const std::vector<std::string>& tags) {
    std::vector<std::string> out;
    for (const auto& tag : tags) {
        std::string t = util::first_code_points(util::trim(tag), 24);
        if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
        out.push_back(std::move(t));
        if (out.size() == 12) break;
    }
    return out;
}

// Two texts share a key when they differ only in case and white space: "Likes Tea" and "likestea"
// both give "likestea". Punctuation still counts.
std::string normalize_dedupe_key(std::string_view text) {
    std::string out;
    for (auto& c : folded_chars(text)) out += c;
    return out;
}

// An ID that is too long is refused, not cut, because a shortened ID could name a different entry.
util::Result<std::string> normalize_entry_lookup_id(std::string_view id) {
    std::string_view t = util::trim(id);
    if (t.empty()) return util::err("记忆 ID 不能为空");
    if (t.size() > 128) return util::err("记忆 ID 过长");
    return std::string(t);
}

// Uses the same limit of 256 as the row mapping, so a normalised ID compares equal to a stored
// one.
std::optional<std::string> normalize_optional_workspace_id(const std::optional<std::string>& id) {
    return trimmed_cut(id, 256);
}

std::string now_string() {
    return util::time_format::local_strftime(std::time(nullptr), "%Y-%m-%d %H:%M:%S");
}

// An empty word list gives false; an empty word in the list matches every text.
bool contains_any(std::string_view text, const std::vector<std::string_view>& words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// "A bc" gives the pairs "ab" and "bc". An empty or blank text gives an empty set.
std::set<std::string> char_bigrams(std::string_view text) {
    std::vector<std::string> chars = folded_chars(text);
    std::set<std::string> out;
    if (chars.size() == 1) {
        out.insert(chars[0]);
    } else {
        // Written as i + 1 < size because size() - 1 would wrap around for an empty list.
        for (std::size_t i = 0; i + 1 < chars.size(); ++i) out.insert(chars[i] + chars[i + 1]);
    }
    return out;
}

// Packs each pair into one 64-bit number, the first character in the upper half and the second in
// the lower: "ab" becomes 0x0000006100000062. Comparing numbers replaces comparing strings.
BigramSet bigram_set(std::string_view text) {
    std::string lower = util::unicode_lower(text);
    std::vector<std::uint32_t> chars;
    std::size_t pos = 0;
    while (pos < lower.size()) {
        bool valid = true;
        char32_t c = util::decode_utf8(lower, pos, &valid);
        if (valid && util::is_unicode_white_space(c)) continue;
        // A stray byte must not pair up like the code point of the same number.
        chars.push_back(valid ? static_cast<std::uint32_t>(c)
                              : (0x80000000u | static_cast<std::uint32_t>(c)));
    }
    BigramSet out;
    if (chars.size() == 1) {
        out.pairs.push_back(chars[0]);
    } else {
        out.pairs.reserve(chars.size());
        for (std::size_t i = 0; i + 1 < chars.size(); ++i)
            out.pairs.push_back((static_cast<std::uint64_t>(chars[i]) << 32) | chars[i + 1]);
    }
    // The order matters twice: unique removes only neighbouring duplicates, and lexical_similarity
    // walks the two lists in step and needs them ascending and distinct.
    std::sort(out.pairs.begin(), out.pairs.end());
    out.pairs.erase(std::unique(out.pairs.begin(), out.pairs.end()), out.pairs.end());
    return out;
}

// Counts the common pairs in a single merge pass, then divides by the size of the union. "abcd"
// and "bcde" have three pairs each and share "bc" and "cd", so the result is 2 / (3 + 3 - 2) =
// 0.5.
double lexical_similarity(const BigramSet& x, const BigramSet& y) {
    if (x.pairs.empty() || y.pairs.empty()) return 0;
    std::size_t common = 0;
    auto i = x.pairs.begin();
    auto j = y.pairs.begin();
    while (i != x.pairs.end() && j != y.pairs.end()) {
        if (*i < *j) {
            ++i;
        } else if (*j < *i) {
            // The smaller side advances, since its value can no longer turn up in the other list.
            ++j;
        } else {
            ++common, ++i, ++j;
        }
    }
    // Shared pairs occur in both sizes, so they are subtracted once. The divisor cannot be zero
    // because both lists have at least one pair.
    return static_cast<double>(common) / static_cast<double>(x.pairs.size() + y.pairs.size() - common);
}

// Builds both sets on each call; to compare one text against many, build its set once and use the
// other overload.
double lexical_similarity(std::string_view a, std::string_view b) {
    return lexical_similarity(bigram_set(a), bigram_set(b));
}

// The entry's scope is normalised but the argument is compared as given, so callers must pass
// "global", "session" or "workspace" in lower case. Global entries match whatever the two IDs are.
bool same_memory_scope(const MemoryEntry& entry, std::string_view scope,
                       const std::optional<std::string>& workspace_id,
                       const std::optional<std::string>& session_id) {
    if (normalize_scope(entry.scope, "global") != scope) return false;
    // Two absent IDs compare equal, here and in the workspace case.
    if (scope == "session") return entry.source_session_id == session_id;
    if (scope == "workspace") return entry.workspace_id == workspace_id;
    return true;
}

}  // namespace memory
