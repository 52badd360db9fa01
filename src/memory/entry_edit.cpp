/*
 * Lists, creates, changes and deletes stored memory entries. Each public operation first makes
 * sure the JSON migration has run. Creating and updating turn the request into normalised values,
 * work on a MemoryEntry, and store it as a whole row through entry_to_row. Both hold the
 * structured memory lock from the lookup to the write, so the decision and the row it rests on
 * belong together.
 */
#include "memory/entry_edit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "memory/store.hpp"
#include "stats/stat.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace memory {

namespace {

// Trimmed and cut; absent when blank.
std::optional<std::string> trimmed_text(const std::optional<std::string>& v, std::size_t max_chars) {
    if (!v || util::is_blank(*v)) return std::nullopt;
    return util::first_code_points(util::trim(*v), max_chars);
}

// The finite check comes before the clamp, which cannot bring NaN into range. 1.7 becomes 1.0,
// while NaN or a missing value takes the fallback: a default on creation, the entry's current
// score on update.
double unit_value(std::optional<double> given, double fallback) {
    double v = (given && std::isfinite(*given)) ? *given : fallback;
    return std::clamp(v, 0.0, 1.0);
}

}  // namespace

util::Result<EntryPage> list_entries(bool include_disabled, std::optional<std::uint32_t> limit,
                                     std::optional<std::uint32_t> cursor) {
    VX_TRY(ensure_json_migrated());
    auto total = VX_TRY(stats::count_memory_entries_db_filtered(include_disabled));
    std::optional<std::uint32_t> page;
    // A limit of 0 becomes 1. Without a limit the page size stays absent and is passed on that
    // way.
    if (limit) page = std::clamp<std::uint32_t>(*limit, 1, 5000);
    auto rows = VX_TRY(stats::list_memory_entries_db(include_disabled, page, cursor.value_or(0)));
    EntryPage result;
    for (const auto& row : rows) result.items.push_back(entry_from_row(row));
    // The cursor is the number of rows already passed. With 25 entries and a limit of 10, cursor
    // 10 gives 20 as the next one; cursor 20 returns five rows, reaches 25 and leaves the next
    // cursor absent. The sum is 64 bits wide so that it cannot wrap.
    std::uint64_t consumed = static_cast<std::uint64_t>(cursor.value_or(0)) + rows.size();
    if (static_cast<std::int64_t>(consumed) < total)
        result.next_cursor = std::min<std::uint64_t>(consumed, std::numeric_limits<std::uint32_t>::max());
    result.total_count = static_cast<std::uint64_t>(std::max<std::int64_t>(0, total));
    return result;
}

util::Result<MemoryEntry> create_or_merge_entry(const NewEntryRequest& req) {
    VX_TRY(ensure_json_migrated());
    auto content = VX_TRY(normalize_content(req.content));
    std::string title = normalize_title(req.title, content);
    std::vector<std::string> tags = normalize_tags(req.tags);
    std::string source = trimmed_text(req.source, 24).value_or("manual");
    std::optional<std::string> source_session_id = trimmed_text(req.source_session_id, 128);
    std::optional<std::string> workspace_id = trimmed_text(req.workspace_id, 256);
    // A workspace ID without a scope implies "workspace". The two lines below then make sure that
    // an ID is kept exactly when the scope is "workspace": the scope falls back to "global"
    // without an ID, and any other scope drops the ID.
    std::string scope = normalize_scope(req.scope, workspace_id ? "workspace" : "global");
    if (scope == "workspace" && !workspace_id) scope = "global";
    if (scope != "workspace") workspace_id.reset();
    std::string memory_type = normalize_memory_type(req.memory_type, "semantic");
    double salience = unit_value(req.salience, 0.6);
    double confidence = unit_value(req.confidence, 0.7);
    std::string now = now_string();

    // Taken before the duplicate lookup; otherwise two requests with the same content could both
    // find nothing and each add an entry.
    std::lock_guard<std::mutex> hold(structured_memory_lock());
    auto duplicate = VX_TRY(find_by_dedupe_key(normalize_dedupe_key(content), memory_type, scope,
                                               workspace_id, source_session_id));
    // What a write sets whether it updates the entry with the same key or makes a new one.
    auto fill = [&](MemoryEntry& e) {
        e.title = title;
        e.content = content;
        e.source = source;
        e.memory_type = memory_type;
        e.scope = scope;
        e.workspace_id = workspace_id;
        e.salience = salience;
        e.confidence = confidence;
        e.enabled = req.enabled.value_or(true);
        e.updated_at = now;
    };
    if (duplicate) {
        // Starting from the stored entry keeps its ID, creation time and usage data. The scores
        // are replaced even when the request gave none, by the defaults.
        MemoryEntry e = std::move(*duplicate);
        fill(e);
        if (source_session_id) e.source_session_id = source_session_id;
        if (!tags.empty()) {
            std::vector<std::string> merged = e.tags;
            // Old tags go first, so when the merged list exceeds the tag limit the new ones are
            // dropped.
            merged.insert(merged.end(), tags.begin(), tags.end());
            e.tags = normalize_tags(merged);
        }
        // Writing the same content again revives an entry that had been invalidated.
        e.invalidated_at.reset();
        VX_TRY(stats::upsert_memory_entry_db(entry_to_row(e)));
        return e;
    }
    MemoryEntry e;
    e.id = util::uuid_v4();
    fill(e);
    e.tags = tags;
    e.source_session_id = source_session_id;
    e.created_at = now;
    VX_TRY(stats::upsert_memory_entry_db(entry_to_row(e)));
    // Needed only here, as a merge adds no row.
    VX_TRY(enforce_entry_limit());
    return e;
}

util::Result<MemoryEntry> update_entry(const EntryUpdate& req) {
    VX_TRY(ensure_json_migrated());
    auto id = VX_TRY(normalize_entry_lookup_id(req.id));

    // Covers reading, changing and writing, so that two updates under this lock cannot overwrite
    // each other's fields.
    std::lock_guard<std::mutex> hold(structured_memory_lock());
    auto found = VX_TRY(stats::find_memory_entry_by_id_db(id));
    if (!found) return util::err("记忆不存在: " + id);
    MemoryEntry e = entry_from_row(*found);
    std::string now = now_string();

    if (req.title) e.title = normalize_title(req.title, e.content);
    if (req.content) {
        e.content = VX_TRY(normalize_content(*req.content));
        // Keeps the present title; the new content steps in only if that title is blank.
        if (!req.title) e.title = normalize_title(e.title, e.content);
    }
    if (req.tags) e.tags = normalize_tags(*req.tags);
    // The flag and the timestamp move together: enabling clears the invalidation, disabling stamps
    // it.
    if (req.enabled) {
        e.enabled = *req.enabled;
        if (*req.enabled) {
            e.invalidated_at.reset();
        } else {
            e.invalidated_at = now;
        }
    }
    // An unknown type leaves the current one in place.
    if (req.memory_type) e.memory_type = normalize_memory_type(req.memory_type, e.memory_type);
    if (req.scope) {
        e.scope = normalize_scope(req.scope, e.scope);
        if (e.scope != "workspace") e.workspace_id.reset();
    }
    // Runs after the scope so that a non-blank workspace ID wins: a request with scope "global"
    // and an ID ends up as "workspace".
    if (req.workspace_id) {
        e.workspace_id = normalize_optional_workspace_id(req.workspace_id);
        if (e.workspace_id) e.scope = "workspace";
    }
    e.salience = unit_value(req.salience, e.salience);
    e.confidence = unit_value(req.confidence, e.confidence);
    // Comes last and so overrides the enabled flag: enabled and invalidate both true leave the
    // entry disabled and stamped. With invalidate false, the entry is enabled again unless the
    // request set the flag itself.
    if (req.invalidate) {
        if (*req.invalidate) {
            e.enabled = false;
            e.invalidated_at = now;
        } else {
            e.invalidated_at.reset();
            if (!req.enabled) e.enabled = true;
        }
    }
    e.updated_at = now;
    VX_TRY(stats::upsert_memory_entry_db(entry_to_row(e)));
    return e;
}

// Removes the row for good, unlike invalidation, which keeps it. An ID that matches nothing is an
// error, so deleting the same entry twice fails the second time.
util::Status delete_entry(const std::string& raw_id) {
    VX_TRY(ensure_json_migrated());
    auto id = VX_TRY(normalize_entry_lookup_id(raw_id));
    auto deleted = VX_TRY(stats::delete_memory_entry_db(id));
    if (!deleted) return util::err("记忆不存在: " + id);
    return {};
}

}  // namespace memory
