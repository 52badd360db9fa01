// Start-up migrations: older installations kept one global persona (in config.toml) and one global
// soul.md and memory file; these steps bring them into the character model. Each acts only when its
// target is missing, so running them at every start is harmless. They run alone during start-up, so
// they take no store lock.
#include <cstdio>
#include <system_error>

#include "character/character.hpp"
#include "home/home.hpp"
#include "character/file_ops.hpp"
#include "config/unified.hpp"
#include "util/read_file.hpp"

namespace fs = std::filesystem;

namespace character {

namespace {

// A plain write; the migrations ignore its failure (the files are made empty on first use).
void write_ignoring_failure(const fs::path& path, std::string_view bytes) {
    (void)file_ops::write_plain(path, bytes);
}

using file_ops::is_regular;
using file_ops::path_exists;

// Copies `global` into `target` when it is a regular file that can be read; writes `fallback`
// when there is no such file; writes nothing when it exists but cannot be read.
void copy_or_fallback(const fs::path& global, const fs::path& target, std::string_view fallback) {
    if (is_regular(global)) {
        if (auto text = util::read_file(global)) write_ignoring_failure(target, *text);
        return;
    }
    write_ignoring_failure(target, fallback);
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

void migrate_global_soul_memory_to_character() {
    auto dir_r = get_character_dir(kDefaultCharacterId);
    if (!dir_r) return;
    const fs::path dir = *dir_r;
    if (path_exists(dir)) return;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        std::string line = "创建 vexalo 角色目录失败: " + ec.message() + "\n";
        std::fputs(line.c_str(), stderr);
        return;
    }
    const fs::path work = home::get_vexalo_dir();
    copy_or_fallback(work / "soul.md", dir / "soul.md", config::settings::default_soul_text());
    fs::create_directory(dir / "memory", ec);
    copy_or_fallback(work / "memory" / "memory.md", dir / "memory" / "index.md", {});
}

}  // namespace character
