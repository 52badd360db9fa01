// The confined command's network: slirp4netns started on the sandbox's namespace and waited for,
// and the name-server list the command reads.
#include "tools/confinement_network.hpp"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "app/json.hpp"
#include "config/settings.hpp"
#include "logging/logging.hpp"
#include "platform/programs.hpp"
#include "tools/confinement.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tools::confinement {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNetworkLogTarget = "vexalo_work_lib::tools::confinement";
// slirp4netns's fixed addresses: the command's side, and the name server it answers at.
constexpr const char* kNetworkResolver = "10.0.2.3";
constexpr auto kNetworkStartLimit = std::chrono::seconds(10);

struct Pipe {
    util::UniqueFd read, write;
    bool open() {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return false;
        read.reset(p[0]);
        write.reset(p[1]);
        return true;
    }
};

using Deadline = std::chrono::steady_clock::time_point;

// Whether `fd` has something to read (or its end) before the deadline.
bool readable_before(int fd, Deadline until) {
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// Whether the process has ended; it is left to be reaped by whoever started it.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid == pid;
}

// The first process of the sandbox, as bubblewrap reports it on its info descriptor once the
// namespaces exist: {"child-pid": N, …}. Nothing when the descriptor closes first.
std::optional<pid_t> read_sandbox_pid(int fd, Deadline until) {
    std::string text;
    char buf[512];
    while (text.size() < 8192 && readable_before(fd, until)) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.find('}') != std::string::npos) break;
    }
    app::Json doc = app::Json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto it = doc.find("child-pid");
    if (it == doc.end() || !it->is_number_integer() || it->get<long long>() <= 0) return std::nullopt;
    return static_cast<pid_t>(it->get<long long>());
}

// Whether bubblewrap has given the sandbox's loopback its address: it does so after it reported
// the sandbox, and slirp4netns, which brings the loopback up too, must not start before (the
// address request of bubblewrap fails when the two overlap). The address is in the namespace's
// routing table from then on.
bool loopback_set_up(pid_t sandbox_pid) {
    std::ifstream in("/proc/" + std::to_string(sandbox_pid) + "/net/fib_trie");
    std::string line;
    while (std::getline(in, line))
        if (line.find("127.0.0.1") != std::string::npos) return true;
    return false;
}

// slirp4netns serving one sandbox's network. It ends when its exit descriptor closes, which the
// destructor does, then waits for it (killing it after a short while).
struct NetworkHelper {
    pid_t pid = -1;
    util::UniqueFd exit_write;
    ~NetworkHelper() {
        exit_write.reset();
        if (pid <= 0) return;
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
};

// The user namespace that owns the sandbox's network namespace, when it is not our own. Without
// root, bubblewrap puts the sandboxed process in a user namespace nested inside the one that owns
// the new network namespace; slirp4netns can join the network namespace only from its owner.
// Nothing (without an error) when we own it ourselves, as root does.
util::Result<util::UniqueFd> owning_user_namespace(pid_t sandbox_pid) {
    const std::string where = "/proc/" + std::to_string(sandbox_pid) + "/ns/net";
    util::UniqueFd net(::open(where.c_str(), O_RDONLY | O_CLOEXEC));
    if (!net) return util::err(where + ": " + std::strerror(errno));
    util::UniqueFd owner(::ioctl(net.get(), NS_GET_USERNS));
    if (!owner) return util::err(std::string("NS_GET_USERNS: ") + std::strerror(errno));
    ::fcntl(owner.get(), F_SETFD, FD_CLOEXEC);
    struct stat ours {
    }, theirs{};
    if (::stat("/proc/self/ns/user", &ours) == 0 && ::fstat(owner.get(), &theirs) == 0 &&
        ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino)
        return util::UniqueFd();
    return owner;
}

// What slirp4netns wrote before it failed: its output goes to a memory file of a fixed size, sealed
// so that it cannot grow, so a helper that keeps talking while it serves never blocks and never fills
// memory. Its last line says why; empty when it said nothing.
constexpr std::size_t kNetworkOutputLimit = 8192;

util::UniqueFd network_output_file() {
    util::UniqueFd fd(::memfd_create("slirp4netns-output", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return fd;
    if (::ftruncate(fd.get(), kNetworkOutputLimit) != 0 ||
        ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
        fd.reset();
    return fd;
}

std::string network_output(int fd) {
    if (fd < 0) return {};
    std::string text(kNetworkOutputLimit, '\0');
    ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    text.resize(std::min(text.size(), text.find('\0')));
    text = util::trim_copy(text);
    std::size_t last = text.rfind('\n');
    return last == std::string::npos ? text : text.substr(last + 1);
}

// Starts slirp4netns on the network namespace of `sandbox_pid` and waits until it has set up the
// command's interface: an address of its own, a route out and a name server, and no way to the
// host's loopback (--disable-host-loopback).
util::Result<std::shared_ptr<NetworkHelper>> start_network_helper(pid_t sandbox_pid,
                                                                  const std::vector<std::string>& options,
                                                                  Deadline until) {
    const std::string failed = "启动命令的隔离网络失败（" + std::string(kNetworkProgram) + "）";
    std::optional<fs::path> program = platform::system_program(kNetworkProgram);
    if (!program) return util::err(failed + ": 找不到程序");
    auto owner = owning_user_namespace(sandbox_pid);
    if (!owner) return util::err(failed + ": " + owner.error());
    Pipe ready, exit;
    if (!ready.open() || !exit.open()) return util::err(failed + ": " + std::strerror(errno));
    util::UniqueFd output = network_output_file();
    // Its descriptors go to 3, 4 and 5 (the user namespace), from copies above them; nothing else of
    // ours reaches it.
    util::UniqueFd ready_copy(::fcntl(ready.write.get(), F_DUPFD_CLOEXEC, 6));
    util::UniqueFd exit_copy(::fcntl(exit.read.get(), F_DUPFD_CLOEXEC, 6));
    util::UniqueFd owner_copy(*owner ? ::fcntl(owner->get(), F_DUPFD_CLOEXEC, 6) : -1);
    if (!ready_copy || !exit_copy || (*owner && !owner_copy))
        return util::err(failed + ": " + std::strerror(errno));
    util::UniqueFd output_copy(output ? ::fcntl(output.get(), F_DUPFD_CLOEXEC, 6) : -1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output_copy) {
        posix_spawn_file_actions_adddup2(&actions, output_copy.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, output_copy.get(), 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, ready_copy.get(), 3);
    posix_spawn_file_actions_adddup2(&actions, exit_copy.get(), 4);
    if (owner_copy) posix_spawn_file_actions_adddup2(&actions, owner_copy.get(), 5);
    posix_spawn_file_actions_addclosefrom_np(&actions, 6);
    std::vector<std::string> argv_text = {kNetworkProgram,           "--configure",  "--mtu=65520",
                                          "--disable-host-loopback", "--ready-fd=3", "--exit-fd=4"};
    if (owner_copy) argv_text.push_back("--userns-path=/proc/self/fd/5");
    argv_text.insert(argv_text.end(), options.begin(), options.end());
    argv_text.push_back(std::to_string(sandbox_pid));
    argv_text.push_back("tap0");
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    auto helper = std::make_shared<NetworkHelper>();
    int rc = ::posix_spawn(&helper->pid, program->c_str(), &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    ready_copy.reset();
    exit_copy.reset();
    owner_copy.reset();
    output_copy.reset();
    ready.write.reset();
    exit.read.reset();
    if (rc != 0) {
        helper->pid = -1;
        return util::err(failed + ": " + std::strerror(rc));
    }
    helper->exit_write = std::move(exit.write);
    char answer = 0;
    ssize_t n = -1;
    const bool timed_out = !readable_before(ready.read.get(), until);
    if (!timed_out) {
        do {
            n = ::read(ready.read.get(), &answer, 1);
        } while (n < 0 && errno == EINTR);
    }
    if (n != 1 || answer != '1') {
        // The helper is ended with `helper`; what it said is kept for the log. A helper that ended
        // says why in its last line; one still starting when the time ran out has said nothing
        // wrong, its last line is only what it printed on the way.
        const std::string printed = network_output(output.get());
        std::string said = timed_out ? "等待就绪超时" : printed;
        if (said.empty()) said = n == 0 ? "未就绪即退出" : n < 0 ? "读取就绪信号失败" : "就绪信号无效";
        logging::warn(kNetworkLogTarget,
                      failed + ": " + said + (timed_out && !printed.empty() ? "（最后输出: " + printed + "）" : ""));
        return util::err(said.empty() ? failed : failed + ": " + said);
    }
    return helper;
}

bool is_loopback_server(std::string_view address) {
    return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

}  // namespace

tools::StartStep network_step(const std::vector<std::string>& options) {
    struct State {
        Pipe info, go;
        bool opened = false;
    };
    auto state = std::make_shared<State>();
    state->opened = state->info.open() && state->go.open();
    tools::StartStep step;
    step.handed = {state->info.write.get(), state->go.read.get()};
    step.started = [state, options](int pid) -> util::Result<std::shared_ptr<void>> {
        if (!state->opened) return util::err("启动命令的隔离网络失败");
        state->info.write.reset();
        state->go.read.reset();
        const Deadline until = std::chrono::steady_clock::now() + kNetworkStartLimit;
        std::optional<pid_t> sandbox_pid = read_sandbox_pid(state->info.read.get(), until);
        // A sandbox that ended before it was set up (a cover that could not be built) says why
        // in its own output; it is not started any further.
        if (!sandbox_pid) {
            if (has_ended(pid)) return std::shared_ptr<void>();
            return util::err("启动命令的隔离网络失败");
        }
        while (!loopback_set_up(*sandbox_pid)) {
            if (has_ended(pid)) return std::shared_ptr<void>();
            if (std::chrono::steady_clock::now() > until) return util::err("启动命令的隔离网络失败");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        auto helper = start_network_helper(*sandbox_pid, options, until);
        if (!helper) {
            if (has_ended(pid)) return std::shared_ptr<void>();
            return util::err(helper.error());
        }
        // The command may start now; the sandbox reads one byte.
        char go = '1';
        while (::write(state->go.write.get(), &go, 1) < 0 && errno == EINTR) {
        }
        state->go.write.reset();
        return std::shared_ptr<void>(*helper);
    };
    return step;
}

util::Status keep_resolver_copy(const fs::path& path, const std::string& text) {
    if (auto current = util::read_file(path); current.ok() && *current == text) return {};
    return config::settings::atomic_write(path, text);
}

std::string resolver_for_sandbox(std::string_view host_text) {
    std::string out;
    bool forwarder = false;
    std::size_t at = 0;
    while (at < host_text.size()) {
        std::size_t end = host_text.find('\n', at);
        std::string_view line =
            host_text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? host_text.size() : end + 1;
        std::string_view t = util::trim(line);
        if (t.starts_with("nameserver") && t.size() > 10 && (t[10] == ' ' || t[10] == '\t')) {
            std::string_view address = util::trim(t.substr(10));
            address = address.substr(0, address.find_first_of(" \t#;"));
            if (is_loopback_server(address)) {
                if (!forwarder) out += "nameserver " + std::string(kNetworkResolver) + "\n";
                forwarder = true;
                continue;
            }
        }
        out.append(line);
        out.push_back('\n');
    }
    return out;
}

}  // namespace tools::confinement
