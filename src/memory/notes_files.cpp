/*
 * Reads the Markdown notes in the memory folder, one by name or all as a list. Both public
 * functions first make sure the folder exists and return that error if it cannot be created, so a
 * first use finds an empty folder instead of failing. They keep no state between calls: each looks
 * at the disk again.
 */
#include "memory/notes_files.hpp"
#include "home/home.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "config/settings.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"
#include "util/private_files.hpp"

namespace memory {

namespace fs = std::filesystem;

namespace {

fs::path memory_dir() {
    return home::get_vexalo_dir() / "memory";
}

util::Status ensure_memory_dir() {
    std::error_code ec;
    util::create_private_directories(memory_dir(), ec);
    if (ec) return util::err("创建记忆目录失败: " + ec.message());
    return {};
}

// A time that cannot be read gives nullopt, and the file is still listed; a size that cannot be
// read drops it from the list.
std::optional<std::string> mtime_text(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    auto sys = fs::file_time_type::clock::to_sys(t);
    return util::time_format::local_strftime(std::chrono::system_clock::to_time_t(sys), "%Y-%m-%d %H:%M:%S");
}

}  // namespace

util::Result<std::string> read_notes_file(const std::optional<std::string>& given) {
    VX_TRY(ensure_memory_dir());
    std::string name = util::trim_copy(given.value_or(""));
    if (name.empty() || util::ascii_lower(name) == "main") name = "memory.md";
    if (!name.ends_with(".md")) name += ".md";
    // Checked after the suffix is added, so the name tested is the one opened: "." has become
    // "..md" and is refused.
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos) {
        return util::err("记忆文件名不合法");
    }
    fs::path path = memory_dir() / name;
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    // A failed status query is answered like a missing file, with empty text; a file that exists
    // but cannot be read is an error.
    if (ec || !fs::exists(st)) return std::string();
    auto text = util::read_file(path);
    if (!text) return util::err("读取记忆失败: 无法打开文件");
    if (!util::is_valid_utf8(*text)) return util::err("读取记忆失败: stream did not contain valid UTF-8");
    return text;
}

util::Result<std::vector<NotesFileItem>> list_notes_files() {
    VX_TRY(ensure_memory_dir());
    fs::path dir = memory_dir();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return util::err("读取记忆目录失败: " + ec.message());
    std::vector<NotesFileItem> items;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Kept apart from ec, so a failing entry is skipped without ending the scan.
        std::error_code fe;
        if (!it->is_regular_file(fe) || fe) continue;
        std::string name = it->path().filename().string();
        if (!util::is_valid_utf8(name) || !name.ends_with(".md")) continue;
        auto size = fs::file_size(it->path(), fe);
        if (fe) continue;
        bool main = name == "memory.md";
        items.push_back({name, main ? "main" : "daily", size, mtime_text(it->path()), it->path()});
    }
    auto is_main = [](const NotesFileItem& i) { return i.name == "memory.md"; };
    // Names compare in descending byte order: "2024-05-10.md" comes before "2024-05-09.md".
    std::stable_sort(items.begin(), items.end(), [&](const NotesFileItem& x, const NotesFileItem& y) {
        if (is_main(x) != is_main(y)) return is_main(x);
        return x.name > y.name;
    });
    // Inserted at the front after sorting, so the order still holds; size 0 and no time mark the
    // absent file.
    if (std::none_of(items.begin(), items.end(), is_main))
        items.insert(items.begin(), {"memory.md", "main", 0, std::nullopt, dir / "memory.md"});
    return items;
}

}  // namespace memory
