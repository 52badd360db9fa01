#pragma once
// The structured memory entry: its record and JSON form, its mapping to table rows, and the
// normalisers, dedupe key, scope rule and text similarity that every write path shares. Pure
// functions, callable from any thread; only `normalize_content` reads the configuration.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.hpp"
#include "app/record.hpp"
#include "stats/stat.hpp"
#include "util/result.hpp"

namespace memory {

// Counting disabled and invalidated entries too.
inline constexpr std::size_t kEntryLimit = 2000;

struct MemoryEntry {
    std::string id;
    std::string title;
    std::string content;
    std::vector<std::string> tags;
    bool enabled = true;
    std::string source = "manual";
    std::optional<std::string> source_session_id;
    std::string memory_type = "semantic";
    std::string scope = "global";
    std::optional<std::string> workspace_id;
    double salience = 0.6;
    double confidence = 0.7;
    std::uint64_t hit_count = 0;
    std::optional<std::string> last_used_at;
    std::optional<std::string> invalidated_at;
    std::string created_at;
    std::string updated_at;
};

// `invalidated_at` present and not blank.
bool is_invalidated(const MemoryEntry& entry);
// Enabled and not invalidated.
bool is_active(const MemoryEntry& entry);

// The answer form: all 17 keys in field order; an absent optional is null.
constexpr auto record_fields(app::RecordTag<MemoryEntry>) {
    using R = MemoryEntry;
    return app::table<R>(
        "MemoryEntry", app::field<&R::id>("id"), app::field<&R::title>("title"), app::field<&R::content>("content"),
        app::field<&R::tags>("tags"), app::field<&R::enabled>("enabled"), app::field<&R::source>("source"),
        app::field<&R::source_session_id>("source_session_id"), app::field<&R::memory_type>("memory_type"),
        app::field<&R::scope>("scope"), app::field<&R::workspace_id>("workspace_id"),
        app::field<&R::salience>("salience"), app::field<&R::confidence>("confidence"),
        app::field<&R::hit_count>("hit_count"), app::field<&R::last_used_at>("last_used_at"),
        app::field<&R::invalidated_at>("invalidated_at"), app::field<&R::created_at>("created_at"),
        app::field<&R::updated_at>("updated_at"));
}
app::OrderedJson entry_to_json(const MemoryEntry& entry);
// Keys in any order, unknown keys ignored, null optional = absent; id, title, content,
// created_at and updated_at are required.
util::Result<MemoryEntry> entry_from_json(const app::Json& value);

stats::MemoryEntryRow entry_to_row(const MemoryEntry& entry);
MemoryEntry entry_from_row(const stats::MemoryEntryRow& row);

// Line feeds become blanks, runs of white space one blank, the ends trimmed.
std::string collapse_whitespace(std::string_view text);

std::string normalize_memory_type(const std::optional<std::string>& value, std::string_view fallback);
std::string normalize_scope(const std::optional<std::string>& value, std::string_view fallback);
std::string normalize_title(const std::optional<std::string>& title, std::string_view fallback);
// Trimmed and cut to the configured `max_entry_content_chars`; empty is an error.
util::Result<std::string> normalize_content(std::string_view content);
std::vector<std::string> normalize_tags(const std::vector<std::string>& tags);
std::string normalize_dedupe_key(std::string_view text);
// Trimmed; empty or longer than 128 bytes is an error.
util::Result<std::string> normalize_entry_lookup_id(std::string_view id);
std::optional<std::string> normalize_optional_workspace_id(const std::optional<std::string>& id);
inline std::string default_source() {
    return "manual";
}
inline std::string default_memory_type() {
    return "semantic";
}
inline std::string default_scope() {
    return "global";
}

// The current local time, "%Y-%m-%d %H:%M:%S".
std::string now_string();
// Byte-exact substring test.
bool contains_any(std::string_view text, const std::vector<std::string_view>& words);
// Adjacent character pairs after lower-casing and dropping white space (one character: itself).
std::set<std::string> char_bigrams(std::string_view text);
// Jaccard index of the two bigram sets; 0 when either is empty.
double lexical_similarity(std::string_view a, std::string_view b);

// The same bigram set in a compact form (sorted, distinct), for comparing one text against many.
struct BigramSet {
    std::vector<std::uint64_t> pairs;
};
BigramSet bigram_set(std::string_view text);
double lexical_similarity(const BigramSet& a, const BigramSet& b);
bool same_memory_scope(const MemoryEntry& entry, std::string_view scope,
                       const std::optional<std::string>& workspace_id,
                       const std::optional<std::string>& session_id);

}  // namespace memory
