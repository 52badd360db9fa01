#include "app/startup.hpp"

#include <cstdio>
#include <string>

#include "character/character.hpp"
#include "config/settings.hpp"
#include "logging/logging.hpp"
#include "stat/stat.hpp"

namespace app {

void prepare_backend() {
    // A missing memory or soul file only degrades the character features; start-up goes on.
    if (auto s = config::settings::ensure_vexalo_runtime_files(); !s) {
        std::string line = "初始化记忆与个性文件失败: " + s.error() + "\n";
        std::fputs(line.c_str(), stderr);
    }
    // Without the statistics database usage is not recorded; the next use tries to open it again.
    if (auto s = stats::ensure_stat_store(); !s) {
        std::string line = "初始化 token 统计数据库失败: " + s.error() + "\n";
        std::fputs(line.c_str(), stderr);
    }
    // Old persona settings and the global soul and memory files move into the character
    // model. Neither step can fail start-up.
    character::migrate_from_persona_if_needed();
    character::migrate_global_soul_memory_to_character();
    // Logging starts after the files and stores, so what those steps report goes to stderr only.
    logging::init_logging();
    logging::info("vexalo_work_lib", "维萨洛工作台启动");
    logging::cleanup_old_logs();
    stats::cleanup_old_diagnostic_records(logging::kRetentionDays);
}

}  // namespace app
