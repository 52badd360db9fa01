// The character store: characters.toml, its process-wide cache and the operations that change it.
#include <algorithm>
#include <cstdio>
#include <set>
#include <functional>
#include <limits>
#include <mutex>

#include "character/character.hpp"
#include "util/read_file.hpp"
#include "home/home.hpp"
#include "config/toml_read.hpp"
#include "util/text.hpp"
#include "util/toml_writer.hpp"
#include "util/uuid.hpp"

namespace fs = std::filesystem;

namespace character {

namespace {

using CharacterList = std::vector<CharacterConfig>;

// resolve_heartbeat_prompt returns this when a character's own prompt is blank. The character's
// field stays blank, so a changed text here reaches such characters without rewriting
// characters.toml.
constexpr std::string_view kDefaultHeartbeatPrompt =
    "根据你的性格和与用户的记忆，主动给用户发一条消息，可以是问候、关心、分享想法等。保持自然，不要刻意。";

// The cache of characters.toml. Its `update_mutex` is the store lock: every load-change-save holds
// it from the load to the end of the save; the cache's own lock is only ever taken inside it or
// alone, never around file access.
config::settings::ConfigCache<CharacterList>& store_cache() {
    // Built on the first call, and the language makes that first call thread-safe. The callers
    // share this one object, so the mutex that store_lock returns is the same one for the whole
    // process.
    static config::settings::ConfigCache<CharacterList> cache;
    return cache;
}

// A std::mutex is not recursive: code that runs while it is held must not start another
// load-change-save of the store, or the thread blocks on itself.
std::mutex& store_lock() {
    return store_cache().update_mutex;
}

std::string not_found(std::string_view id) {
    return "聊天对象未找到: " + std::string(id);
}

// A fresh random UUID in its simple form: 32 lower-case hexadecimal digits.
std::string simple_uuid() {
    // uuid_v4 gives the dashed form; taking out the dashes leaves text that create_character can
    // use whole after "char_" or cut to a short suffix.
    std::string u = util::uuid_v4();
    u.erase(std::remove(u.begin(), u.end(), '-'), u.end());
    return u;
}

// The value is compared as 64-bit before it is narrowed, so 2147483648 is an error and does not
// wrap to a negative position. On failure `out` keeps its old value.
util::Status read_i32(const toml::node& node, std::int32_t& out) {
    const auto* v = node.as_integer();
    if (v == nullptr) return util::err("invalid type: expected i32");
    std::int64_t n = v->get();
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
        return util::err("invalid value: integer `" + std::to_string(n) + "`, expected i32");
    out = static_cast<std::int32_t>(n);
    return {};
}

// Reads into a local first, so a wrong type leaves `out` as it was. A key that is present with an
// empty text gives a set optional holding "", which is not the same as an unset one and is written
// back as a key.
util::Status read_optional_string(const toml::node& node, std::optional<std::string>& out) {
    std::string s;
    VX_TRY(config::toml_read::read_string(node, s));
    out = std::move(s);
    return {};
}

// A stored field has its name in three places: the known-key list, the reader table and
// serialize_character_store. A name read by the table but absent from the known-key list would
// also land in unknown_keys, and the next save would write that key twice in one table, which TOML
// does not allow.
util::Status read_character(const toml::node& node, CharacterConfig& c) {
    namespace tr = config::toml_read;
    // These helpers return a reader bound to one field by reference, so `c` must outlive the table
    // below; it does, since the table is used up within this call.
    auto text = [](std::string& field) {
        return [&field](const toml::node& n) { return tr::read_string(n, field); };
    };
    auto flag = [](bool& field) { return [&field](const toml::node& n) { return tr::read_bool(n, field); }; };
    // Keys outside this list are kept with their values, so that serialize_character_store can
    // write them back and a load followed by a save does not lose them.
    c.unknown_keys = tr::unknown_entries(
        node, {"id", "name", "avatar_emoji", "description", "welcome_message", "system_prompt",
               "use_persona_preset", "persona_preset", "persona_prompt", "enabled", "sort_order", "skill_ids",
               "tool_permission", "model_provider_id", "model_protocol", "model_id", "heartbeat_enabled",
               "heartbeat_interval_hours", "heartbeat_prompt", "last_heartbeat_at", "default_session_id"});
    return tr::read_record(
        node, "CharacterConfig",
        {
            {"id", false, text(c.id)},
            {"name", false, text(c.name)},
            {"avatar_emoji", false, text(c.avatar_emoji)},
            {"description", false, text(c.description)},
            {"welcome_message", false, text(c.welcome_message)},
            {"system_prompt", false, text(c.system_prompt)},
            {"use_persona_preset", false, flag(c.use_persona_preset)},
            {"persona_preset", false, text(c.persona_preset)},
            {"persona_prompt", false, text(c.persona_prompt)},
            {"enabled", false, flag(c.enabled)},
            {"sort_order", false, [&c](const toml::node& n) { return read_i32(n, c.sort_order); }},
            {"skill_ids", false, [&c](const toml::node& n) { return tr::read_string_list(n, c.skill_ids); }},
            {"tool_permission", false,
             [&c](const toml::node& n) -> util::Status {
                 // The word's position in the list is cast straight to the enum, so the list must
                 // follow the order of ToolPermission's values: "read_only" is at index 2 and
                 // becomes the enumerator with value 2. Reordering either one alone would change
                 // what stored files mean.
                 std::size_t index = 0;
                 VX_TRY(tr::read_word(n, {"inherit", "all", "read_only", "none"}, index));
                 c.tool_permission = static_cast<ToolPermission>(index);
                 return {};
             }},
            {"model_provider_id", false, text(c.model_provider_id)},
            {"model_protocol", false, text(c.model_protocol)},
            {"model_id", false, text(c.model_id)},
            {"heartbeat_enabled", false, flag(c.heartbeat_enabled)},
            {"heartbeat_interval_hours", false,
             [&c](const toml::node& n) { return tr::read_u32(n, c.heartbeat_interval_hours); }},
            {"heartbeat_prompt", false, text(c.heartbeat_prompt)},
            {"last_heartbeat_at", false,
             [&c](const toml::node& n) { return read_optional_string(n, c.last_heartbeat_at); }},
            {"default_session_id", false,
             [&c](const toml::node& n) { return read_optional_string(n, c.default_session_id); }},
        });
}

// The list as loading presents it: the default character in front when missing, positions
// numbered (every entry after the first whose sort_order is 0 takes its index), sorted stably.
// Drops every character after the first of its id (a hand edit, a merge of two files): the
// commands act on the first, so the list shows that one only. True when one was dropped.
bool drop_repeated_ids(CharacterList& list) {
    // The set is captured by reference because the algorithm may copy its predicate; a copy would
    // still see the ids met so far. An empty id counts like any other, so a second character
    // without an id is dropped too.
    std::set<std::string> seen;
    const std::size_t before = list.size();
    std::erase_if(list, [&](const CharacterConfig& c) { return !seen.insert(c.id).second; });
    return list.size() != before;
}

// Runs on each freshly parsed list and on the list used for an absent file, so callers of
// load_character_store find the default character in it. Positions 0, 0, 5, 0 become 0, 1, 5, 3
// and the sort then gives 0, 1, 3, 5.
void normalize_loaded(CharacterList& list) {
    bool has_default = std::any_of(list.begin(), list.end(),
                                   [](const CharacterConfig& c) { return c.id == kDefaultCharacterId; });
    // Inserted before the numbering, because the insertion shifts the index of every other entry
    // by one.
    if (!has_default) list.insert(list.begin(), default_character());
    // Starts at 1 because 0 is a proper position for the first entry; further back it is taken as
    // "not set".
    for (std::size_t i = 1; i < list.size(); ++i) {
        if (list[i].sort_order == 0) {
            list[i].sort_order =
                static_cast<std::int32_t>(std::min<std::size_t>(i, std::numeric_limits<std::int32_t>::max()));
        }
    }
    // Stable, so characters with equal positions keep the order they have in the file.
    std::stable_sort(list.begin(), list.end(), [](const CharacterConfig& a, const CharacterConfig& b) {
        return a.sort_order < b.sort_order;
    });
}

// The pointer leads into the vector's own storage: it is valid until the list grows, shrinks or is
// sorted, so use it before any such change. Null when no character has the id.
CharacterConfig* find_first(CharacterList& list, std::string_view id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const CharacterConfig& c) { return c.id == id; });
    return it == list.end() ? nullptr : &*it;
}

}  // namespace

std::string_view tool_permission_text(ToolPermission permission) {
    switch (permission) {
        case ToolPermission::Inherit:
            return "inherit";
        case ToolPermission::All:
            return "all";
        case ToolPermission::ReadOnly:
            return "read_only";
        case ToolPermission::None:
            return "none";
    }
    // Reached when the value is none of the enumerators, as a cast from a number can produce; such
    // a value is stored as "inherit".
    return "inherit";
}

// Lenient where text comes from a caller: blanks around the word and its case do not matter, so "
// ALL " gives All. Anything unknown falls back to Inherit and is not reported.
ToolPermission parse_tool_permission(std::string_view text) {
    std::string word = util::unicode_lower(util::trim(text));
    if (word == "all") return ToolPermission::All;
    if (word == "read_only") return ToolPermission::ReadOnly;
    if (word == "none") return ToolPermission::None;
    return ToolPermission::Inherit;
}

// Both the provider and the model must be given; blanks count as missing. model_protocol is not
// looked at, so a true result says nothing about it.
bool CharacterConfig::has_model_binding() const {
    return !util::is_blank(model_provider_id) && !util::is_blank(model_id);
}

std::string CharacterConfig::resolve_heartbeat_prompt() const {
    std::string_view trimmed = util::trim(heartbeat_prompt);
    return trimmed.empty() ? std::string(kDefaultHeartbeatPrompt) : std::string(trimmed);
}

// normalize_loaded puts this in front when the stored list has no character with the default id.
// Fields not set here keep the initial values of CharacterConfig.
CharacterConfig default_character() {
    CharacterConfig c;
    c.id = std::string(kDefaultCharacterId);
    c.name = "维萨洛";
    c.avatar_emoji = "🐱";
    c.description = "你的默认工作搭子";
    c.use_persona_preset = true;
    c.persona_preset = std::string(kDefaultPersonaPreset);
    return c;
}

fs::path characters_file_path() {
    return home::get_settings_dir() / "characters.toml";
}

// Replaces the file through a temporary one and turns the step that failed into the message shown
// to the user. save_character_store passes this function on as its writer, and loading uses it for
// the backup.
util::Status atomic_write(const fs::path& path, std::string_view bytes) {
    using config::settings::ReplaceStep;
    auto failure = config::settings::replace_file(path, bytes);
    if (!failure) return {};
    // The starting text serves both Rename and SyncFolder, which leave the switch without changing
    // it.
    const char* step = "重命名临时文件失败: ";
    switch (failure->step) {
        case ReplaceStep::Folder: step = "创建目录失败: "; break;
        case ReplaceStep::CreateTemporary: step = "创建临时文件失败: "; break;
        case ReplaceStep::Write: step = "写入临时文件失败: "; break;
        case ReplaceStep::Sync: step = "同步临时文件失败: "; break;
        case ReplaceStep::Rename:
        case ReplaceStep::SyncFolder: break;
    }
    return util::err(step + failure->cause);
}

// The reason for a failure is dropped: the caller learns that there is no time, not why.
std::optional<config::settings::FileTime> file_modified_at(const fs::path& path) {
    auto t = config::settings::file_modified_at(path);
    if (!t) return std::nullopt;
    return *t;
}

// A document without "characters" is an empty list, not an error. Repeated ids, the default
// character and the positions are left as the text has them; load_character_store deals with those
// afterwards.
util::Result<std::vector<CharacterConfig>> parse_character_store(std::string_view text) {
    auto doc = VX_TRY(config::toml_read::parse_document(text));
    CharacterList list;
    if (const toml::node* node = doc.get("characters")) {
        VX_TRY_PREFIXED("characters", config::toml_read::read_list(
                                          *node, list, [](const toml::node& n, CharacterConfig& c) {
                                              return read_character(n, c);
                                          }));
    }
    return list;
}

util::Result<std::string> serialize_character_store(const std::vector<CharacterConfig>& characters) {
    util::TomlWriter w;
    // With no characters there is no table header to write, so the key is written as an explicit
    // empty array.
    if (characters.empty()) w.empty_array("characters");
    for (const CharacterConfig& c : characters) {
        // In TOML the keys that follow belong to this header until the next one, so everything of
        // one character must be written before the loop moves on, its unknown keys included.
        w.array_table({"characters"});
        w.string("id", c.id);
        w.string("name", c.name);
        w.string("avatar_emoji", c.avatar_emoji);
        w.string("description", c.description);
        w.string("welcome_message", c.welcome_message);
        w.string("system_prompt", c.system_prompt);
        w.boolean("use_persona_preset", c.use_persona_preset);
        w.string("persona_preset", c.persona_preset);
        w.string("persona_prompt", c.persona_prompt);
        w.boolean("enabled", c.enabled);
        w.integer("sort_order", c.sort_order);
        w.string_array("skill_ids", c.skill_ids);
        w.string("tool_permission", tool_permission_text(c.tool_permission));
        w.string("model_provider_id", c.model_provider_id);
        w.string("model_protocol", c.model_protocol);
        w.string("model_id", c.model_id);
        w.boolean("heartbeat_enabled", c.heartbeat_enabled);
        VX_TRY(w.unsigned_integer("heartbeat_interval_hours", c.heartbeat_interval_hours));
        w.string("heartbeat_prompt", c.heartbeat_prompt);
        // An unset optional is left out, since TOML has no null; on loading, the missing key
        // stands for "unset" again.
        if (c.last_heartbeat_at) w.string("last_heartbeat_at", *c.last_heartbeat_at);
        if (c.default_session_id) w.string("default_session_id", *c.default_session_id);
        for (const auto& [key, value] : c.unknown_keys) w.raw_value(key, value);
    }
    return w.text();
}

util::Result<std::vector<CharacterConfig>> load_character_store() {
    // Built once, on the first call: the list for an absent file holds just the default character.
    static const CharacterList kMissingFile = [] {
        CharacterList list;
        normalize_loaded(list);
        return list;
    }();
    return config::settings::read_cached_config<CharacterList>(
        store_cache(), characters_file_path(), kMissingFile,
        [](const std::string& text) -> util::Result<CharacterList> {
            // Parsing, dropping repeats and normalising run in this order on purpose: the repeats
            // go first so that the index numbers given to unset positions count the remaining
            // characters only.
            auto list = VX_TRY_PREFIXED("解析 characters.toml 失败: ", parse_character_store(text));
            if (drop_repeated_ids(list)) {
                // The next save writes the list without them: the user's file stays beside it.
                std::filesystem::path backup = characters_file_path();
                // Appending to the path adds no separator, so the copy is characters.toml.bak in
                // the same folder.
                backup += ".bak";
                auto kept = util::read_file(backup);
                // A backup that already holds this very text is left alone, so loading the same
                // file again does not rewrite it; one with other text is replaced.
                if (!kept || *kept != text) (void)atomic_write(backup, text);
                std::fputs(("characters.toml 中有重复的聊天对象 ID，只保留每个 ID 的第一个；原文件已备份到 " +
                            backup.string() + "\n")
                               .c_str(),
                           stderr);
            }
            normalize_loaded(list);
            return list;
        },
        [](const std::string& e) { return "读取 characters.toml 失败: " + e; });
}

// The serialised text goes through atomic_write. A list that cannot be serialised returns its
// error with the prefix below.
util::Status save_character_store(const std::vector<CharacterConfig>& characters) {
    return config::settings::save_cached_config<CharacterList>(
        store_cache(), characters_file_path(), characters,
        [](const CharacterList& list) -> util::Result<std::string> {
            auto text = VX_TRY_PREFIXED("序列化 characters.toml 失败: ", serialize_character_store(list));
            return text;
        },
        atomic_write);
}

// The base of every changing operation here. `change` gets the loaded, normalised list and edits
// it in place; an error from it ends the operation without a save. It runs under the store lock,
// so it must not call another changing operation.
util::Status update_character_store(const std::function<util::Status(std::vector<CharacterConfig>&)>& change) {
    return config::settings::update_under_lock(store_lock(), characters_file_path(), load_character_store,
                                               save_character_store, change);
}

util::Result<CharacterConfig> get_character(std::string_view id) {
    auto list = VX_TRY(load_character_store());
    // Returns a copy, because the pointer leads into the local list.
    if (CharacterConfig* c = find_first(list, id)) return *c;
    return util::err(not_found(id));
}

// Each character outside the ASCII set becomes one "_", and the underscores at both ends are then
// cut: "My Bot!" gives "my_bot_" and then "my_bot". Inner runs stay, so two blanks give two
// underscores. A name wholly in Chinese leaves nothing, and create_character then makes up an id.
std::string derive_character_id(std::string_view name) {
    std::string lowered = util::unicode_lower(util::trim(name));
    std::string id;
    id.reserve(lowered.size());
    for (std::size_t pos = 0; pos < lowered.size();) {
        // decode_utf8 moves `pos` past the character it reads, which is why the loop has no step
        // of its own. A multi-byte character therefore yields one "_", not one per byte.
        char32_t c = util::decode_utf8(lowered, pos);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-';
        id += keep ? static_cast<char>(c) : '_';
    }
    std::size_t first = id.find_first_not_of('_');
    if (first == std::string::npos) return {};
    std::size_t last = id.find_last_not_of('_');
    return id.substr(first, last - first + 1);
}

// The lambda writes the final id and position into `config` by reference, and the code after the
// save relies on that. When the update fails, the function returns before any folder is made.
util::Result<CharacterConfig> create_character(CharacterConfig config) {
    VX_TRY(update_character_store([&](CharacterList& list) -> util::Status {
        std::string id = config.id;
        if (util::is_blank(id)) {
            id = derive_character_id(config.name);
            if (id.empty()) id = "char_" + simple_uuid();
        }
        // A given id becomes a folder name, so it must be one as well.
        VX_TRY(validate_character_id(id));
        auto taken = [&](const std::string& candidate) { return find_first(list, candidate) != nullptr; };
        if (taken(id)) {
            // A clash is resolved with eight random hexadecimal digits, such as "bot_1a2b3c4d".
            // One retry is made; a second clash is reported.
            id += "_" + simple_uuid().substr(0, 8);
            if (taken(id)) return util::err("聊天对象 ID 已存在: " + id);
        }
        config.id = id;

        // Starting from 0 makes the new position at least 1, so normalize_loaded never takes it
        // for an unset one. The sum is done in 64 bits because the largest position may already be
        // the int32 maximum, where the result then stays.
        std::int64_t largest = 0;
        for (const CharacterConfig& c : list) largest = std::max<std::int64_t>(largest, c.sort_order);
        config.sort_order = static_cast<std::int32_t>(
            std::min<std::int64_t>(largest + 1, std::numeric_limits<std::int32_t>::max()));

        list.push_back(config);
        return {};
    }));
    // The folder is made again on first use if this fails; the character already exists.
    (void)ensure_character_files(config.id);
    return config;
}

util::Result<CharacterConfig> update_character(std::string_view id, const CharacterChanges& changes) {
    CharacterConfig updated;
    VX_TRY(update_character_store([&](CharacterList& list) -> util::Status {
        CharacterConfig* c = find_first(list, id);
        if (c == nullptr) return util::err(not_found(id));

        // An unset change leaves the field alone; a set one replaces it even when empty, so an
        // empty text clears the field.
        auto apply = [](auto& field, const auto& value) {
            if (value) field = *value;
        };
        apply(c->name, changes.name);
        apply(c->description, changes.description);
        apply(c->avatar_emoji, changes.avatar_emoji);
        apply(c->welcome_message, changes.welcome_message);
        apply(c->system_prompt, changes.system_prompt);
        apply(c->use_persona_preset, changes.use_persona_preset);
        apply(c->persona_preset, changes.persona_preset);
        apply(c->persona_prompt, changes.persona_prompt);
        apply(c->enabled, changes.enabled);
        apply(c->skill_ids, changes.skill_ids);
        // Comes as text, so it is parsed instead of copied; an unknown word sets Inherit.
        if (changes.tool_permission) c->tool_permission = parse_tool_permission(*changes.tool_permission);
        apply(c->model_provider_id, changes.model_provider_id);
        apply(c->model_protocol, changes.model_protocol);
        apply(c->model_id, changes.model_id);
        apply(c->heartbeat_enabled, changes.heartbeat_enabled);
        apply(c->heartbeat_interval_hours, changes.heartbeat_interval_hours);
        apply(c->heartbeat_prompt, changes.heartbeat_prompt);

        // Copied while the pointer is valid and the lock is held, so the caller gets the character
        // exactly as this update left it.
        updated = *c;
        return {};
    }));
    return updated;
}

util::Status delete_character(std::string_view id) {
    // Refused before the store is touched. Removing it would not last anyway, as normalize_loaded
    // would add a fresh one on the next load.
    if (id == kDefaultCharacterId) return util::err("默认聊天对象 (维萨洛) 不可删除");
    return update_character_store([&](CharacterList& list) -> util::Status {
        auto removed = std::erase_if(list, [&](const CharacterConfig& c) { return c.id == id; });
        if (removed == 0) return util::err(not_found(id));
        return {};
    });
}

// Listed characters take their index as position. Unknown ids are skipped but still use up their
// index, and for an id listed twice the later index wins. Unlisted characters keep their position:
// with A0, B1, C2 and the order C, A the result is C0, A1, B1.
util::Status reorder_characters(const std::vector<std::string>& ordered_ids) {
    return update_character_store([&](CharacterList& list) -> util::Status {
        for (std::size_t i = 0; i < ordered_ids.size(); ++i) {
            if (CharacterConfig* c = find_first(list, ordered_ids[i])) {
                c->sort_order = static_cast<std::int32_t>(
                    std::min<std::size_t>(i, std::numeric_limits<std::int32_t>::max()));
            }
        }
        // The vector is sorted as well as numbered, because its order is also the order in the
        // file.
        std::stable_sort(list.begin(), list.end(), [](const CharacterConfig& a, const CharacterConfig& b) {
            return a.sort_order < b.sort_order;
        });
        return {};
    });
}

util::Status update_heartbeat_time(std::string_view id, std::string_view at) {
    return update_character_store([&](CharacterList& list) -> util::Status {
        CharacterConfig* c = find_first(list, id);
        if (c == nullptr) return util::err(not_found(id));
        c->last_heartbeat_at = std::string(at);
        return {};
    });
}

// Checks and marks in one load-change-save, so of two callers competing for the same heartbeat the
// second sees the time set by the first. `due` runs under the store lock and must not change the
// store.
util::Result<HeartbeatClaim> claim_heartbeat(std::string_view id, std::string_view at,
                                             const std::function<bool(const CharacterConfig&)>& due) {
    HeartbeatClaim claim;
    // Tells "not due" apart from a real failure: both leave the lambda as errors, but only the
    // real one may reach the caller.
    bool not_due = false;
    auto changed = update_character_store([&](CharacterList& list) -> util::Status {
        CharacterConfig* c = find_first(list, id);
        if (c == nullptr) return util::err(not_found(id));
        if (!due(*c)) {
            not_due = true;
            return util::err("not due");  // nothing to save
        }
        // Kept so that the caller can hand it to release_heartbeat_claim if the heartbeat does not
        // go through.
        claim.previous = c->last_heartbeat_at;
        c->last_heartbeat_at = std::string(at);
        return {};
    });
    if (not_due) return claim;
    VX_TRY(std::move(changed));
    // Set after the save has succeeded, so a claim that did not reach the file is never reported
    // as made.
    claim.claimed = true;
    return claim;
}

// Undoes a claim only while the stored time is still the `at` it wrote. If a later heartbeat has
// replaced that time, or the character is gone, nothing is changed and the call still succeeds.
util::Status release_heartbeat_claim(std::string_view id, std::string_view at,
                                     const std::optional<std::string>& previous) {
    bool unchanged = false;
    auto changed = update_character_store([&](CharacterList& list) -> util::Status {
        CharacterConfig* c = find_first(list, id);
        if (c == nullptr || c->last_heartbeat_at != std::optional<std::string>(std::string(at))) {
            unchanged = true;
            return util::err("claim gone");
        }
        c->last_heartbeat_at = previous;
        return {};
    });
    if (unchanged) return {};
    return changed;
}

}  // namespace character
