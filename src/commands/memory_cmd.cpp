// The memory tab's commands: the notes files of the memory folder (read only) and the structured
// memory entries (page, create or merge, update, delete). All run synchronously on the calling
// dispatch worker. Create and update hold the structured-memory lock across their lookup and
// write, after running the legacy import, which takes that lock itself.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>

#include "app/dispatch.hpp"
#include "app/json_fields.hpp"
#include "commands/register.hpp"
#include "config/settings.hpp"
#include "memory/entry.hpp"
#include "memory/store.hpp"
#include "stat/stat.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"
#include "util/uuid.hpp"

namespace fs = std::filesystem;

namespace commands::memory_cmd {

namespace {

using app::ApiResponse;
using app::Json;
using app::OrderedJson;

struct CreateMemoryEntryRequest {
    std::optional<std::string> title;
    std::string content;
    std::vector<std::string> tags;
    std::optional<bool> enabled;
    std::optional<std::string> source;
    std::optional<std::string> source_session_id;
    std::optional<std::string> memory_type;
    std::optional<std::string> scope;
    std::optional<std::string> workspace_id;
    std::optional<double> salience;
    std::optional<double> confidence;
};

struct UpdateMemoryEntryRequest {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::string> content;
    std::optional<std::vector<std::string>> tags;
    std::optional<bool> enabled;
    std::optional<std::string> memory_type;
    std::optional<std::string> scope;
    std::optional<std::string> workspace_id;
    std::optional<double> salience;
    std::optional<double> confidence;
    std::optional<bool> invalidate;
};

util::Result<CreateMemoryEntryRequest> read_create_request(const Json& v) {
    app::JsonFields f(v, "CreateMemoryEntryRequest");
    CreateMemoryEntryRequest r;
    r.title = f.opt_text("title");
    r.content = f.text("content");
    r.tags = f.opt_text_list("tags").value_or(std::vector<std::string>{});
    r.enabled = f.opt_boolean("enabled");
    r.source = f.opt_text("source");
    r.source_session_id = f.opt_text("source_session_id");
    r.memory_type = f.opt_text("memory_type");
    r.scope = f.opt_text("scope");
    r.workspace_id = f.opt_text("workspace_id");
    r.salience = f.opt_number("salience");
    r.confidence = f.opt_number("confidence");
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
    r.memory_type = f.opt_text("memory_type");
    r.scope = f.opt_text("scope");
    r.workspace_id = f.opt_text("workspace_id");
    r.salience = f.opt_number("salience");
    r.confidence = f.opt_number("confidence");
    r.invalidate = f.opt_boolean("invalidate");
    if (!f.ok()) return f.error();
    return r;
}

// Trimmed and cut; absent when blank.
std::optional<std::string> trimmed_text(const std::optional<std::string>& v, std::size_t max_chars) {
    if (!v || util::is_blank(*v)) return std::nullopt;
    return memory::first_chars(util::trim(*v), max_chars);
}

double unit_value(std::optional<double> given, double fallback) {
    double v = (given && std::isfinite(*given)) ? *given : fallback;
    return std::clamp(v, 0.0, 1.0);
}

// ---- notes files ----

fs::path memory_dir() {
    return config::settings::get_vexalo_dir() / "memory";
}

util::Status ensure_memory_dir() {
    std::error_code ec;
    fs::create_directories(memory_dir(), ec);
    if (ec) return util::err("创建记忆目录失败: " + ec.message());
    return {};
}

std::optional<std::string> mtime_text(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    auto sys = fs::file_time_type::clock::to_sys(t);
    return util::time_format::local_strftime(std::chrono::system_clock::to_time_t(sys), "%Y-%m-%d %H:%M:%S");
}

OrderedJson list_item(const std::string& name, const char* kind, std::uint64_t size,
                      const std::optional<std::string>& updated_at, const fs::path& path) {
    OrderedJson j = OrderedJson::object();
    j["name"] = name;
    j["kind"] = kind;
    j["size_bytes"] = size;
    j["updated_at"] = updated_at ? OrderedJson(*updated_at) : OrderedJson(nullptr);
    j["path"] = util::utf8_lossy(path.string());
    return j;
}

ApiResponse get_memory(const app::Args& a) {
    if (auto s = ensure_memory_dir(); !s) return ApiResponse::error_text(s.error());
    std::string name = util::trim_copy(a.opt_text(0).value_or(""));
    if (name.empty() || util::ascii_lower(name) == "main") name = "memory.md";
    if (!name.ends_with(".md")) name += ".md";
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos) {
        return ApiResponse::error_text("记忆文件名不合法");
    }
    fs::path path = memory_dir() / name;
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return ApiResponse::success("");
    std::ifstream in(path, std::ios::binary);
    if (!in) return ApiResponse::error_text("读取记忆失败: 无法打开文件");
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    if (!util::is_valid_utf8(text))
        return ApiResponse::error_text("读取记忆失败: stream did not contain valid UTF-8");
    return ApiResponse::success(std::move(text));
}

ApiResponse list_memories(const app::Args&) {
    if (auto s = ensure_memory_dir(); !s) return ApiResponse::error_text(s.error());
    fs::path dir = memory_dir();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return ApiResponse::error_text("读取记忆目录失败: " + ec.message());
    struct Item {
        std::string name;
        bool main;
        OrderedJson json;
    };
    std::vector<Item> items;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code fe;
        if (!it->is_regular_file(fe) || fe) continue;
        std::string name = it->path().filename().string();
        if (!util::is_valid_utf8(name) || !name.ends_with(".md")) continue;
        auto size = fs::file_size(it->path(), fe);
        if (fe) continue;
        bool main = name == "memory.md";
        items.push_back(
            {name, main, list_item(name, main ? "main" : "daily", size, mtime_text(it->path()), it->path())});
    }
    std::stable_sort(items.begin(), items.end(), [](const Item& x, const Item& y) {
        if (x.main != y.main) return x.main;
        return x.name > y.name;
    });
    OrderedJson out = OrderedJson::array();
    if (std::none_of(items.begin(), items.end(), [](const Item& i) { return i.name == "memory.md"; })) {
        out.push_back(list_item("memory.md", "main", 0, std::nullopt, dir / "memory.md"));
    }
    for (auto& i : items) out.push_back(std::move(i.json));
    return ApiResponse::success(std::move(out));
}

// ---- entries ----

ApiResponse list_memory_entries_cmd(const app::Args& a) {
    if (auto m = memory::ensure_json_migrated(); !m) return ApiResponse::error_text(m.error());
    bool include_disabled = a.opt_boolean(0).value_or(false);
    std::optional<std::uint32_t> limit = a.opt_u32(1);
    std::optional<std::uint32_t> cursor = a.opt_u32(2);
    auto total = stats::count_memory_entries_db_filtered(include_disabled);
    if (!total) return ApiResponse::error_text(total.error());
    std::optional<std::uint32_t> page;
    if (limit) page = std::clamp<std::uint32_t>(*limit, 1, 5000);
    auto rows = stats::list_memory_entries_db(include_disabled, page, cursor.value_or(0));
    if (!rows) return ApiResponse::error_text(rows.error());
    OrderedJson items = OrderedJson::array();
    for (const auto& row : *rows) items.push_back(memory::entry_to_json(memory::entry_from_row(row)));
    std::uint64_t consumed = static_cast<std::uint64_t>(cursor.value_or(0)) + rows->size();
    OrderedJson result = OrderedJson::object();
    result["items"] = std::move(items);
    if (static_cast<std::int64_t>(consumed) < *total) {
        result["next_cursor"] = std::min<std::uint64_t>(consumed, std::numeric_limits<std::uint32_t>::max());
    } else {
        result["next_cursor"] = nullptr;
    }
    result["total_count"] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *total));
    return ApiResponse::success(std::move(result));
}

ApiResponse create_memory_entry_cmd(const app::Args& a) {
    const auto& req = a.record<CreateMemoryEntryRequest>(0);
    if (auto m = memory::ensure_json_migrated(); !m) return ApiResponse::error_text(m.error());
    auto content = memory::normalize_content(req.content);
    if (!content) return ApiResponse::error_text(content.error());
    std::string title = memory::normalize_title(req.title, *content);
    std::vector<std::string> tags = memory::normalize_tags(req.tags);
    std::string source = trimmed_text(req.source, 24).value_or("manual");
    std::optional<std::string> source_session_id = trimmed_text(req.source_session_id, 128);
    std::optional<std::string> workspace_id = trimmed_text(req.workspace_id, 256);
    std::string scope = memory::normalize_scope(req.scope, workspace_id ? "workspace" : "global");
    if (scope == "workspace" && !workspace_id) scope = "global";
    if (scope != "workspace") workspace_id.reset();
    std::string memory_type = memory::normalize_memory_type(req.memory_type, "semantic");
    double salience = unit_value(req.salience, 0.6);
    double confidence = unit_value(req.confidence, 0.7);
    std::string now = memory::now_string();

    std::lock_guard<std::mutex> hold(memory::structured_memory_lock());
    auto duplicate = memory::find_by_dedupe_key(memory::normalize_dedupe_key(*content), memory_type, scope,
                                                workspace_id, source_session_id);
    if (!duplicate) return ApiResponse::error_text(duplicate.error());
    if (*duplicate) {
        memory::MemoryEntry e = std::move(**duplicate);
        e.title = title;
        e.content = *content;
        e.source = source;
        e.memory_type = memory_type;
        e.scope = scope;
        e.workspace_id = workspace_id;
        e.salience = salience;
        e.confidence = confidence;
        e.enabled = req.enabled.value_or(true);
        if (source_session_id) e.source_session_id = source_session_id;
        if (!tags.empty()) {
            std::vector<std::string> merged = e.tags;
            merged.insert(merged.end(), tags.begin(), tags.end());
            e.tags = memory::normalize_tags(merged);
        }
        e.invalidated_at.reset();
        e.updated_at = now;
        if (auto s = stats::upsert_memory_entry_db(memory::entry_to_row(e)); !s)
            return ApiResponse::error_text(s.error());
        return ApiResponse::success(memory::entry_to_json(e));
    }
    memory::MemoryEntry e;
    e.id = util::uuid_v4();
    e.title = title;
    e.content = *content;
    e.tags = tags;
    e.enabled = req.enabled.value_or(true);
    e.source = source;
    e.source_session_id = source_session_id;
    e.memory_type = memory_type;
    e.scope = scope;
    e.workspace_id = workspace_id;
    e.salience = salience;
    e.confidence = confidence;
    e.created_at = now;
    e.updated_at = now;
    if (auto s = stats::upsert_memory_entry_db(memory::entry_to_row(e)); !s)
        return ApiResponse::error_text(s.error());
    if (auto s = memory::enforce_entry_limit(); !s) return ApiResponse::error_text(s.error());
    return ApiResponse::success(memory::entry_to_json(e));
}

ApiResponse update_memory_entry_cmd(const app::Args& a) {
    const auto& req = a.record<UpdateMemoryEntryRequest>(0);
    if (auto m = memory::ensure_json_migrated(); !m) return ApiResponse::error_text(m.error());
    auto id = memory::normalize_entry_lookup_id(req.id);
    if (!id) return ApiResponse::error_text(id.error());

    std::lock_guard<std::mutex> hold(memory::structured_memory_lock());
    auto found = stats::find_memory_entry_by_id_db(*id);
    if (!found) return ApiResponse::error_text(found.error());
    if (!*found) return ApiResponse::error_text("记忆不存在: " + *id);
    memory::MemoryEntry e = memory::entry_from_row(**found);
    std::string now = memory::now_string();

    if (req.title) e.title = memory::normalize_title(req.title, e.content);
    if (req.content) {
        auto content = memory::normalize_content(*req.content);
        if (!content) return ApiResponse::error_text(content.error());
        e.content = std::move(*content);
        if (!req.title) e.title = memory::normalize_title(e.title, e.content);
    }
    if (req.tags) e.tags = memory::normalize_tags(*req.tags);
    if (req.enabled) {
        e.enabled = *req.enabled;
        if (*req.enabled) {
            e.invalidated_at.reset();
        } else {
            e.invalidated_at = now;
        }
    }
    if (req.memory_type) e.memory_type = memory::normalize_memory_type(req.memory_type, e.memory_type);
    if (req.scope) {
        e.scope = memory::normalize_scope(req.scope, e.scope);
        if (e.scope != "workspace") e.workspace_id.reset();
    }
    if (req.workspace_id) {
        e.workspace_id = memory::normalize_optional_workspace_id(req.workspace_id);
        if (e.workspace_id) e.scope = "workspace";
    }
    e.salience = unit_value(req.salience, e.salience);
    e.confidence = unit_value(req.confidence, e.confidence);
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
    if (auto s = stats::upsert_memory_entry_db(memory::entry_to_row(e)); !s)
        return ApiResponse::error_text(s.error());
    return ApiResponse::success(memory::entry_to_json(e));
}

ApiResponse delete_memory_entry_cmd(const app::Args& a) {
    if (auto m = memory::ensure_json_migrated(); !m) return ApiResponse::error_text(m.error());
    auto id = memory::normalize_entry_lookup_id(a.text(0));
    if (!id) return ApiResponse::error_text(id.error());
    auto deleted = stats::delete_memory_entry_db(*id);
    if (!deleted) return ApiResponse::error_text(deleted.error());
    if (!*deleted) return ApiResponse::error_text("记忆不存在: " + *id);
    return ApiResponse::success();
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
