#pragma once
// Characters: the assistants the user chats with. All of them live in `characters.toml` in the
// settings folder (cached by modification time, the default character "vexalo" always present);
// each owns a folder `.vexalo/characters/<id>` with `soul.md`, `memory/index.md` and one Markdown note
// per memory slug.
//
// Every operation here is safe to call from any thread. The operations that change the store hold
// one process-wide store lock from their load to the end of their save, so two changes never drop
// each other; plain reads take only the short cache lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "util/result.hpp"

namespace character {

enum class ToolPermission { Inherit, All, ReadOnly, None };

// "inherit", "all", "read_only", "none".
std::string_view tool_permission_text(ToolPermission permission);

// The lenient reading of a permission given by the window: trimmed and lower-cased; "all",
// "read_only" and "none" name those values, anything else means inherit.
ToolPermission parse_tool_permission(std::string_view text);

struct CharacterConfig {
    std::string id;
    std::string name;
    std::string avatar_emoji = "🤖";
    std::string description;
    std::string welcome_message;
    std::string system_prompt;
    bool use_persona_preset = false;
    std::string persona_preset;
    std::string persona_prompt;
    bool enabled = true;
    std::int32_t sort_order = 0;
    std::vector<std::string> skill_ids;
    ToolPermission tool_permission = ToolPermission::Inherit;
    std::string model_provider_id;
    std::string model_protocol;
    std::string model_id;
    bool heartbeat_enabled = false;
    std::uint32_t heartbeat_interval_hours = 24;
    std::string heartbeat_prompt;
    std::optional<std::string> last_heartbeat_at;
    std::optional<std::string> default_session_id;
    // The keys of a newer version's entry that this one does not know, each with its value as TOML
    // text: written back after the known ones.
    std::vector<std::pair<std::string, std::string>> unknown_keys;

    // True when both the provider and the model of the character's own binding are non-blank.
    bool has_model_binding() const;
    // The trimmed heartbeat prompt, or the built-in one when it is blank.
    std::string resolve_heartbeat_prompt() const;

    bool operator==(const CharacterConfig&) const = default;
};

// The field changes of an update; an absent value leaves its field as it is.
struct CharacterChanges {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> avatar_emoji;
    std::optional<std::string> welcome_message;
    std::optional<std::string> system_prompt;
    std::optional<bool> use_persona_preset;
    std::optional<std::string> persona_preset;
    std::optional<std::string> persona_prompt;
    std::optional<bool> enabled;
    std::optional<std::vector<std::string>> skill_ids;
    std::optional<std::string> tool_permission;
    std::optional<std::string> model_provider_id;
    std::optional<std::string> model_protocol;
    std::optional<std::string> model_id;
    std::optional<bool> heartbeat_enabled;
    std::optional<std::uint32_t> heartbeat_interval_hours;
    std::optional<std::string> heartbeat_prompt;
};

inline constexpr std::string_view kDefaultCharacterId = "vexalo";
inline constexpr std::string_view kDefaultPersonaPreset = "office_partner";

// The built-in default character "vexalo" (name "维萨洛", avatar "🐱", persona preset on).
CharacterConfig default_character();

// ---- the store: characters.toml -------------------------------------------------------------

std::filesystem::path characters_file_path();

// The list in display order (by sort_order, stable), with the default character inserted in front
// when the file lacks it. An unchanged file is parsed once and then served from the cache.
util::Result<std::vector<CharacterConfig>> load_character_store();

// Writes the list as the whole file and caches it as given. Takes no store lock: callers that
// change the store go through the operations below.
util::Status save_character_store(const std::vector<CharacterConfig>& characters);

// One load-change-save of the store under its lock (in this process and across processes): the
// list as it is now goes to `change`, and what it leaves is saved; an error from `change` saves
// nothing and is passed on unchanged. The operations below all change the store through here.
util::Status update_character_store(const std::function<util::Status(std::vector<CharacterConfig>&)>& change);

// The document text of a list, in the key order of the record.
util::Result<std::string> serialize_character_store(const std::vector<CharacterConfig>& characters);
// Reads a document; the error is the reader's message (without the file prefix).
util::Result<std::vector<CharacterConfig>> parse_character_store(std::string_view text);

util::Result<CharacterConfig> get_character(std::string_view id);
// Stores `config` (an empty id is derived from the name) and returns it with its final id and
// position; the character's folder is made as well, its failure ignored.
util::Result<CharacterConfig> create_character(CharacterConfig config);
util::Result<CharacterConfig> update_character(std::string_view id, const CharacterChanges& changes);
util::Status delete_character(std::string_view id);
util::Status reorder_characters(const std::vector<std::string>& ordered_ids);
util::Status update_heartbeat_time(std::string_view id, std::string_view at);

// A heartbeat turn claimed in the store, so that two programs on one home (a window and
// `vexalo-ipc --setup`) never both take it: `claimed` when the stored record was still due under
// the store's file lock and its last heartbeat time is now `at`; `previous` is the time it had.
struct HeartbeatClaim {
    bool claimed = false;
    std::optional<std::string> previous;
};
util::Result<HeartbeatClaim> claim_heartbeat(std::string_view id, std::string_view at,
                                             const std::function<bool(const CharacterConfig&)>& due);
// Gives a failed turn's claim back: the previous time returns while the stored one is still `at`.
util::Status release_heartbeat_claim(std::string_view id, std::string_view at,
                                     const std::optional<std::string>& previous);

// The id a new character gets from its name: lower-cased, every character other than an ASCII
// letter or digit, "_" or "-" replaced by "_", "_" stripped at both ends; empty when nothing is
// left.
std::string derive_character_id(std::string_view name);

// Atomic replacement for the character files and the store; a failure names its step
// ("写入临时文件失败: " …) before the system's text.
util::Status atomic_write(const std::filesystem::path& path, std::string_view bytes);
// The file's modification time; absent when it cannot be read.
std::optional<config::settings::FileTime> file_modified_at(const std::filesystem::path& path);

// ---- character folders ----------------------------------------------------------------------

// An id names a folder only when it is one plain name: not empty, not "." or "..", and without "/",
// "\" or NUL. Every path below is built only after this check, so nothing outside
// `.vexalo/characters` is ever touched.
util::Status validate_character_id(std::string_view id);

// `.vexalo/characters` (beside the working-data folder, so the full reset leaves it in place).
std::filesystem::path characters_root();
util::Result<std::filesystem::path> get_character_dir(std::string_view id);
util::Result<std::filesystem::path> get_character_memory_index_path(std::string_view id);
// `slug` must already be a sanitised slug.
util::Result<std::filesystem::path> get_character_memory_detail_path(std::string_view id,
                                                                     std::string_view slug);

// Makes the folder, `soul.md`, `memory/` and `memory/index.md` exist (missing files empty; a file
// another writer made meanwhile is never truncated) and moves a legacy `memory.md` into the index.
util::Status ensure_character_files(std::string_view id);

util::Result<std::string> read_character_soul(std::string_view id);
util::Status write_character_soul(std::string_view id, std::string_view content);
util::Result<std::string> read_character_memory(std::string_view id);
util::Status write_character_memory(std::string_view id, std::string_view content);

// Trimmed, lower-cased, every character other than [a-z0-9_-] replaced by "-", "-" stripped at both
// ends. May be empty; the note operations refuse an empty slug and "index".
std::string sanitize_memory_slug(std::string_view text);

// The detail notes' slugs (names ending in ".md" other than "index.md", every ".md" suffix
// removed), in byte order.
util::Result<std::vector<std::string>> list_character_memory_slugs(std::string_view id);
util::Result<std::string> read_character_memory_detail(std::string_view id, std::string_view slug);
util::Status write_character_memory_detail(std::string_view id, std::string_view slug,
                                           std::string_view content);
// Succeeds without touching the disk when the note does not exist.
util::Status delete_character_memory_detail(std::string_view id, std::string_view slug);

// ---- start-up migrations (run once, before anything else uses the store) ---------------------

// Creates characters.toml with the default character, persona taken from the global
// configuration's agent table, when the file does not exist. Never fails.
void migrate_from_persona_if_needed();
// Fills a missing folder of "vexalo" from the global soul.md and memory/memory.md (the default soul
// template when there is no global soul). The global files stay. Never fails.
void migrate_global_soul_memory_to_character();

}  // namespace character
