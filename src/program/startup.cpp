#include "program/startup.hpp"

#include <malloc.h>

#include <cstdio>
#include <string>
#include <thread>

#include "character/character.hpp"
#include "config/settings.hpp"
#include "logging/logging.hpp"
#include "stats/stat.hpp"

namespace program {

namespace {

// The start-up cleaning of old rows and traces. It is joined before the process ends, on every path
// that ran `prepare_backend`: a detached thread could still be inside the statistics connection or
// the logger while `exit` destroys them.
std::thread& cleaning_thread() {
    static std::thread thread;
    return thread;
}

}  // namespace

void log_startup_step(int step, std::string_view name) {
    logging::debug("vexalo_work_lib", "启动步骤", {{"step", step}, {"name", name}});
}

void tune_allocator() {
    // Blocks of 256 KiB and more (a long streamed reply as it grows, its stored line, the answer
    // body) get pages of their own that go back to the system when freed. By default the allocator
    // raises this limit after the first such block is freed, and the next long reply's blocks then
    // stay in the heap after the turn, holding several times the reply's size until the process ends.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

void prepare_backend() {
    tune_allocator();
    // A missing memory or soul file only degrades the character features; start-up goes on.
    const auto runtime_files = config::settings::ensure_vexalo_runtime_files();
    if (!runtime_files) {
        std::string line = "初始化记忆与个性文件失败: " + runtime_files.error() + "\n";
        std::fputs(line.c_str(), stderr);
    }
    // Without the statistics database usage is not recorded; the next use tries to open it again.
    const auto stat_store = stats::ensure_stat_store();
    if (!stat_store) {
        std::string line = "初始化 token 统计数据库失败: " + stat_store.error() + "\n";
        std::fputs(line.c_str(), stderr);
    }
    // Old persona settings and the global soul and memory files move into the character
    // model. Neither step can fail start-up.
    character::migrate_from_persona_if_needed();
    character::migrate_global_soul_memory_to_character();
    // Logging starts after the files and stores, so what those steps report goes to stderr only.
    logging::init_logging();
    log_startup_step(1, "ensure_vexalo_runtime_files");
    log_startup_step(2, "ensure_stat_store");
    log_startup_step(3, "migrate_from_persona_if_needed");
    log_startup_step(4, "migrate_global_soul_memory_to_character");
    log_startup_step(5, "init_logging");
    logging::info("vexalo_work_lib", "维萨洛工作台启动");
    log_startup_step(6, "start_record");
    logging::cleanup_old_logs();
    // Off the start path: the window and the driver go on while old rows and traces go.
    try {
        cleaning_thread() = std::thread([] { stats::cleanup_old_diagnostic_records(logging::kRetentionDays); });
    } catch (const std::exception&) {
        // Without a thread they wait for a later start.
    }
    log_startup_step(7, "cleanup_old_logs");
}

void finish_backend() {
    if (cleaning_thread().joinable()) cleaning_thread().join();
    // The clean close of the statistics file: without it the next opening reads the whole file.
    stats::close_stat_store_at_exit();
}

}  // namespace program
