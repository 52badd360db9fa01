// Data management: where the data lives and how much there is, log clean-up, clearing one kind of
// data, and the full reset with restart.
#include "commands/data_cmd.hpp"
#include "home/home.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "app/dispatch.hpp"
#include "app/record.hpp"
#include "character/character.hpp"
#include "session/session.hpp"
#include "commands/register.hpp"
#include "commands/stat_cmd.hpp"
#include "config/settings.hpp"
#include "config/unified.hpp"
#include "logging/logging.hpp"
#include "remote_chat/runtime.hpp"
#include "stats/stat.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace logging {

constexpr auto record_fields(app::RecordTag<LoggingInfo>) {
    using R = LoggingInfo;
    return app::table<R>("LoggingInfo", app::field<&R::current_error_log_file>("current_error_log_file"),
                         app::field<&R::current_log_file>("current_log_file"),
                         app::field<&R::error_log_dir>("error_log_dir"), app::field<&R::instance_id>("instance_id"),
                         app::field<&R::log_dir>("log_dir"), app::field<&R::retention_days>("retention_days"));
}

}  // namespace logging

namespace stats {

constexpr auto record_fields(app::RecordTag<AppEvent>) {
    using R = AppEvent;
    return app::table<R>("AppEvent", app::field<&R::id>("id"), app::field<&R::created_at>("created_at"),
                         app::field<&R::level>("level"), app::field<&R::category>("category"),
                         app::field<&R::source>("source"), app::field<&R::message>("message"),
                         app::field<&R::detail>("detail"), app::field<&R::session_id>("session_id"));
}

}  // namespace stats

namespace commands::data_cmd {

namespace {


// ---- where other subsystems plug in ----
// These two steps belong to subsystems that stop or cache state of their own; each is called from
// exactly one place below.

// Stops a running remote-chat relay (and resets its runtime state) before its files are deleted.
void stop_remote_relay_for_reset() { remote_chat::stop_runtime_for_storage_reset(); }

// Empties the session list, task runtime and derived task caches after the sessions folder went.
void clear_session_caches() { session::clear_all_caches(); }

// ---- end ----

bool metadata_readable(const fs::path& p) {
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    return !ec && fs::exists(st);
}

// Every entry of the sessions folder counts: session folders, the archive folder, stray files.
std::int64_t count_entries(const fs::path& dir) {
    if (!metadata_readable(dir)) return 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    std::int64_t n = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        ++n;
    }
    return n;
}

// Where the data lives and how much there is; keys in name order (the form was once written through
// a sorted object and keeps that order).
struct VexaloInfo {
    app::OrEmpty<stats::DatabaseStats> database;
    bool exists = false;
    logging::LoggingInfo logging;
    std::int64_t memory_count = 0;
    std::int64_t sessions_count = 0;
    bool settings_configured = false;
    std::string vexalo_dir;
};

constexpr auto record_fields(app::RecordTag<VexaloInfo>) {
    using R = VexaloInfo;
    return app::table<R>("VexaloInfo", app::field<&R::database>("database"), app::field<&R::exists>("exists"),
                         app::field<&R::logging>("logging"), app::field<&R::memory_count>("memory_count"),
                         app::field<&R::sessions_count>("sessions_count"),
                         app::field<&R::settings_configured>("settings_configured"),
                         app::field<&R::vexalo_dir>("vexalo_dir"));
}

struct CleanupLogsAnswer {
    std::string status;
    std::string message;
};

constexpr auto record_fields(app::RecordTag<CleanupLogsAnswer>) {
    using R = CleanupLogsAnswer;
    return app::table<R>("CleanupLogsAnswer", app::field<&R::status>("status"), app::field<&R::message>("message"));
}

util::Result<VexaloInfo> get_vexalo_info() {
    fs::path dir = home::get_vexalo_dir();
    VexaloInfo info;
    info.vexalo_dir = util::utf8_lossy(dir.string());
    info.exists = metadata_readable(dir);
    info.settings_configured = metadata_readable(home::get_settings_dir());
    info.sessions_count = count_entries(dir / "sessions");
    info.logging = logging::get_logging_info();
    auto stats = stats::get_database_stats();
    if (stats) info.database.value = *stats;
    std::int64_t memory_count = 0;
    if (stats && stats->memory_entries >= 0) {
        memory_count = stats->memory_entries;
    } else if (auto n = stats::count_memory_entries_db_filtered(true)) {
        memory_count = *n;
    }
    info.memory_count = memory_count;
    return info;
}

util::Result<CleanupLogsAnswer> cleanup_logs_cmd() {
    logging::cleanup_old_logs();
    stats::cleanup_old_diagnostic_records(logging::kRetentionDays);
    (void)stats::vacuum_database();
    return CleanupLogsAnswer{"ok", "日志清理完成"};
}

// The restart waits 250 ms on a thread of its own so that the page receives the answer first.
void schedule_app_restart_after_reset(const app::AppHandle& app) {
    try {
        std::thread([handle = app] {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            handle.request_fresh_restart();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to wait on: both folders are already gone, so restart without the delay.
        app.request_fresh_restart();
    }
}

// config.toml goes back to the values of a first start. Its previous text is kept beside it as
// config.toml.bak (whether or not it read as a configuration), so a reset by mistake can be undone by
// hand.
util::Status reset_global_config_file() {
    const fs::path path = config::unified::global_config_path();
    if (metadata_readable(path)) {
        auto text = util::read_file(path);
        if (!text) return util::prefixed("备份配置文件失败: ", text.take_error());
        fs::path backup = path;
        backup += ".bak";
        if (auto s = config::settings::atomic_write(backup, *text); !s)
            return util::prefixed("备份配置文件失败: ", s.take_error());
    }
    // Written straight, not through the locked save: its lock file would bring back the settings
    // folder that the reset has just removed. The cache sees the new file by its time stamp.
    auto defaults = config::unified::write_config_document(config::unified::VexaloConfig{});
    if (!defaults) return util::prefixed("恢复默认配置失败: ", defaults.take_error());
    if (auto s = config::settings::atomic_write(path, *defaults); !s)
        return util::prefixed("恢复默认配置失败: ", s.take_error());
    return {};
}

// The character list lives in the settings folder, so once that is gone only the default character
// is left: every other folder under .vexalo/characters (soul, memory notes) belongs to a character
// that no longer exists and goes too.
util::Status remove_unlisted_character_folders() {
    std::vector<std::string> keep;
    if (auto list = character::load_character_store()) {
        for (const auto& c : *list) keep.push_back(c.id);
    } else {
        keep.push_back(character::default_character().id);
    }
    const fs::path root = character::characters_root();
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec))) return {};
    std::vector<fs::path> gone;
    fs::directory_iterator it(root, ec);
    if (ec) return util::err("读取聊天对象目录失败 " + root.string() + ": " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (std::find(keep.begin(), keep.end(), name) == keep.end()) gone.push_back(it->path());
    }
    for (const auto& p : gone) {
        if (auto s = remove_dir_if_exists(p); !s) return s;
    }
    return {};
}

// The mark in the hidden name of a folder that a reset moved aside to delete.
constexpr std::string_view kResetMark = ".reset-";

// Moves the folder aside in one rename, to a hidden name beside it that the reset then deletes: a
// reset killed while deleting leaves the folder whole or gone, never half of it (the providers
// without the master key that encrypts their keys). Gives the new place, or none when the folder
// does not exist or cannot be renamed (then it is deleted where it is).
std::optional<fs::path> move_aside(const fs::path& dir) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const fs::path aside = dir.parent_path() / ("." + dir.filename().string() + std::string(kResetMark) +
                                                std::to_string(::getpid()) + "-" + std::to_string(nanos));
    if (::rename(dir.c_str(), aside.c_str()) != 0) return std::nullopt;
    return aside;
}

// The folders an earlier reset moved aside and did not get to delete (it was killed).
std::vector<fs::path> left_aside(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        for (const char* folder : {".work", ".settings"})
            if (name.starts_with(std::string(folder) + std::string(kResetMark))) out.push_back(it->path());
    }
    return out;
}

util::Status reset_all_config_cmd(const app::AppHandle& app) {
    stop_remote_relay_for_reset();
    stats::release_runtime_connection();
    logging::release_runtime_log_guards();
    // The working-data and settings folders go, each first moved aside whole, then deleted;
    // config.toml and the character folders are dealt with below.
    std::vector<fs::path> doomed = left_aside(home::get_vexalo_root());
    for (const fs::path& dir : {home::get_vexalo_dir(), home::get_settings_dir()})
        doomed.push_back(move_aside(dir).value_or(dir));
    for (const fs::path& dir : doomed) {
        if (auto s = remove_dir_if_exists(dir); !s) return util::prefixed("重置失败: ", s.take_error());
    }
    if (auto s = config::settings::ensure_vexalo_runtime_files(); !s)
        return util::prefixed("重建初始化文件失败: ", s.take_error());
    if (auto s = reset_global_config_file(); !s) return util::prefixed("重置失败: ", s.take_error());
    if (auto s = remove_unlisted_character_folders(); !s)
        return util::prefixed("重置失败: ", s.take_error());
    schedule_app_restart_after_reset(app);
    return {};
}

util::Status clear_memory_data_cmd() {
    fs::path dir = home::get_vexalo_dir();
    if (auto s = remove_dir_if_exists(dir / "memory"); !s)
        return util::prefixed("清空记忆失败: ", s.take_error());
    if (auto s = remove_file_if_exists(dir / "soul.md"); !s)
        return util::prefixed("清空记忆失败: ", s.take_error());
    if (auto n = stats::clear_memory_entries_db(); !n)
        return util::prefixed("清空记忆失败: ", n.take_error());
    if (auto s = config::settings::ensure_vexalo_runtime_files(); !s)
        return util::prefixed("重建默认记忆文件失败: ", s.take_error());
    return {};
}

util::Status clear_model_configs_cmd() {
    fs::path dir = home::get_settings_dir();
    for (const char* name : {"providers.toml", "active.toml", "tts_providers.toml", "asr_providers.toml"}) {
        if (auto s = remove_file_if_exists(dir / name); !s)
            return util::prefixed("清空模型/语音配置失败: ", s.take_error());
    }
    return {};
}

util::Status clear_history_sessions_cmd() {
    // The sessions' working folders go with them (the workspace's own files, outside any session's
    // folder, stay), and every trace, each of which belongs to a session.
    // An archived one is named by its id, or by its id and "-archived-" with a time.
    std::error_code ec;
    const fs::path sessions = home::get_vexalo_dir() / "sessions";
    for (const fs::path& folder : {sessions, sessions / "archive"})
        for (const auto& e : fs::directory_iterator(folder, ec)) {
            std::string name = e.path().filename().string();
            std::string id = name.substr(0, name.find("-archived-"));
            if (!session::is_valid_session_id(id)) continue;
            const fs::path folder_of_id = home::get_vexalo_dir() / "workspace" / id;
            std::error_code gone;
            if (fs::is_symlink(fs::symlink_status(folder_of_id, gone))) fs::remove(folder_of_id, gone);
            else fs::remove_all(folder_of_id, gone);
        }
    if (auto s = remove_dir_if_exists(home::get_vexalo_dir() / "traces"); !s)
        return util::prefixed("清空历史会话失败: ", s.take_error());
    if (auto s = remove_dir_if_exists(home::get_vexalo_dir() / "sessions"); !s)
        return util::prefixed("清空历史会话失败: ", s.take_error());
    clear_session_caches();
    return {};
}

util::Result<std::vector<stats::AppEvent>> list_app_events_cmd(const std::optional<std::string>& level,
                                                             const std::optional<std::string>& category,
                                                             std::optional<std::uint32_t> limit) {
    return stats::list_app_events(level, category, limit.value_or(100));
}

}  // namespace

util::Status remove_dir_if_exists(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return util::err("删除目录失败 " + path.string() + ": " + ec.message());
    return {};
}

util::Status remove_file_if_exists(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return util::err("删除文件失败 " + path.string() + ": " + ec.message());
    return {};
}

}  // namespace commands::data_cmd

namespace commands {

void register_data_commands(app::CommandTable& table) {
    using namespace app;
    using namespace data_cmd;
    table.add_sync("get_vexalo_info", args(), get_vexalo_info);
    table.add_sync("cleanup_logs_cmd", args(), cleanup_logs_cmd);
    table.add_sync("reset_all_config_cmd", args(arg::app_handle()), reset_all_config_cmd);
    table.add_sync("clear_memory_data_cmd", args(), clear_memory_data_cmd);
    table.add_sync("clear_model_configs_cmd", args(), clear_model_configs_cmd);
    table.add_sync("clear_history_sessions_cmd", args(), clear_history_sessions_cmd);
    table.add_sync("list_app_events_cmd",
                   args(arg::opt_text("level"), arg::opt_text("category"), arg::opt_u32("limit")),
                   list_app_events_cmd);
}

}  // namespace commands
