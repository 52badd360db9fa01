// The one-time move of the legacy `entries.json` into the entry table. A file that cannot be read
// or parsed is never moved, rewritten or partly imported: the whole batch goes in one transaction,
// and only after it committed is the file renamed to entries.json.bak.
#include <atomic>
#include <filesystem>
#include <system_error>

#include "config/settings.hpp"
#include "home/home.hpp"
#include "logging/logging.hpp"
#include "memory/store.hpp"
#include "stats/stat.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace memory {

namespace {

constexpr std::string_view kImportLogTarget = "vexalo_work_lib::memory";

// One flag for the process, set only after an import attempt ended without error, including one
// that found nothing to do.
std::atomic<bool>& json_migrated() {
    static std::atomic<bool> flag{false};
    return flag;
}

// The caller must hold the structured-memory lock. A missing or blank file, an empty list and a
// table already filled are all successes that leave the file where it is.
util::Status import_under_lock() {
    fs::path path = home::get_vexalo_dir() / "memory" / "entries.json";
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return {};
    if (!fs::is_regular_file(st)) return util::err("结构化记忆迁移失败，路径不是文件: " + path.string());

    auto read = util::read_file(path);
    if (!read) return util::err("读取旧版结构化记忆失败 " + path.string() + ": 无法读取文件");
    const std::string& text = *read;
    if (!util::is_valid_utf8(text)) {
        return util::err("读取旧版结构化记忆失败 " + path.string() + ": stream did not contain valid UTF-8");
    }
    if (util::is_blank(text)) return {};

    std::vector<MemoryEntry> entries;
    try {
        app::Json doc = app::Json::parse(text);
        if (!doc.is_object()) throw std::runtime_error("invalid type: expected struct MemoryEntryStore");
        // An absent version is accepted. 2 passes; -1, 2.0, "2" and 4294967296 do not.
        if (auto v = doc.find("version");
            v != doc.end() && !(v->is_number_unsigned() && v->get<std::uint64_t>() <= UINT32_MAX))
            throw std::runtime_error("invalid value for `version`, expected u32");
        if (auto list = doc.find("entries"); list != doc.end()) {
            if (!list->is_array())
                throw std::runtime_error("invalid type for `entries`, expected a sequence");
            for (const auto& item : *list) {
                auto e = entry_from_json(item);
                // One bad entry fails the whole file. Nothing has been written yet, because rows
                // are built only after every entry was read.
                if (!e) throw std::runtime_error(e.error());
                entries.push_back(std::move(*e));
            }
        }
    } catch (const std::exception& e) {
        return util::err("解析旧版结构化记忆失败 " + path.string() + ": " + e.what());
    }
    if (entries.empty()) return {};

    // The legacy file is imported only into an empty table. This also stops a second import when
    // an earlier run stored the rows but could not rename the file.
    auto count = VX_TRY(stats::count_memory_entries_db_filtered(true));
    if (count > 0) return {};

    std::vector<stats::MemoryEntryRow> rows;
    rows.reserve(entries.size());
    for (const auto& e : entries) rows.push_back(entry_to_row(e));
    auto imported = VX_TRY(stats::import_memory_entries_batch(rows));
    logging::info(kImportLogTarget, "已从 entries.json 迁移结构化记忆到 SQLite",
                  {{"imported", imported}, {"total", static_cast<std::uint64_t>(entries.size())}});

    fs::path backup = path;
    // Only ".json" is replaced, which gives entries.json.bak.
    backup.replace_extension("json.bak");
    fs::rename(path, backup, ec);
    // Only a warning, since the rows are already committed; an error would keep the flag unset and
    // fail the caller's own work.
    if (ec) {
        logging::warn(kImportLogTarget, "迁移后备份 entries.json 失败: " + ec.message(),
                      {{"path", path}, {"backup", backup}});
    }
    return {};
}

}  // namespace

// Callers must not hold the structured-memory lock. The first check spares later calls the lock;
// the second catches an import finished by another thread while this one waited.
util::Status ensure_json_migrated() {
    if (json_migrated().load(std::memory_order_acquire)) return {};
    std::lock_guard<std::mutex> hold(structured_memory_lock());
    if (json_migrated().load(std::memory_order_acquire)) return {};
    util::Status s;
    try {
        s = import_under_lock();
    } catch (const std::exception& e) {
        s = util::err(std::string("结构化记忆迁移失败: ") + e.what());
    }
    // After a failure the flag stays unset, so the next call tries again. The release store pairs
    // with the acquire loads above.
    if (s) json_migrated().store(true, std::memory_order_release);
    return s;
}

namespace detail {
void forget_json_migrated() {
    json_migrated().store(false, std::memory_order_release);
}
}  // namespace detail

}  // namespace memory
