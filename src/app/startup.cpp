#include "app/startup.hpp"

#include "logging/logging.hpp"

namespace app {

void prepare_backend() {
    // Logging starts after the files and stores, so what those steps report goes to stderr only.
    logging::init_logging();
    logging::info("vexalo_work_lib", "维萨洛工作台启动");
    logging::cleanup_old_logs();
}

}  // namespace app
