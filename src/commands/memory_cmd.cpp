// The memory tab's commands: the notes files of the memory folder (read only) and the structured
// memory entries (page, create or merge, update, delete). All run synchronously on the calling
// dispatch worker; the rules live in memory/ (notes_files, entry_edit).
#include "app/dispatch.hpp"
#include "app/record.hpp"
#include "commands/register.hpp"
#include "memory/entry.hpp"
#include "memory/entry_edit.hpp"
#include "memory/notes_files.hpp"
#include "util/text.hpp"

namespace memory {

// Found by argument-dependent lookup: the tag's template argument lives in namespace memory, so
// the overload must stay in that namespace too.
constexpr auto record_fields(app::RecordTag<NewEntryRequest>) {
    using R = NewEntryRequest;
    // The published name differs from the C++ type name. Of these fields just tags carries
    // keep_default(), while the update table below lists tags without it, so the two tables are
    // not interchangeable.
    return app::table<R>("CreateMemoryEntryRequest", app::field<&R::title>("title"), app::field<&R::content>("content"),
                         app::field<&R::tags>("tags").keep_default(), app::field<&R::enabled>("enabled"),
                         app::field<&R::source>("source"), app::field<&R::source_session_id>("source_session_id"),
                         app::field<&R::memory_type>("memory_type"), app::field<&R::scope>("scope"),
                         app::field<&R::workspace_id>("workspace_id"), app::field<&R::salience>("salience"),
                         app::field<&R::confidence>("confidence"));
}

// Adds id and invalidate to the editable fields and leaves out source and source_session_id, so an
// update request has no field through which to change where an entry came from.
constexpr auto record_fields(app::RecordTag<EntryUpdate>) {
    using R = EntryUpdate;
    return app::table<R>("UpdateMemoryEntryRequest", app::field<&R::id>("id"), app::field<&R::title>("title"),
                         app::field<&R::content>("content"), app::field<&R::tags>("tags"),
                         app::field<&R::enabled>("enabled"), app::field<&R::memory_type>("memory_type"),
                         app::field<&R::scope>("scope"), app::field<&R::workspace_id>("workspace_id"),
                         app::field<&R::salience>("salience"), app::field<&R::confidence>("confidence"),
                         app::field<&R::invalidate>("invalidate"));
}

constexpr auto record_fields(app::RecordTag<EntryPage>) {
    using R = EntryPage;
    return app::table<R>("MemoryEntryPage", app::field<&R::items>("items"), app::field<&R::next_cursor>("next_cursor"),
                         app::field<&R::total_count>("total_count"));
}

namespace {
// Returns an own std::string, so the table publishes kind as text whatever type the member itself
// has.
std::string notes_file_kind(const NotesFileItem& f) { return f.kind; }
// File names need not be valid UTF-8, while JSON text must be. Where bytes had to be replaced, the
// result is good for display but may no longer name the file on disk.
std::string notes_file_path(const NotesFileItem& f) { return util::utf8_lossy(f.path.string()); }
}  // namespace

// Mixes direct members with computed ones; the two getters must be declared above because the
// table takes their addresses.
constexpr auto record_fields(app::RecordTag<NotesFileItem>) {
    using R = NotesFileItem;
    return app::table<R>("NotesFileItem", app::field<&R::name>("name"), app::computed<R>("kind", &notes_file_kind),
                         app::field<&R::size_bytes>("size_bytes"), app::field<&R::updated_at>("updated_at"),
                         app::computed<R>("path", &notes_file_path));
}

}  // namespace memory

namespace commands::memory_cmd {

namespace {

// ---- notes files ----

util::Result<std::string> get_memory(const std::optional<std::string>& file_name) {
    // A missing file name is passed on as an empty optional, so read_notes_file decides what it
    // stands for.
    return memory::read_notes_file(file_name);
}

util::Result<std::vector<memory::NotesFileItem>> list_memories() {
    return memory::list_notes_files();
}

// ---- entries ----

util::Result<memory::EntryPage> list_memory_entries_cmd(std::optional<bool> include_disabled,
                                                        std::optional<std::uint32_t> limit,
                                                        std::optional<std::uint32_t> cursor) {
    // An absent includeDisabled counts as false. limit and cursor stay optional, so list_entries
    // can still tell a missing value from a 0.
    return memory::list_entries(include_disabled.value_or(false), limit, cursor);
}

util::Result<memory::MemoryEntry> create_memory_entry_cmd(const memory::NewEntryRequest& req) {
    // Creating and merging answer with the same plain entry; nothing is added here to tell the
    // caller which of the two took place.
    return memory::create_or_merge_entry(req);
}

util::Result<memory::MemoryEntry> update_memory_entry_cmd(const memory::EntryUpdate& req) {
    return memory::update_entry(req);
}

// The id goes to the store unchecked, the empty string included, and success carries no payload.
util::Status delete_memory_entry_cmd(const std::string& memory_id) {
    return memory::delete_entry(memory_id);
}

}  // namespace

}  // namespace commands::memory_cmd

namespace commands {

void register_memory_commands(app::CommandTable& table) {
    using namespace app;
    using namespace memory_cmd;
    table.add_sync("get_memory", args(arg::opt_text("fileName")), get_memory);
    table.add_sync("list_memories", args(), list_memories);
    // Arguments are matched to the handler's parameters by position. limit and cursor have the
    // same type, so swapping their descriptors would still compile and exchange the values.
    table.add_sync("list_memory_entries_cmd",
                   args(arg::opt_boolean("includeDisabled"), arg::opt_u32("limit"), arg::opt_u32("cursor")),
                   list_memory_entries_cmd);
    // The whole request arrives under the one key "req" and is read through the record table
    // above; its keys are snake_case, unlike the camelCase names of the loose arguments.
    table.add_sync("create_memory_entry_cmd", args(arg::record<memory::NewEntryRequest>("req")),
                   create_memory_entry_cmd);
    table.add_sync("update_memory_entry_cmd", args(arg::record<memory::EntryUpdate>("req")),
                   update_memory_entry_cmd);
    table.add_sync("delete_memory_entry_cmd", args(arg::text("memoryId")), delete_memory_entry_cmd);
}

}  // namespace commands
