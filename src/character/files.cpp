// Character folders: soul.md, the memory index and the memory detail notes.
#include <algorithm>
#include <array>
#include <cstdio>
#include <system_error>

#include "character/character.hpp"
#include "home/home.hpp"
#include "character/file_ops.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"
#include "util/excerpt.hpp"
#include "util/private_files.hpp"

namespace fs = std::filesystem;

namespace character {

namespace {

// The reading error of a note that is not UTF-8 text, worded as the notes of the memory page word it.
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

using file_ops::create_empty_if_missing;
using file_ops::is_regular;
using file_ops::path_exists;

void warn(const std::string& line) {
    std::string out = line + "\n";
    std::fputs(out.c_str(), stderr);
}

// A directory entry's name as text, invalid UTF-8 bytes replaced by U+FFFD.
util::Result<std::string> checked_slug(std::string_view text) {
    // Cleaning comes before the test, so "Index" is refused as well as "index": a note of that
    // name would share its file with the memory index.
    std::string slug = sanitize_memory_slug(text);
    if (slug.empty() || slug == "index") return util::err("无效的记忆 slug");
    return slug;
}

// Moves a legacy `memory.md` of the character's folder into `memory/index.md`, once: only while the
// folder `memory` does not exist yet. The folder is built whole before it is named, so a crash never
// leaves an empty index in place of the old text. Failures are reported on standard error and
// never stop the caller.
void migrate_legacy_memory(std::string_view id, const fs::path& dir) {
    const fs::path legacy = dir / "memory.md";
    const fs::path memory = dir / "memory";
    // An existing memory folder is the sign that the move is done, which is why
    // ensure_character_files calls this before it makes that folder.
    if (!is_regular(legacy) || path_exists(memory)) return;
    const std::string who = std::string(id);
    auto text = util::read_file(legacy);
    if (!text) {
        warn("迁移记忆：读取旧 memory.md 失败 (" + who + "): " + text.error());
        return;
    }
    // FolderFile only views the bytes, so text has to stay alive until build_folder returns.
    const std::array<file_ops::FolderFile, 1> files{{{"index.md", *text}}};
    if (auto built = file_ops::build_folder(memory, files); !built) {
        warn("迁移记忆：创建 memory/ 目录失败 (" + who + "): " + built.error());
        return;
    }
    std::error_code ec;
    // The old file goes only after the new folder is in place; if the removal fails it just stays,
    // since the existing memory folder prevents a second move.
    fs::remove(legacy, ec);
}

util::Result<std::string> read_file_after_ensure(std::string_view id, const fs::path& path,
                                                 std::string_view what) {
    // Reading also creates what is absent, so a character without files yields empty text instead
    // of a missing-file error.
    VX_TRY(ensure_character_files(id));
    auto text =
        VX_TRY_PREFIXED("读取 " + std::string(what) + " 失败: ", util::read_file(path));
    if (!util::is_valid_utf8(text)) return util::err("读取 " + std::string(what) + " 失败: " + kNotUtf8);
    return text;
}

}  // namespace

util::Status validate_character_id(std::string_view id) {
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
    // would end before it.
    bool plain = !id.empty() && id != "." && id != ".." &&
                 id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
    if (!plain) return util::err("无效的聊天对象 ID: " + util::excerpt(id));
    return {};
}

fs::path characters_root() {
    return home::get_vexalo_root() / "characters";
}

util::Result<fs::path> get_character_dir(std::string_view id) {
    VX_TRY(validate_character_id(id));
    // With "/" refused above, the id cannot be an absolute path, which would replace the root in
    // this join, and cannot lead to another level.
    return characters_root() / fs::path(std::string(id));
}

util::Result<fs::path> get_character_memory_index_path(std::string_view id) {
    auto dir = VX_TRY(get_character_dir(id));
    return dir / "memory" / "index.md";
}

// Checks the id but not the slug: the note operations pass theirs through checked_slug first. Slug
// "trip" gives memory/trip.md in the character's folder.
util::Result<fs::path> get_character_memory_detail_path(std::string_view id, std::string_view slug) {
    auto dir = VX_TRY(get_character_dir(id));
    return dir / "memory" / (std::string(slug) + ".md");
}

// The character's folder comes first because everything else lies in it, and the legacy move runs
// before memory/ is made. The read and write operations call this each time; files that already
// exist keep their text.
util::Status ensure_character_files(std::string_view id) {
    const fs::path dir = VX_TRY(get_character_dir(id));
    std::error_code ec;
    util::create_private_directories(dir, ec);
    if (ec) return util::err("创建角色目录失败: " + ec.message());
    VX_TRY_PREFIXED("创建 soul.md 失败: ", create_empty_if_missing(dir / "soul.md"));
    migrate_legacy_memory(id, dir);
    util::create_private_directories(dir / "memory", ec);
    if (ec) return util::err("创建 memory/ 目录失败: " + ec.message());
    VX_TRY_PREFIXED("创建 memory/index.md 失败: ", create_empty_if_missing(dir / "memory" / "index.md"));
    return {};
}

util::Result<std::string> read_character_soul(std::string_view id) {
    auto dir = VX_TRY(get_character_dir(id));
    return read_file_after_ensure(id, dir / "soul.md", "soul.md");
}

util::Status write_character_soul(std::string_view id, std::string_view content) {
    auto dir = VX_TRY(get_character_dir(id));
    VX_TRY(ensure_character_files(id));
    return atomic_write(dir / "soul.md", content);
}

util::Result<std::string> read_character_memory(std::string_view id) {
    auto path = VX_TRY(get_character_memory_index_path(id));
    return read_file_after_ensure(id, path, "memory/index.md");
}

// Legacy text is moved in first and the index is then replaced as a whole by content; nothing is
// appended.
util::Status write_character_memory(std::string_view id, std::string_view content) {
    auto path = VX_TRY(get_character_memory_index_path(id));
    VX_TRY(ensure_character_files(id));
    return atomic_write(path, content);
}

std::string sanitize_memory_slug(std::string_view text) {
    std::string lowered = util::unicode_lower(util::trim(text));
    std::string slug;
    slug.reserve(lowered.size());
    for (std::size_t pos = 0; pos < lowered.size();) {
        // Decoding moves pos past a whole character, so a multi-byte one gives a single "-": "Café
        // 2" becomes "caf--2".
        char32_t c = util::decode_utf8(lowered, pos);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-';
        slug += keep ? static_cast<char>(c) : '-';
    }
    std::size_t first = slug.find_first_not_of('-');
    // Nothing but dashes left, as for blank text or "!!!", gives an empty slug, which checked_slug
    // refuses.
    if (first == std::string::npos) return {};
    std::size_t last = slug.find_last_not_of('-');
    return slug.substr(first, last - first + 1);
}

util::Result<std::vector<std::string>> list_character_memory_slugs(std::string_view id) {
    auto dir = VX_TRY(get_character_dir(id));
    VX_TRY(ensure_character_files(id));
    std::error_code ec;
    fs::directory_iterator it(dir / "memory", ec);
    if (ec) return util::err("读取 memory/ 目录失败: " + ec.message());
    std::vector<std::string> slugs;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return util::err("遍历 memory/ 目录失败: " + ec.message());
        std::string name = util::utf8_lossy(it->path().filename().string());
        if (name == "index.md" || !name.ends_with(".md")) continue;
        while (name.ends_with(".md")) name.resize(name.size() - 3);
        slugs.push_back(std::move(name));
    }
    // A failed step ends the loop because the iterator then equals end, so the error has to be
    // looked at here; otherwise a partial list would pass as complete.
    if (ec) return util::err("遍历 memory/ 目录失败: " + ec.message());
    // Directory iteration has no defined order, so sorting makes the result repeatable.
    std::sort(slugs.begin(), slugs.end());
    return slugs;
}

util::Result<std::string> read_character_memory_detail(std::string_view id, std::string_view slug_text) {
    auto slug = VX_TRY(checked_slug(slug_text));
    auto path = VX_TRY(get_character_memory_detail_path(id, slug));
    VX_TRY(ensure_character_files(id));
    // Unlike soul.md and the index, a note is not created on reading, so its absence gets its own
    // error.
    if (!path_exists(path)) return util::err("记忆条目不存在: " + slug);
    auto text = VX_TRY_PREFIXED("读取记忆条目 " + slug + " 失败: ", util::read_file(path));
    if (!util::is_valid_utf8(text)) return util::err("读取记忆条目 " + slug + " 失败: " + kNotUtf8);
    return text;
}

// Different texts can reach the same note: "My Note" and "my-note" both write memory/my-note.md,
// and the later content replaces the earlier.
util::Status write_character_memory_detail(std::string_view id, std::string_view slug_text,
                                           std::string_view content) {
    auto slug = VX_TRY(checked_slug(slug_text));
    auto path = VX_TRY(get_character_memory_detail_path(id, slug));
    VX_TRY(ensure_character_files(id));
    return atomic_write(path, content);
}

util::Status delete_character_memory_detail(std::string_view id, std::string_view slug_text) {
    auto slug = VX_TRY(checked_slug(slug_text));
    auto path = VX_TRY(get_character_memory_detail_path(id, slug));
    if (!path_exists(path)) return {};
    std::error_code ec;
    // If another caller removes the note after the check, remove finds nothing and sets no error,
    // so that is a success too.
    fs::remove(path, ec);
    if (ec) return util::err("删除记忆条目 " + slug + " 失败: " + ec.message());
    return {};
}

}  // namespace character
