// Running model-chosen commands under bubblewrap: finding out once what works here, and the
// confined start of one command.
#include "tools/confinement.hpp"
#include "home/home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "config/crypto.hpp"
#include "config/settings.hpp"
#include "file_manager/file_manager.hpp"
#include "logging/logging.hpp"
#include "platform/programs.hpp"
#include "tools/confinement_args.hpp"
#include "tools/confinement_network.hpp"
#include "tools/confinement_places.hpp"
#include "tools/runner.hpp"
#include "util/text.hpp"

namespace tools::confinement {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "vexalo_work_lib::tools::confinement";
constexpr const char* kEmptyFileName = ".command-cover-empty";
constexpr const char* kResolverFileName = ".command-resolv.conf";

std::optional<fs::path> trivial_program() {
    return platform::system_program("true");
}

bool probe() {
    std::optional<fs::path> bwrap = platform::system_program(kProgram);
    std::optional<fs::path> truth = trivial_program();
    if (!bwrap || !truth) {
        logging::warn(kLogTarget, "bubblewrap 无法启动，命令不能隔离: 系统目录中没有只有管理员能修改的 bwrap");
        return false;
    }
    platform::ProgramStart start{bwrap->string(), base_arguments(), std::nullopt};
    start.args.push_back("--");
    start.args.push_back(truth->string());
    auto run = tools::run_command_with_timeout_and_cancel(start, std::chrono::seconds(10), nullptr,
                                                            tools::CaptureLimits{4096, 4096});
    if (!run) {
        logging::warn(kLogTarget, "bubblewrap 无法启动，命令不能隔离: " + run.error());
        return false;
    }
    if (run->exit_code != 0) {
        logging::warn(kLogTarget, "bubblewrap 试运行失败（退出码 " + std::to_string(run->exit_code) +
                                      "），命令不能隔离: " + util::trim_copy(run->stderr_text));
        return false;
    }
    logging::info(kLogTarget, "命令在 bubblewrap 隔离中运行");
    return true;
}

// The options of slirp4netns that work here: hardened (its own mount namespace and a system-call
// filter) where it can be, else plain; nothing when it cannot serve a sandbox at all.
std::optional<std::vector<std::string>> probe_network() {
    std::optional<fs::path> bwrap = platform::system_program(kProgram);
    std::optional<fs::path> truth = trivial_program();
    if (!bwrap || !truth) return std::nullopt;
    std::string last_error = "找不到 " + std::string(kNetworkProgram);
    if (platform::system_program(kNetworkProgram)) {
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{"--enable-sandbox", "--enable-seccomp"}, std::vector<std::string>{}}) {
            platform::ProgramStart start{bwrap->string(), base_arguments(), std::nullopt};
            start.args.insert(start.args.end(), kNetworkArguments.begin(), kNetworkArguments.end());
            start.args.push_back("--");
            start.args.push_back(truth->string());
            tools::StartStep step = network_step(options);
            auto run = tools::run_command_with_timeout_and_cancel(start, std::chrono::seconds(15), nullptr,
                                                                    tools::CaptureLimits{4096, 4096}, &step);
            if (run && run->exit_code == 0) {
                logging::info(kLogTarget, "命令有自己的网络（slirp4netns）");
                return options;
            }
            last_error = run ? util::trim_copy(run->stderr_text) : run.error();
        }
    }
    logging::warn(kLogTarget, "用户态网络不可用，命令将逐条审批: " + last_error);
    return std::nullopt;
}

const std::optional<std::vector<std::string>>& network_options() {
    static std::once_flag once;
    static std::optional<std::vector<std::string>> result;
    std::call_once(once, [] { result = probe_network(); });
    return result;
}

util::Status ensure_empty_file(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode) && st.st_size == 0) return {};
        ::unlink(path.c_str());
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0444);
    if (fd < 0 && errno != EEXIST) return util::err("创建命令隔离所需文件失败: " + path.string());
    if (fd >= 0) ::close(fd);
    return {};
}

}  // namespace

bool available() {
    if (const char* v = std::getenv(kForceUnavailableVariable); v != nullptr && *v != '\0') return false;
    static std::once_flag once;
    static bool result = false;
    std::call_once(once, [] { result = probe(); });
    return result;
}

bool network_available() {
    if (const char* v = std::getenv(kForceNoNetworkVariable); v != nullptr && *v != '\0') return false;
    return available() && network_options().has_value();
}

util::Result<Confined> confine(const platform::ProgramStart& start, const View& view) {
    // The sandbox is the system's own bubblewrap, never one found on PATH: a command could have
    // put another there.
    std::optional<fs::path> bwrap = platform::system_program(kProgram);
    if (!bwrap) return util::err("找不到命令隔离程序 " + std::string(kProgram));
    const fs::path settings = home::get_settings_dir();
    // The covers need the settings folder to exist: a missing one could be made by the command and
    // filled with settings, or a master key of its choosing, that the program would then use.
    std::error_code ec;
    fs::create_directories(settings, ec);
    if (ec) return util::err("创建设置目录失败: " + settings.string());
    // Likewise a key file named by VEXALO_MASTER_KEY_FILE that does not exist yet.
    if (const char* key_file = std::getenv("VEXALO_MASTER_KEY_FILE");
        key_file != nullptr && *key_file != '\0') {
        const char* key = std::getenv("VEXALO_MASTER_KEY");
        if ((key == nullptr || *key == '\0') && kind_of(key_file) == Entry::Missing)
            (void)config::crypto::load_or_create_master_key();
    }
    fs::path empty = settings / kEmptyFileName;
    VX_TRY(ensure_empty_file(empty));
    // A protected file that is missing is covered by making its folder read-only; without that
    // folder there is nothing to cover it with.
    for (const auto& place : builtin_places()) {
        if (kind_of(place.parent_path()) != Entry::Folder)
            return util::err("命令隔离无法覆盖受保护的文件: " + file_manager::path_to_string(place));
    }

    Confined out{{bwrap->string(), base_arguments(view.writable.has_value()), start.working_dir}, std::nullopt};
    // A network namespace of its own: no abstract socket of ours (the display's, a bus's) is
    // there, and the host's loopback is not reachable; slirp4netns carries everything else out.
    // Without it the command shares our network and was approved knowing that.
    if (network_available()) {
        out.start.args.insert(out.start.args.end(), kNetworkArguments.begin(), kNetworkArguments.end());
        out.step = network_step(*network_options());
        // A name server on the host's loopback is out of reach: slirp4netns's forwarder asks it.
        std::string host_resolver;
        if (std::ifstream in("/etc/resolv.conf", std::ios::binary); in) {
            std::ostringstream text;
            text << in.rdbuf();
            host_resolver = text.str();
        }
        fs::path resolver = settings / kResolverFileName;
        if (!host_resolver.empty() && fs::exists("/etc/resolv.conf", ec) &&
            keep_resolver_copy(resolver, resolver_for_sandbox(host_resolver)).ok())
            out.start.args.insert(out.start.args.end(), {"--ro-bind", resolver.string(), "/etc/resolv.conf"});
    }
    // A missing folder of the user's has nothing to cover (the command was approved knowing it);
    // only the program's own missing files get their folder made read-only.
    std::vector<fs::path> roots;
    const std::vector<fs::path> builtin = file_manager::builtin_protected_roots();
    for (const auto& root : protected_roots())
        if (kind_of(root) != Entry::Missing || file_manager::path_in_roots(root, builtin))
            roots.push_back(root);
    for (const auto& socket : desktop_sockets()) roots.push_back(socket);
    // A missing later-run place the command could make is made now, empty, and covered like the
    // others; one it could not make needs nothing.
    const Zones zones = zones_of(view);
    std::vector<fs::path> later;
    for (const LaterPlace& place : later_run_places()) {
        if (kind_of(place.path) == Entry::Missing && place.make != LaterPlace::OnlyExisting &&
            zones.writable(nearest_existing(place.path)))
            make_empty_place(place);
        if (auto real = existing_place(place.path)) file_manager::push_unique_path(later, *real);
    }
    std::vector<std::string> covers = cover_arguments(roots, empty, start.working_dir, own_folders(), view, later);
    out.start.args.insert(out.start.args.end(), covers.begin(), covers.end());
    out.start.args.push_back(start.program);
    out.start.args.insert(out.start.args.end(), start.args.begin(), start.args.end());
    return out;
}

}  // namespace tools::confinement
