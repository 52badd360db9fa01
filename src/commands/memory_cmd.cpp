// The memory tab's commands: the notes files of the memory folder (read only) and the structured
// memory entries (page, create or merge, update, delete). All run synchronously on the calling
// dispatch worker; the rules live in memory/ (notes_files, entry_edit).
#include "app/dispatch.hpp"
#include "app/json_fields.hpp"
#include "commands/register.hpp"
#include "memory/entry.hpp"
#include "memory/entry_edit.hpp"
#include "memory/notes_files.hpp"
#include "util/text.hpp"

namespace commands::memory_cmd {

namespace {

using app::ApiResponse;
using app::Json;
using app::OrderedJson;
using CreateMemoryEntryRequest = memory::NewEntryRequest;
using UpdateMemoryEntryRequest = memory::EntryUpdate;

// The fields both entry records end with, in their order.
template <class Record>
void read_entry_placement(app::JsonFields& f, Record& r) {
    r.memory_type = f.opt_text("memory_type");
    r.scope = f.opt_text("scope");
    r.workspace_id = f.opt_text("workspace_id");
    r.salience = f.opt_number("salience");
    r.confidence = f.opt_number("confidence");
}

util::Result<CreateMemoryEntryRequest> read_create_request(const Json& v) {
    app::JsonFields f(v, "CreateMemoryEntryRequest");
    CreateMemoryEntryRequest r;
    r.title = f.opt_text("title");
    r.content = f.text("content");
    r.tags = f.opt_text_list("tags").value_or(std::vector<std::string>{});
    r.enabled = f.opt_boolean("enabled");
    r.source = f.opt_text("source");
    r.source_session_id = f.opt_text("source_session_id");
    read_entry_placement(f, r);
    if (!f.ok()) return f.error();
    return r;
}

util::Result<UpdateMemoryEntryRequest> read_update_request(const Json& v) {
    app::JsonFields f(v, "UpdateMemoryEntryRequest");
    UpdateMemoryEntryRequest r;
    r.id = f.text("id");
    r.title = f.opt_text("title");
    r.content = f.opt_text("content");
    r.tags = f.opt_text_list("tags");
    r.enabled = f.opt_boolean("enabled");
    read_entry_placement(f, r);
    r.invalidate = f.opt_boolean("invalidate");
    if (!f.ok()) return f.error();
    return r;
}

ApiResponse entry_reply(const util::Result<memory::MemoryEntry>& entry) {
    if (!entry) return ApiResponse::error_text(entry.error());
    return ApiResponse::success(memory::entry_to_json(*entry));
}

// ---- notes files ----

ApiResponse get_memory(const app::Args& a) {
    auto text = memory::read_notes_file(a.opt_text(0));
    if (!text) return ApiResponse::error_text(text.error());
    return ApiResponse::success(std::move(*text));
}

ApiResponse list_memories(const app::Args&) {
    auto files = memory::list_notes_files();
    if (!files) return ApiResponse::error_text(files.error());
    OrderedJson out = OrderedJson::array();
    for (const memory::NotesFileItem& file : *files) {
        OrderedJson j = OrderedJson::object();
        j["name"] = file.name;
        j["kind"] = file.kind;
        j["size_bytes"] = file.size_bytes;
        j["updated_at"] = file.updated_at ? OrderedJson(*file.updated_at) : OrderedJson(nullptr);
        j["path"] = util::utf8_lossy(file.path.string());
        out.push_back(std::move(j));
    }
    return ApiResponse::success(std::move(out));
}

// ---- entries ----

ApiResponse list_memory_entries_cmd(const app::Args& a) {
    auto page = memory::list_entries(a.opt_boolean(0).value_or(false), a.opt_u32(1), a.opt_u32(2));
    if (!page) return ApiResponse::error_text(page.error());
    OrderedJson items = OrderedJson::array();
    for (const auto& entry : page->items) items.push_back(memory::entry_to_json(entry));
    OrderedJson result = OrderedJson::object();
    result["items"] = std::move(items);
    result["next_cursor"] = page->next_cursor ? OrderedJson(*page->next_cursor) : OrderedJson(nullptr);
    result["total_count"] = page->total_count;
    return ApiResponse::success(std::move(result));
}

ApiResponse create_memory_entry_cmd(const app::Args& a) {
    return entry_reply(memory::create_or_merge_entry(a.record<CreateMemoryEntryRequest>(0)));
}

ApiResponse update_memory_entry_cmd(const app::Args& a) {
    return entry_reply(memory::update_entry(a.record<UpdateMemoryEntryRequest>(0)));
}

ApiResponse delete_memory_entry_cmd(const app::Args& a) {
    return ApiResponse::from(memory::delete_entry(a.text(0)));
}

}  // namespace

}  // namespace commands::memory_cmd

namespace commands {

void register_memory_commands(app::CommandTable& table) {
    using namespace app;
    using namespace memory_cmd;
    table.add_sync("get_memory", {arg::opt_text("fileName")}, get_memory);
    table.add_sync("list_memories", {}, list_memories);
    table.add_sync("list_memory_entries_cmd",
                   {arg::opt_boolean("includeDisabled"), arg::opt_u32("limit"), arg::opt_u32("cursor")},
                   list_memory_entries_cmd);
    table.add_sync("create_memory_entry_cmd",
                   {arg::record<CreateMemoryEntryRequest>("req", read_create_request)},
                   create_memory_entry_cmd);
    table.add_sync("update_memory_entry_cmd",
                   {arg::record<UpdateMemoryEntryRequest>("req", read_update_request)},
                   update_memory_entry_cmd);
    table.add_sync("delete_memory_entry_cmd", {arg::text("memoryId")}, delete_memory_entry_cmd);
}

}  // namespace commands
