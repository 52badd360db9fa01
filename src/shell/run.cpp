#include "program/command_table.hpp"
#include "shell/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "app/events.hpp"
#include "home/home.hpp"
#include "program/setup_step.hpp"
#include "program/startup.hpp"
#include "shell/context.hpp"
#include "shell/marks.hpp"
#include "shell/rendering.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"

namespace shell {

namespace {

constexpr int kFailureStatus = 101;
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
    AssetTable assets;
    bool forced_failure = false;  // test hook: the build fails as if it had panicked
    std::optional<AppContext> context;
    std::string failure;
};

void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        if (job->forced_failure) throw std::runtime_error("测试要求构建失败");
        job->context = context::inner(job->assets);
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "未知异常";
    }
    return nullptr;
}

void fail_line(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

bool has_flag(int argc, char** argv, const char* flag) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], flag) == 0) return true;
    }
    return false;
}

// Replaces the process by a fresh start of the same executable with the same arguments.
int restart(char** argv) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        fail_line(std::string("重新启动失败: 找不到正在运行的程序: ") + std::strerror(errno));
        return kFailureStatus;
    }
    self[n] = '\0';
    std::fflush(nullptr);
    execv(self, argv);
    fail_line(std::string("重新启动失败: ") + std::strerror(errno));
    return kFailureStatus;
}

}  // namespace

int run(int argc, char** argv, RunHooks hooks) {
    mark("run");
    // Before any thread and before the web process is started: it inherits the environment.
    const std::string rendering = choose_cpu_rendering();
    mark("rendering-chosen", rendering.empty() ? "default" : rendering.c_str());
    // One window per home: a second start brings the first window to the front and ends here,
    // before it touches a store or starts a loop.
    if (single_instance::claim(home::get_vexalo_root()) == single_instance::Claim::Raised) {
        fail_line("维萨洛工作台已在运行，已切换到已打开的窗口");
        return 0;
    }
    // Files and stores, then logging.
    program::prepare_backend();
    mark("backend-ready");

    // The shell's builder: the dialog facility, the IPC command handler and the setup step.
    Builder builder;
    builder.plugin_dialog()
        .invoke_handler(hooks.invoke ? std::move(hooks.invoke)
                                     : [](app::Call call) { program::submit(std::move(call)); })
        .setup(program::setup_step)
        .automation(has_flag(argc, argv, "--automation"))
        .on_first_message(std::move(hooks.on_first_message))
        .page_script(std::move(hooks.page_script));
    program::log_startup_step(8, "configure_builder");

    // The application context, built on its own thread with an 8 MiB stack.
    ContextJob job;
    job.assets = embedded_assets();
    const char* hook = std::getenv("VEXALO_TEST_FAIL_CONTEXT");
    job.forced_failure = hook != nullptr && std::strcmp(hook, "1") == 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        program::finish_backend();
        fail_line(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
        return kFailureStatus;
    }
    pthread_join(thread, nullptr);
    if (!job.context) {
        program::finish_backend();
        fail_line("生成的应用上下文在创建时崩溃: " + job.failure);
        return kFailureStatus;
    }
    program::log_startup_step(9, "build_context");
    mark("context-built");

    // The application and its event loop, for the rest of the process's life.
    program::log_startup_step(10, "run_event_loop");
    util::Status ran = builder.run(std::move(*job.context));
    program::finish_backend();
    if (!ran.ok()) {
        fail_line("运行应用时发生错误: " + ran.error());
        return kFailureStatus;
    }
    if (app::restart_requested()) return restart(argv);
    return 0;
}

}  // namespace shell
