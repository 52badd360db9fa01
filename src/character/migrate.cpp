// Start-up migrations: older installations kept one global persona (in config.toml) and one global
// soul.md and memory file; these steps bring them into the character model. Each acts only when its
// target is missing, so running them at every start is harmless. They run alone during start-up, so
// they take no store lock.
#include <array>
#include <cstdio>
#include <system_error>

#include "character/character.hpp"
#include "home/home.hpp"
#include "character/file_ops.hpp"
#include "config/settings.hpp"
#include "config/unified.hpp"
#include "util/read_file.hpp"

namespace fs = std::filesystem;

namespace character {

namespace {

using file_ops::is_regular;
using file_ops::path_exists;

// The text `global` holds when it is a regular file that can be read; `fallback` when there is no
// such file; nothing when it exists but cannot be read (the target is then made empty).
std::string copy_or_fallback(const fs::path& global, std::string_view fallback) {
    if (is_regular(global)) {
        if (auto text = util::read_file(global)) return *text;
        return {};
    }
    return std::string(fallback);
}

void warn_migration(const std::string& line) {
    std::string out = line + "\n";
    std::fputs(out.c_str(), stderr);
}

}  // namespace

void migrate_from_persona_if_needed() {
    if (path_exists(characters_file_path())) return;
    const auto config = config::unified::load_config();
    CharacterConfig vexalo = default_character();
    // Stored exactly as configured: an old alias stays an alias and resolves when used.
    vexalo.persona_preset = config.agent.persona_preset;
    vexalo.persona_prompt = config.agent.persona_prompt.value_or("");
    // A failed save leaves the file missing, so the next start tries again.
    (void)save_character_store({vexalo});
}

// The folder is built whole under a hidden name and renamed into place only once its files are
// written and flushed: the step acts only while `characters/vexalo` is missing, so a folder that
// appeared half-written would keep an empty soul for good after a crash.
void migrate_global_soul_memory_to_character() {
    auto dir_r = get_character_dir(kDefaultCharacterId);
    if (!dir_r) return;
    const fs::path dir = *dir_r;
    if (path_exists(dir)) return;
    const fs::path work = home::get_vexalo_dir();
    const std::string soul = copy_or_fallback(work / "soul.md", config::settings::default_soul_text());
    const std::string index = copy_or_fallback(work / "memory" / "memory.md", {});
    const std::array<file_ops::FolderFile, 2> files{{{"soul.md", soul}, {"memory/index.md", index}}};
    if (auto built = file_ops::build_folder(dir, files); !built)
        warn_migration("创建 vexalo 角色目录失败: " + built.error());
}

}  // namespace character
