#include "app/startup.hpp"

#include <cstdio>
#include <string>

#include "config/settings.hpp"

namespace app {

void prepare_backend() {
    // A missing memory or soul file only degrades the character features; start-up goes on.
    if (auto s = config::settings::ensure_vexalo_runtime_files(); !s) {
        std::string line = "初始化记忆与个性文件失败: " + s.error() + "\n";
        std::fputs(line.c_str(), stderr);
    }
}

}  // namespace app
