// Plugin catalogue, plugin state and skill lookup.
#include "skills/skills.hpp"
#include "home/home.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/toml_read.hpp"
#include "skills/resources.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"
#include "util/guarded.hpp"
#include "util/toml_writer.hpp"

namespace skills {

namespace fs = std::filesystem;

namespace {

// The name must match exactly. The view points at the compiled-in data, so it stays valid for the
// whole run, and its length comes from the table, not from a terminator.
std::optional<std::string_view> embedded(std::string_view name) {
    for (std::size_t i = 0; i < resources::kFileCount; ++i)
        if (name == resources::kFiles[i].name)
            return std::string_view(resources::kFiles[i].data, resources::kFiles[i].size);
    return std::nullopt;
}

// Items keep the order of the JSON text, and that order carries through to the installed list and
// the prompt.
std::vector<PluginCatalogItem> parse_catalog() {
    std::vector<PluginCatalogItem> items;
    try {
        auto text = embedded("catalog.json");
        // Thrown only to reach the handler below, so a missing catalogue and a malformed one end
        // the same way.
        if (!text) throw std::runtime_error("missing");
        auto doc = nlohmann::json::parse(*text);
        for (const auto& j : doc) {
            PluginCatalogItem item;
            item.id = j.at("id").get<std::string>();
            item.skill_name = j.at("skill_name").get<std::string>();
            item.name = j.at("name").get<std::string>();
            item.description = j.at("description").get<std::string>();
            item.icon_key = j.at("icon_key").get<std::string>();
            item.category = j.at("category").get<std::string>();
            // The one optional key; for the others `at` throws when they are missing. An item
            // without tags shows its category in the prompt instead.
            if (j.contains("tags")) item.tags = j.at("tags").get<std::vector<std::string>>();
            item.version = j.at("version").get<std::string>();
            item.author = j.at("author").get<std::string>();
            items.push_back(std::move(item));
        }
    } catch (const std::exception&) {
        // The catalogue is part of the program itself, so there is nothing to reload or fall back
        // to.
        std::fputs("skills/catalog.json is invalid\n", stderr);
        std::abort();
    }
    return items;
}

// PLUGIN_STATE_LOCK: held for every read and change of the installed set, file work included.
std::mutex& state_lock() {
    // Not recursive: code that already holds it must call read_state_locked, since
    // load_cached_plugin_state would lock it a second time.
    static std::mutex m;
    return m;
}

// PLUGIN_STATE_CACHE: only compared, copied or replaced under its own lock, never during file work.
using StateCache = util::Guarded<std::optional<PluginStateCacheEntry>>;
// Where both locks are needed, the state lock is taken first and this one inside it, for a moment
// only.
StateCache& state_cache() {
    static StateCache c;
    return c;
}

// Lower case without padding. 64 bits need at most 16 digits and a terminator, so the buffer is
// large enough.
std::string hex(std::uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

util::Status reject_nul(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return util::err("插件 ID 不能包含空字符（U+0000）");
    return {};
}

// A document without `installed` gives an empty list, not an error. That differs from a missing
// file, which read_state_locked takes as all plugins installed.
util::Result<std::vector<std::string>> parse_store(std::string_view text) {
    auto doc = VX_TRY(config::toml_read::parse_document(text));
    std::vector<std::string> ids;
    if (const toml::node* node = doc.get("installed")) {
        VX_TRY_PREFIXED("installed: ", config::toml_read::read_string_list(*node, ids));
    }
    return ids;
}

// What a newer version left in the file that this one would not write: top-level keys it does not
// know, and installed ids of plugins missing from this catalog (listed nowhere, but kept for the
// version that has them). Nothing when the file is missing or does not read.
struct ForeignPluginState {
    // Trimmed, without repeats, in the order of the file.
    std::vector<std::string> ids;
    std::vector<std::pair<std::string, std::string>> keys;
};

// Each failure on the way returns an empty result, not an error, so a damaged file does not stop a
// save; it just has nothing to carry over.
ForeignPluginState foreign_plugin_state(const fs::path& path) {
    ForeignPluginState out;
    std::error_code ec;
    if (!fs::exists(path, ec)) return out;
    auto text = util::read_utf8_file(path);
    if (!text) return out;
    auto doc = config::toml_read::parse_document(*text);
    if (!doc) return out;
    // Read again through parse_store so that `installed` gets the same type check as in a normal
    // load. If it fails, the unknown keys are not carried over either, as they are collected only
    // after it.
    auto ids = parse_store(*text);
    if (!ids) return out;
    out.keys = config::toml_read::unknown_entries(*doc, {"installed"});
    for (auto& raw : *ids) {
        std::string id = util::trim_copy(raw);
        if (id.empty()) continue;
        bool known = std::any_of(plugin_catalog().begin(), plugin_catalog().end(),
                                 [&](const PluginCatalogItem& item) { return item.id == id; });
        if (!known && std::find(out.ids.begin(), out.ids.end(), id) == out.ids.end()) out.ids.push_back(id);
    }
    return out;
}

// The guard is a temporary that lives to the end of the statement, so the whole entry is swapped
// under the lock and readers never see half of it.
void store_in_cache(const PluginStateCacheEntry& entry) {
    *state_cache().lock() = entry;
}

// Reads the state; the caller holds the state lock.
util::Result<PluginStateCacheEntry> read_state_locked() {
    // The stamp is taken before the content is read. If the file changes in between, the entry
    // carries the older stamp and the next call reads again; the other order could keep old
    // content under a new stamp.
    fs::path path = plugin_store_path();
    std::optional<config::settings::FileTime> stamp = plugin_store_modified_at(path);
    {
        // This block ends the cache lock before the file work starts and before store_in_cache
        // takes it again.
        auto cached = state_cache().lock();
        // The outer optional tells whether something is cached at all. Two absent stamps compare
        // equal, so the state for a missing file is served from the cache as well.
        if (*cached && (*cached)->modified_at == stamp) return **cached;
    }
    std::vector<std::string> ids;
    // No stamp stands for a store not yet written: every plugin of the catalogue counts as
    // installed.
    if (!stamp) {
        for (const auto& item : plugin_catalog()) ids.push_back(item.id);
    } else {
        // A file that cannot be read is returned as an error and leaves the cache alone; only one
        // that reads but does not parse falls back to the empty set below.
        const std::string text = VX_TRY(util::read_utf8_file(path));
        auto parsed = parse_store(text);
        if (parsed) {
            ids = std::move(*parsed);
        } else {
            auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
            // Process id and time in nanoseconds keep the names of several backups apart, also
            // between processes.
            fs::path backup = path;
            backup += ".corrupt." + hex(static_cast<std::uint64_t>(::getpid())) + "." +
                      hex(static_cast<std::uint64_t>(now)) + ".bak";
            std::ofstream out(backup, std::ios::binary | std::ios::trunc);
            out << text;
            // Closed before the test, because buffered text may only fail to reach the disk at
            // this point.
            out.close();
            if (!out) {
                std::string line = "备份损坏插件状态文件失败: " + path.string() + " -> " + backup.string() + " (" +
                                   std::strerror(errno) + ")\n";
                std::fputs(line.c_str(), stderr);
            }
            // `ids` stays empty, so no plugin counts as installed. The damaged file is left in
            // place, and the result is cached under its stamp, so later calls that find that stamp
            // cached make no further backup.
            std::string line = "插件状态文件已损坏，已回退为空状态: " + path.string() + " (" + parsed.error() + ")\n";
            std::fputs(line.c_str(), stderr);
        }
    }
    PluginStateCacheEntry entry;
    // The entry holds catalogue ids only; ids this catalogue lacks stay in the file and are picked
    // up again by foreign_plugin_state when saving.
    entry.installed_ids = normalize_installed_ids(ids);
    entry.prompt_section = build_plugin_prompt(entry.installed_ids);
    entry.modified_at = stamp;
    store_in_cache(entry);
    return entry;
}

// Fills `id` with the trimmed text and returns the matching catalogue item. The comparison is
// case-sensitive, and NUL is refused before trimming.
util::Result<const PluginCatalogItem*> checked_id(std::string_view raw, std::string& id) {
    VX_TRY(reject_nul(raw));
    id = util::trim_copy(raw);
    if (id.empty()) return util::err("插件 ID 不能为空");
    for (const auto& item : plugin_catalog())
        if (item.id == id) return &item;
    return util::err("插件不存在: " + id);
}

}  // namespace

const std::vector<PluginCatalogItem>& plugin_catalog() {
    // Built once, on first use, also when several threads arrive together. It is never changed
    // afterwards, so pointers to its items, as handed out below, stay valid.
    static const std::vector<PluginCatalogItem> catalog = parse_catalog();
    return catalog;
}

std::optional<std::string_view> skill_document(std::string_view skill_name) {
    // The name becomes part of a resource name, so path-like names are turned away. It must also
    // belong to a catalogue item, which keeps other embedded files out of reach.
    if (skill_name.empty() || skill_name.find('/') != std::string_view::npos) return std::nullopt;
    for (const auto& item : plugin_catalog())
        if (item.skill_name == skill_name) return embedded(std::string(skill_name) + ".md");
    return std::nullopt;
}

fs::path plugin_store_path() { return home::get_settings_dir() / "plugins.toml"; }

// Turns the error result into an empty optional, which can be compared directly with the stamp in
// the cache.
std::optional<config::settings::FileTime> plugin_store_modified_at(const fs::path& path) {
    auto r = config::settings::file_modified_at(path);
    if (!r) return std::nullopt;
    return *r;
}

// Returns a copy, so the caller can use it after the lock is released.
util::Result<PluginStateCacheEntry> load_cached_plugin_state() {
    std::lock_guard lock(state_lock());
    return read_state_locked();
}

util::Result<std::set<std::string>> installed_plugin_id_set() {
    auto state = VX_TRY(load_cached_plugin_state());
    return std::set<std::string>(state.installed_ids.begin(), state.installed_ids.end());
}

util::Result<std::vector<const PluginCatalogItem*>> installed_plugins() {
    auto ids = VX_TRY(installed_plugin_id_set());
    std::vector<const PluginCatalogItem*> out;
    // Walks the catalogue and not the id set, so the result has catalogue order instead of sorted
    // ids.
    for (const auto& item : plugin_catalog())
        if (ids.count(item.id)) out.push_back(&item);
    return out;
}

// Ids without a catalogue item are ignored, and the order is that of the catalogue whatever the
// set holds.
std::string available_skills_prompt_section_for_ids(const std::set<std::string>& ids) {
    std::string out = "可用技能（Agent Skills 标准）:";
    bool any = false;
    for (const auto& item : plugin_catalog()) {
        if (!ids.count(item.id)) continue;
        any = true;
        std::string tags;
        // Shows at most three tags to keep the prompt short: a, b, c, d gives "a、b、c".
        for (std::size_t i = 0; i < item.tags.size() && i < 3; ++i) {
            if (i) tags += "、";
            tags += item.tags[i];
        }
        if (item.tags.empty()) tags = item.category;
        out += "\n- " + item.name + " (" + item.skill_name + ")：" + tags;
    }
    if (!any) out += "\n（当前无已安装技能，可在插件中心安装后使用）";
    out += "\n需要详细说明时先调用 list_skills，再用 load_skill 加载具体技能。系统会在下一轮自动清理该技能全文，避免上下文膨胀；若仍需原文请再次调用。";
    return out;
}

std::string build_plugin_prompt(const std::vector<std::string>& ids) {
    return available_skills_prompt_section_for_ids(std::set<std::string>(ids.begin(), ids.end()));
}

// With "a" and "b" in the catalogue, {" b", "a", "b", "x"} becomes {"a", "b"}.
std::vector<std::string> normalize_installed_ids(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& raw : ids) {
        std::string id = util::trim_copy(raw);
        if (id.empty()) continue;
        bool known = std::any_of(plugin_catalog().begin(), plugin_catalog().end(),
                                 [&](const PluginCatalogItem& item) { return item.id == id; });
        if (known) out.push_back(std::move(id));
    }
    // Sorting must come first, since std::unique removes only neighbouring repeats.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

util::Status save_plugin_store(const std::vector<std::string>& ids) {
    std::vector<std::string> normalized = normalize_installed_ids(ids);
    fs::path path = plugin_store_path();
    // Must be read before the write below replaces the file, or the entries of another version
    // would be lost.
    ForeignPluginState foreign = foreign_plugin_state(path);
    std::vector<std::string> written = normalized;
    // No id can appear twice: foreign ids are by definition not in the catalogue, normalized ones
    // are.
    written.insert(written.end(), foreign.ids.begin(), foreign.ids.end());
    util::TomlWriter w;
    w.string_array("installed", written, util::TomlWriter::ArrayLayout::Expanded);
    w.raw_values(foreign.keys);
    // A failed write returns here, before the cache is touched, so the cache keeps describing the
    // old file.
    VX_TRY(config::settings::atomic_write(path, w.text()));
    PluginStateCacheEntry entry;
    entry.installed_ids = normalized;
    entry.prompt_section = build_plugin_prompt(normalized);
    // Taken after the write, so the next load finds a matching stamp and need not parse the file
    // again.
    entry.modified_at = plugin_store_modified_at(path);
    store_in_cache(entry);
    return {};
}

util::Status install_plugin(std::string_view plugin_id) {
    std::string id;
    // Needs only the fixed catalogue, so a bad id is refused before a lock is taken.
    VX_TRY(checked_id(plugin_id, id));
    std::lock_guard lock(state_lock());
    // Taken after the mutex and held until return, as the mutex is. The read, the change and the
    // save below thus form one step, and a concurrent install does not overwrite this one.
    config::settings::StoreFileLock across(plugin_store_path());
    VX_TRY(across.held());
    auto state = VX_TRY(read_state_locked());
    std::vector<std::string> ids = state.installed_ids;
    // An id already present is not added again, but the store is still written.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    return save_plugin_store(ids);
}

util::Status uninstall_plugin(std::string_view plugin_id) {
    std::string id;
    VX_TRY(checked_id(plugin_id, id));
    std::lock_guard lock(state_lock());
    config::settings::StoreFileLock across(plugin_store_path());
    VX_TRY(across.held());
    // With no store file yet this holds the whole catalogue, so the first uninstall writes all ids
    // but the removed one.
    auto state = VX_TRY(read_state_locked());
    std::vector<std::string> ids = state.installed_ids;
    // Does nothing when the id is not installed, so uninstalling twice succeeds.
    std::erase(ids, id);
    return save_plugin_store(ids);
}

util::Result<InstalledSkill> load_installed_skill(std::string_view query) {
    std::string key = util::trim_copy(query);
    std::string lower = util::ascii_lower(key);
    const PluginCatalogItem* found = nullptr;
    if (!key.empty()) {
        for (const auto& item : plugin_catalog()) {
            // The skill name is compared with the lower-cased query, so a catalogue skill name
            // with capitals would not be found this way. The id must match exactly, the display
            // name in any ASCII case, and the first item in catalogue order wins.
            if (item.id == key || item.skill_name == lower || item.name == key || util::ascii_lower(item.name) == lower) {
                found = &item;
                break;
            }
        }
    }
    if (found == nullptr) return util::err("未找到技能: " + key);
    auto doc = skill_document(found->skill_name);
    if (!doc) return util::err("技能文件缺失: " + found->skill_name);
    std::string_view body = *doc;
    // Cuts off the front matter. In "---\na: b\n---\nText" the closing mark is found at 8, and 8 +
    // 5 = 13 is where "Text" starts. Without a closing mark the document is kept whole.
    if (body.starts_with("---\n")) {
        std::size_t end = body.find("\n---\n", 4);
        if (end != std::string_view::npos) {
            // The closing line may end in CR LF, which makes the mark six bytes long instead of
            // five.
            body = body.substr(end + 5);
        } else if ((end = body.find("\n---\r\n", 4)) != std::string_view::npos) {
            body = body.substr(end + 6);
        }
    }
    std::string trimmed = util::trim_copy(body);
    if (trimmed.empty()) return util::err("技能内容为空: " + found->skill_name);
    // Checked last, so a skill that is unknown, or whose document is missing or empty, is reported
    // as such whether or not it is installed.
    auto ids = VX_TRY_PREFIXED("读取插件安装状态失败: ", installed_plugin_id_set());
    if (!ids.count(found->id))
        return util::err("技能未安装: " + found->name + " (" + found->id + ")。请先在插件中心安装后再使用。");
    // `item` points into the catalogue, while the body is a copy of its own.
    return InstalledSkill{found, std::move(trimmed)};
}

}  // namespace skills
