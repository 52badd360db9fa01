// The file-access policy: file_roots.toml, its normalisation, the access-lists cache and the
// decision for one path.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "config/settings.hpp"
#include "home/home.hpp"
#include "config/toml_read.hpp"
#include "config/unified.hpp"
#include "file_manager/detail.hpp"
#include "file_manager/file_manager.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"
#include "util/toml_writer.hpp"

namespace file_manager {

namespace {

constexpr const char* kSettingsHint = "请前往 设置 > 文件权限";

std::string denied_text(const fs::path& p) {
    return "已拒绝：" + path_to_string(p) + " 位于受保护目录内，无法执行操作（" + kSettingsHint + "）";
}

// What identifies one version of the store file. The file is replaced atomically, so a new
// version has a new inode even when two saves fall into the same timestamp tick.
struct StoreStamp {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    std::uint64_t ino = 0;
    std::uint64_t dev = 0;
    std::int64_t size = 0;
    bool operator==(const StoreStamp&) const = default;
};

std::optional<StoreStamp> store_stamp() {
    struct stat st;
    // Asked on every check: the path comes from the per-home cache instead of being rebuilt.
    if (::stat(config::settings::cached_store_path("file_roots.toml").c_str(), &st) != 0) return std::nullopt;
    return StoreStamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_dev), st.st_size};
}

// The lists with the comparison texts of their folders, worked out once per version of the store
// rather than on every check.
struct PreparedLists {
    AccessLists lists;
    std::vector<std::string> default_allowed, runtime_allowed, protected_roots;
};

std::shared_ptr<const PreparedLists> prepare(AccessLists lists) {
    auto texts = [](const std::vector<fs::path>& paths) {
        std::vector<std::string> out;
        out.reserve(paths.size());
        for (const fs::path& p : paths) out.push_back(detail::comparison_text_of(p));
        return out;
    };
    auto out = std::make_shared<PreparedLists>();
    out->default_allowed = texts(lists.default_allowed_roots);
    out->runtime_allowed = texts(lists.runtime_allowed_roots);
    out->protected_roots = texts(lists.protected_roots);
    out->lists = std::move(lists);
    return out;
}

struct CacheEntry {
    std::shared_ptr<const PreparedLists> lists;  // shared with checks still using them
    std::optional<StoreStamp> stamp;
};

// ACCESS_LISTS_CACHE. `generation` moves on with every save, so a reader that read the file before
// a save never stores what it read after it.
struct AccessListsCache {
    std::shared_mutex mutex;
    std::optional<CacheEntry> entry;
    std::uint64_t generation = 0;
};

AccessListsCache& cache() {
    static AccessListsCache c;
    return c;
}

// Held around every read-change-save of the store, so concurrent edits never lose each other.
std::recursive_mutex& edit_lock() {
    static std::recursive_mutex m;
    return m;
}

void invalidate_cache() {
    auto& c = cache();
    std::unique_lock lock(c.mutex);
    c.entry.reset();
    ++c.generation;
}

util::Status read_string_list_key(const toml::table& doc, std::string_view key, std::vector<std::string>& out) {
    const toml::node* node = doc.get(key);
    if (node == nullptr) return {};
    VX_TRY_PREFIXED(std::string(key) + ": ", config::toml_read::read_string_list(*node, out));
    return {};
}

util::Result<FileRootStore> parse_store(std::string_view text) {
    auto doc = VX_TRY(config::toml_read::parse_document(text));
    FileRootStore store;
    store.unknown_keys = config::toml_read::unknown_entries(
        doc, {"roots", "default_allowed_roots", "runtime_allowed_roots", "protected_roots", "allow_all_directories"});
    VX_TRY(read_string_list_key(doc, "roots", store.roots));
    VX_TRY(read_string_list_key(doc, "default_allowed_roots", store.default_allowed_roots));
    VX_TRY(read_string_list_key(doc, "runtime_allowed_roots", store.runtime_allowed_roots));
    VX_TRY(read_string_list_key(doc, "protected_roots", store.protected_roots));
    if (const toml::node* node = doc.get("allow_all_directories")) {
        VX_TRY_PREFIXED("allow_all_directories: ",
                        config::toml_read::read_bool(*node, store.allow_all_directories));
    }
    return store;
}

std::vector<std::string> as_texts(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(path_to_string(p));
    return out;
}

std::vector<FileRootItem> as_items(const std::vector<fs::path>& paths) {
    std::vector<FileRootItem> out;
    for (const auto& p : paths) out.push_back({path_to_string(p), entry_display_name(p)});
    return out;
}

void remove_equal(std::vector<fs::path>& list, const fs::path& p) {
    std::erase_if(list, [&](const fs::path& x) { return paths_equal(x, p); });
}

struct StoreWithLists {
    FileRootStore store;
    AccessLists lists;
};

// Callers hold the edit lock.
util::Result<StoreWithLists> load_store_with_lists() {
    auto store = VX_TRY(load_roots_store());
    bool changed = false;
    AccessLists lists = normalize_store(store, changed);
    if (changed) (void)save_roots_store(store);
    return StoreWithLists{std::move(store), std::move(lists)};
}

util::Status save_store_with_lists(FileRootStore& store, const AccessLists& lists) {
    store.default_allowed_roots = as_texts(lists.default_allowed_roots);
    store.runtime_allowed_roots = as_texts(lists.runtime_allowed_roots);
    store.protected_roots = as_texts(lists.protected_roots);
    store.allow_all_directories = lists.allow_all_directories;
    VX_TRY(save_roots_store(store));
    invalidate_cache();
    return {};
}

template <class Change>
util::Result<FileAccessPolicy> edit_store(Change&& change) {
    {
        std::lock_guard lock(edit_lock());
        config::settings::StoreFileLock across(roots_store_path());
        VX_TRY(across.held());
        auto loaded = VX_TRY(load_store_with_lists());
        change(loaded.lists);
        VX_TRY(save_store_with_lists(loaded.store, loaded.lists));
    }
    return get_file_access_policy();
}

fs::path comparison_form_or_self(const fs::path& p) {
    auto c = canonicalize_for_comparison(p);
    return c ? *c : p;
}

}  // namespace

fs::path roots_store_path() { return home::get_settings_dir() / "file_roots.toml"; }

util::Result<FileRootStore> load_roots_store() {
    fs::path path = roots_store_path();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return FileRootStore{};
    auto text = VX_TRY_PREFIXED("读取目录配置失败 " + path_to_string(path) + ": ", util::read_utf8_file(path));
    auto store = VX_TRY_PREFIXED("解析目录配置失败 " + path_to_string(path) + ": ", parse_store(text));
    return store;
}

std::string serialize_roots_store(const FileRootStore& store) {
    using Layout = util::TomlWriter::ArrayLayout;
    util::TomlWriter w;
    w.string_array("roots", store.default_allowed_roots, Layout::Expanded);
    w.string_array("default_allowed_roots", store.default_allowed_roots, Layout::Expanded);
    w.string_array("runtime_allowed_roots", store.runtime_allowed_roots, Layout::Expanded);
    w.string_array("protected_roots", store.protected_roots, Layout::Expanded);
    w.boolean("allow_all_directories", store.allow_all_directories);
    w.raw_values(store.unknown_keys);
    return w.text();
}

util::Status save_roots_store(const FileRootStore& store) {
    fs::path dir = home::get_settings_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return util::err("创建目录配置路径失败 " + path_to_string(dir) + ": " + ec.message());
    fs::path path = roots_store_path();
    // Replaced atomically: a crash mid-write must never leave a store that denies every check.
    VX_TRY_PREFIXED("写入目录配置失败 " + path_to_string(path) + ": ",
                    config::settings::atomic_write(path, serialize_roots_store(store)));
    return {};
}

AccessLists normalize_store(FileRootStore& store, bool& changed) {
    changed = false;
    if (store.default_allowed_roots.empty() && !store.roots.empty()) {
        store.default_allowed_roots = store.roots;
        changed = true;
    }
    auto normalise = [](const std::vector<std::string>& texts) {
        std::vector<fs::path> out;
        for (const auto& t : texts)
            if (auto dir = canonicalize_existing_dir(t)) push_unique_path(out, *dir);
        return out;
    };
    AccessLists lists;
    lists.default_allowed_roots = normalise(store.default_allowed_roots);
    lists.runtime_allowed_roots = normalise(store.runtime_allowed_roots);
    // A protected folder that is gone stays listed: what later appears at its place is protected
    // too, and confined commands wait for the user while it is missing, since its covers cannot be
    // built.
    for (const auto& t : store.protected_roots) {
        if (auto dir = canonicalize_existing_dir(t)) {
            push_unique_path(lists.protected_roots, *dir);
        } else if (auto input = resolve_input_path(t)) {
            push_unique_path(lists.protected_roots, comparison_form_or_self(*input));
        }
    }
    for (const auto& d : lists.default_allowed_roots) remove_equal(lists.runtime_allowed_roots, d);
    // A runtime grant of "/", a top-level folder or the home folder (one an older version recorded,
    // or a hand edit) would let every later call pass unseen: it is dropped, not honoured.
    std::erase_if(lists.runtime_allowed_roots, [](const fs::path& p) { return grant_too_wide(p); });
    auto replace = [&](std::vector<std::string>& stored, const std::vector<fs::path>& fresh) {
        std::vector<std::string> texts = as_texts(fresh);
        if (texts != stored) {
            stored = std::move(texts);
            changed = true;
        }
    };
    replace(store.default_allowed_roots, lists.default_allowed_roots);
    replace(store.runtime_allowed_roots, lists.runtime_allowed_roots);
    replace(store.protected_roots, lists.protected_roots);
    if (store.roots != store.default_allowed_roots) {
        store.roots = store.default_allowed_roots;
        changed = true;
    }
    lists.allow_all_directories = store.allow_all_directories;
    return lists;
}

namespace {

// The lists of the store as it is on disk now: one stat of the file when the cached version is
// still current.
util::Result<std::shared_ptr<const PreparedLists>> current_lists() {
    auto& c = cache();
    std::optional<StoreStamp> stamp = store_stamp();
    std::uint64_t generation = 0;
    {
        std::shared_lock lock(c.mutex);
        if (c.entry && c.entry->stamp == stamp) return c.entry->lists;
        generation = c.generation;
    }
    auto store = VX_TRY(load_roots_store());
    bool changed = false;
    AccessLists lists = normalize_store(store, changed);
    if (changed) {
        // Rewriting the canonical form is a read-change-save like any edit: redo it under the lock
        // so a concurrent edit is neither lost nor overwritten with older lists.
        std::lock_guard edit(edit_lock());
        config::settings::StoreFileLock across(roots_store_path());
        VX_TRY(across.held());
        auto again = VX_TRY(load_roots_store());
        lists = normalize_store(again, changed);
        if (changed && save_roots_store(again)) invalidate_cache();
        auto prepared = prepare(std::move(lists));
        std::unique_lock lock(c.mutex);
        c.entry = CacheEntry{prepared, store_stamp()};
        return prepared;
    }
    auto prepared = prepare(std::move(lists));
    // Stored only when the file is still the version that was read and no save came in between.
    if (store_stamp() == stamp) {
        std::unique_lock lock(c.mutex);
        if (c.generation == generation) c.entry = CacheEntry{prepared, stamp};
    }
    return prepared;
}

}  // namespace

util::Result<AccessLists> load_access_lists() {
    auto lists = VX_TRY(current_lists());
    return lists->lists;
}

namespace {

thread_local std::vector<fs::path> t_call_allowed;

}  // namespace

CallAllowance::CallAllowance(std::vector<fs::path> paths)
    : previous_(std::exchange(t_call_allowed, std::move(paths))) {}

CallAllowance::~CallAllowance() {
    t_call_allowed = std::move(previous_);
}

const std::vector<fs::path>& detail::call_allowed_paths() {
    return t_call_allowed;
}

bool grant_too_wide(const fs::path& dir) {
    const std::string text = detail::comparison_text_of(dir);
    if (!text.starts_with('/')) return true;
    if (text == "/" || std::count(text.begin(), text.end(), '/') == 1) return true;
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return false;
    // The home folder as written and as it resolves (a home reached through a link).
    std::vector<fs::path> homes = {fs::path(home)};
    if (auto resolved = canonicalize_for_comparison(fs::path(home))) homes.push_back(*resolved);
    for (const fs::path& h : homes)
        if (path_in_roots(h, {dir})) return true;
    return false;
}

std::vector<fs::path> implicit_allowed_roots() {
    fs::path base = home::get_vexalo_dir();
    if (base.is_relative()) {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (!ec) base = cwd / base;
    }
    std::vector<fs::path> out;
    for (const char* name : {"workspace", "memory", "soul.md"}) {
        fs::path p = base / name;
        std::error_code ec;
        if (fs::exists(p, ec)) {
            fs::path c = fs::canonical(p, ec);
            if (!ec) p = c;
        }
        push_unique_path(out, p);
    }
    return out;
}

namespace {

// The built-in protected places as written, for the current home folder and key-file setting.
// Only the texts are kept between calls (rebuilt when either variable changes); every check still
// looks each place up on disk.
const std::vector<fs::path>& builtin_protected_places() {
    struct Places {
        bool built = false;
        std::string home;
        std::optional<std::string> key_file;
        std::vector<fs::path> paths;
    };
    thread_local Places places;
    const char* home_env = std::getenv("HOME");
    const char* key_env = std::getenv("VEXALO_MASTER_KEY_FILE");
    std::string_view home = home_env != nullptr ? std::string_view(home_env) : std::string_view();
    std::optional<std::string_view> key_file;
    if (key_env != nullptr && *key_env != '\0') key_file = key_env;
    if (places.built && places.home == home && places.key_file == key_file) return places.paths;
    places.home = std::string(home);
    places.key_file = key_file ? std::optional<std::string>(std::string(*key_file)) : std::nullopt;
    places.paths = {home::get_settings_dir()};
    fs::path config_file = config::unified::global_config_path();
    places.paths.push_back(config_file);
    places.paths.push_back(fs::path(config_file.native() + ".bak"));
    if (key_file) places.paths.emplace_back(std::string(*key_file));
    places.built = true;
    return places.paths;
}

bool on_way(const detail::WalkedPath& walked, const struct stat& st) {
    for (const auto& [dev, ino] : walked.existing)
        if (dev == st.st_dev && ino == st.st_ino) return true;
    return false;
}

// Whether the nearest existing folder above a missing place is on the walked path's way. A
// relative place lies below the current folder.
bool anchor_on_way(const detail::WalkedPath& walked, const fs::path& place) {
    fs::path anchor = place.parent_path();
    struct stat st;
    for (;;) {
        if (anchor.empty()) anchor = ".";
        if (::stat(anchor.c_str(), &st) == 0) return on_way(walked, st);
        fs::path up = anchor.parent_path();
        if (anchor == "." || up == anchor) return false;
        anchor = std::move(up);
    }
}

// Whether the walked path lies in a built-in protected place. An existing place is recognised by
// its identity among the existing folders on the path's way (one stat each); a missing one can
// only hold a path that does not exist yet, which is compared with the place's comparison form.
bool in_builtin_protected(const detail::WalkedPath& walked) {
    // config.toml and its .bak have the same folder above them: looked up once per check.
    std::optional<std::pair<fs::path, bool>> last_anchor;
    for (const fs::path& place : builtin_protected_places()) {
        struct stat st;
        if (::stat(place.c_str(), &st) == 0) {
            if (on_way(walked, st)) return true;
            continue;
        }
        if (walked.exists) continue;
        // A missing place can only hold the path when its nearest existing folder is on the path's way.
        fs::path parent = place.parent_path();
        if (!last_anchor || last_anchor->first != parent) last_anchor.emplace(parent, anchor_on_way(walked, place));
        if (last_anchor->second && path_in_roots(walked.canonical, {comparison_form_or_self(place)})) return true;
    }
    return false;
}

}  // namespace

std::vector<fs::path> builtin_protected_roots() {
    std::vector<fs::path> out;
    push_unique_path(out, comparison_form_or_self(home::get_settings_dir()));
    fs::path config_file = config::unified::global_config_path();
    push_unique_path(out, comparison_form_or_self(config_file));
    push_unique_path(out, comparison_form_or_self(fs::path(config_file.native() + ".bak")));
    if (const char* key_file = std::getenv("VEXALO_MASTER_KEY_FILE"); key_file != nullptr && *key_file != '\0')
        push_unique_path(out, comparison_form_or_self(fs::path(key_file)));
    return out;
}

AccessCheckResult check_path_access(const fs::path& path) {
    AccessCheckResult r;
    if (auto s = reject_nul(path.native(), "路径"); !s) {
        r.kind = AccessCheckResult::Error;
        r.message = s.error();
        return r;
    }
    auto walked = detail::walk_for_comparison(path);
    if (!walked) {
        r.kind = AccessCheckResult::Error;
        r.message = walked.error();
        return r;
    }
    const fs::path* canonical = &walked->canonical;
    auto current = current_lists();
    if (!current) {
        r.kind = AccessCheckResult::Error;
        r.message = current.error();
        return r;
    }
    const PreparedLists& lists = **current;
    // The walk yields the comparison form already.
    const std::string& text = canonical->native();
    if (in_builtin_protected(*walked) || detail::text_in_roots(text, lists.protected_roots)) {
        r.kind = AccessCheckResult::Denied;
        r.message = denied_text(*canonical);
        return r;
    }
    if (lists.lists.allow_all_directories) return r;
    if (detail::text_in_roots(text, lists.default_allowed) ||
        detail::text_in_roots(text, lists.runtime_allowed) ||
        path_in_roots(*canonical, implicit_allowed_roots()) ||
        path_in_roots(*canonical, detail::call_allowed_paths()))
        return r;
    r.kind = AccessCheckResult::NeedsAuthorization;
    r.path = *canonical;
    r.grant_dir = runtime_grant_dir_for_path(*canonical);
    return r;
}

util::Status ensure_path_allowed(const fs::path& path) {
    AccessCheckResult r = check_path_access(path);
    switch (r.kind) {
        case AccessCheckResult::Allowed: return {};
        case AccessCheckResult::NeedsAuthorization:
            return util::err("未授权：" + path_to_string(r.path) + " 不在默认授权目录内，请在执行时手动确认，或" + kSettingsHint);
        default: return util::err(r.message);
    }
}

util::Status ensure_holds_no_protected_root(const fs::path& path) {
    auto canonical = VX_TRY(canonicalize_for_comparison(path));
    auto lists = VX_TRY(load_access_lists());
    std::vector<fs::path> roots = builtin_protected_roots();
    for (const auto& r : lists.protected_roots) push_unique_path(roots, r);
    for (const auto& r : roots)
        if (path_in_roots(r, {canonical}))
            return util::err("已拒绝：" + path_to_string(canonical) + " 内含受保护目录，无法执行操作（" +
                             kSettingsHint + "）");
    return {};
}

util::Result<std::vector<fs::path>> list_effective_root_paths() {
    auto lists = VX_TRY(load_access_lists());
    std::vector<fs::path> out = lists.default_allowed_roots;
    for (const auto& p : lists.runtime_allowed_roots) push_unique_path(out, p);
    for (const auto& p : implicit_allowed_roots()) push_unique_path(out, p);
    return out;
}

util::Result<FileAccessPolicy> get_file_access_policy() {
    auto lists = VX_TRY(load_access_lists());
    FileAccessPolicy p;
    p.allow_all_directories = lists.allow_all_directories;
    p.default_allowed_roots = as_items(lists.default_allowed_roots);
    p.runtime_allowed_roots = as_items(lists.runtime_allowed_roots);
    p.protected_roots = as_items(lists.protected_roots);
    return p;
}

util::Status register_runtime_authorized_directory(const fs::path& path) {
    VX_TRY(reject_nul(path.native(), "路径"));
    auto canonical = VX_TRY(canonicalize_for_comparison(path));
    fs::path grant = runtime_grant_dir_for_path(canonical);
    std::lock_guard lock(edit_lock());
    config::settings::StoreFileLock across(roots_store_path());
    VX_TRY(across.held());
    auto loaded = VX_TRY(load_store_with_lists());
    AccessLists& lists = loaded.lists;
    if (path_in_roots(grant, builtin_protected_roots()) || path_in_roots(grant, lists.protected_roots))
        return util::err(denied_text(grant));
    if (path_in_roots(grant, lists.default_allowed_roots) || path_in_roots(grant, lists.runtime_allowed_roots)) return {};
    if (grant_too_wide(grant))
        return util::err("授权范围过大：" + path_to_string(grant) +
                         " 是根目录、系统顶层目录或用户主目录，只能逐次允许");
    lists.runtime_allowed_roots.push_back(grant);
    return save_store_with_lists(loaded.store, lists);
}

// A root typed as a relative path would be resolved against the program's working folder, which
// the user neither sees nor chooses: the roots commands take only absolute paths (or "~/…").
namespace {
util::Result<fs::path> root_folder(std::string_view folder) {
    std::string_view text = util::trim(folder);
    if (!text.empty() && text != "~" && !text.starts_with("~/") && !fs::path(std::string(text)).is_absolute())
        return util::err("请填写绝对路径: " + std::string(text));
    return canonicalize_existing_dir(folder);
}
}  // namespace

util::Result<FileAccessPolicy> add_default_allowed_root(std::string_view folder) {
    auto dir = VX_TRY(root_folder(folder));
    return edit_store([&](AccessLists& l) {
        push_unique_path(l.default_allowed_roots, dir);
        for (const auto& d : l.default_allowed_roots) remove_equal(l.runtime_allowed_roots, d);
    });
}

util::Result<FileAccessPolicy> remove_default_allowed_root(std::string_view folder) {
    auto dir = VX_TRY(root_folder(folder));
    return edit_store([&](AccessLists& l) { remove_equal(l.default_allowed_roots, dir); });
}

util::Result<FileAccessPolicy> add_protected_root(std::string_view folder) {
    auto dir = VX_TRY(root_folder(folder));
    return edit_store([&](AccessLists& l) { push_unique_path(l.protected_roots, dir); });
}

util::Result<FileAccessPolicy> remove_protected_root(std::string_view folder) {
    auto dir = root_folder(folder);
    if (!dir) {
        // A listed folder that no longer exists can still be taken off the list.
        auto input = resolve_input_path(folder);
        auto lists = load_access_lists();
        if (!input || !input->is_absolute() || !lists) return dir.take_error();
        fs::path gone = comparison_form_or_self(*input);
        std::error_code ec;
        bool listed = false;
        for (const auto& p : lists->protected_roots) listed = listed || paths_equal(p, gone);
        if (!listed || fs::exists(gone, ec)) return dir.take_error();
        dir = gone;
    }
    return edit_store([&](AccessLists& l) { remove_equal(l.protected_roots, *dir); });
}

util::Result<FileAccessPolicy> set_allow_all_directories(bool enabled) {
    return edit_store([&](AccessLists& l) { l.allow_all_directories = enabled; });
}

util::Result<FileAccessPolicy> clear_runtime_allowed_roots() {
    return edit_store([&](AccessLists& l) { l.runtime_allowed_roots.clear(); });
}

}  // namespace file_manager
