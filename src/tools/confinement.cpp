// Running model-chosen commands under bubblewrap.
#include "tools/confinement.hpp"
#include "home/home.hpp"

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
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "config/crypto.hpp"
#include "config/settings.hpp"
#include "config/unified.hpp"
#include "file_manager/file_manager.hpp"
#include "logging/logging.hpp"
#include "platform/programs.hpp"
#include "util/unique_fd.hpp"
#include "sandbox/sandbox.hpp"
#include "tools/runner.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"

namespace tools::confinement {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "vexalo_work_lib::tools::confinement";
constexpr const char* kProgram = "bwrap";
constexpr const char* kNetworkProgram = "slirp4netns";
constexpr const char* kEmptyFileName = ".command-cover-empty";
constexpr const char* kResolverFileName = ".command-resolv.conf";
// The variables that lead to the display, the session bus, the accessibility bus or the session
// manager: a command holding one could find the window and press its buttons.
constexpr const char* kDesktopVariables[] = {"DISPLAY",
                                             "XAUTHORITY",
                                             "WAYLAND_DISPLAY",
                                             "DBUS_SESSION_BUS_ADDRESS",
                                             "DBUS_STARTER_ADDRESS",
                                             "DBUS_STARTER_BUS_TYPE",
                                             "AT_SPI_BUS_ADDRESS",
                                             "SESSION_MANAGER"};
// slirp4netns's fixed addresses: the command's side, and the name server it answers at.
constexpr const char* kNetworkResolver = "10.0.2.3";
constexpr auto kNetworkStartLimit = std::chrono::seconds(10);

bool is_below_or_equal(const fs::path& path, const fs::path& root) {
    return file_manager::path_in_roots(path, {root});
}

// The options every confined command gets, before the covers. The host's file system comes in
// without device access and with a minimal /dev of its own, so no raw disk or input device can be
// opened, whoever runs the program.
// `read_only_root`: the host's file system comes in read-only (a command that runs unseen), with
// its writable folders bound back by the covers.
std::vector<std::string> base_arguments(bool read_only_root = false) {
    std::vector<std::string> args = {read_only_root ? "--ro-bind" : "--bind",
                                     "/",
                                     "/",
                                     "--dev",
                                     "/dev",
                                     "--proc",
                                     "/proc",
                                     "--unshare-pid",
                                     "--die-with-parent"};
    // A command must not reach the display the approval card is shown on, nor the buses that
    // lead to it.
    for (const char* name : kDesktopVariables) {
        args.push_back("--unsetenv");
        args.push_back(name);
    }
    // Without a user namespace (run as root) the command would keep every capability and could
    // simply unmount the covers.
    if (::geteuid() == 0) {
        args.push_back("--cap-drop");
        args.push_back("ALL");
    }
    return args;
}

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
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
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
    struct stat ours{}, theirs{};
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
    std::vector<std::string> argv_text = {kNetworkProgram, "--configure", "--mtu=65520", "--disable-host-loopback",
                                          "--ready-fd=3", "--exit-fd=4"};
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
    if (readable_before(ready.read.get(), until)) {
        do {
            n = ::read(ready.read.get(), &answer, 1);
        } while (n < 0 && errno == EINTR);
    }
    if (n != 1 || answer != '1') {
        // The helper is ended with `helper`; what it said is kept for the log.
        std::string said = network_output(output.get());
        if (said.empty() && n != 1) said = n == 0 ? "未就绪即退出" : "等待就绪超时";
        logging::warn(kLogTarget, failed + ": " + said);
        return util::err(said.empty() ? failed : failed + ": " + said);
    }
    return helper;
}

// The bubblewrap options that give the command a network namespace of its own and make it wait,
// once set up, until the step below has joined that namespace to the outside.
const std::vector<std::string> kNetworkArguments = {"--unshare-net", "--info-fd", "3", "--block-fd", "4"};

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

struct Entry {
    fs::path path;
    enum Kind { Missing, Folder, File } kind = Missing;
};

Entry::Kind kind_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return Entry::Missing;
    return S_ISDIR(st.st_mode) ? Entry::Folder : Entry::File;
}

// Every folder above `place`, outermost first, up to and not including "/".
std::vector<fs::path> folders_above(const fs::path& place) {
    std::vector<fs::path> out;
    fs::path cur = place.root_path();
    fs::path rel = place.relative_path();
    for (auto it = rel.begin(); it != rel.end(); ++it) {
        if (std::next(it) == rel.end()) break;
        cur /= *it;
        out.push_back(cur);
    }
    return out;
}

// The first thing on the way to `place` (the place itself included) that keeps it from being
// pinned: a missing entry, something other than a folder above it, or a symbolic link, which the
// command could replace by another leading elsewhere. Mount points cannot hold a link in place.
struct WayGap {
    enum Kind { None, Missing, Link } kind = None;
    fs::path at;
};

WayGap gap_on_way(const fs::path& place) {
    fs::path cur = place.root_path();
    fs::path rel = place.relative_path();
    for (auto it = rel.begin(); it != rel.end(); ++it) {
        cur /= *it;
        struct stat st {};
        if (::lstat(cur.c_str(), &st) != 0) return {WayGap::Missing, cur};
        if (S_ISLNK(st.st_mode)) return {WayGap::Link, cur};
        if (!S_ISDIR(st.st_mode) && std::next(it) != rel.end()) return {WayGap::Missing, cur};
    }
    return {};
}

// The built-in protected places as the program names them, before any link is resolved.
std::vector<fs::path> builtin_places() {
    std::vector<fs::path> out = {home::get_settings_dir()};
    fs::path config_file = config::unified::global_config_path();
    out.push_back(config_file);
    out.push_back(fs::path(config_file.native() + ".bak"));
    if (const char* key_file = std::getenv("VEXALO_MASTER_KEY_FILE");
        key_file != nullptr && *key_file != '\0')
        out.emplace_back(key_file);
    for (auto& p : out) p = p.lexically_normal();
    return out;
}

// Files that would let a command talk to the display; hidden when they exist, like protected files.
std::vector<fs::path> display_files() {
    std::vector<fs::path> out;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        out.push_back(fs::path(home) / ".Xauthority");
    if (const char* xauth = std::getenv("XAUTHORITY"); xauth != nullptr && *xauth != '\0')
        out.emplace_back(xauth);
    std::vector<fs::path> files;
    for (const auto& p : out) {
        std::error_code ec;
        if (!p.is_absolute() || !fs::is_regular_file(p, ec)) continue;
        fs::path real = fs::canonical(p, ec);
        if (!ec) file_manager::push_unique_path(files, real);
    }
    return files;
}

// Where a bus address of the form "unix:path=/x,guid=…" (several separated by ";") listens on the
// file system. Abstract addresses need no cover: the command's network namespace has none of ours.
std::vector<fs::path> bus_address_paths(std::string_view addresses) {
    std::vector<fs::path> out;
    while (!addresses.empty()) {
        std::size_t end = addresses.find(';');
        std::string_view address = addresses.substr(0, end);
        addresses = end == std::string_view::npos ? std::string_view() : addresses.substr(end + 1);
        if (!address.starts_with("unix:")) continue;
        address.remove_prefix(5);
        while (!address.empty()) {
            std::size_t comma = address.find(',');
            std::string_view pair = address.substr(0, comma);
            address = comma == std::string_view::npos ? std::string_view() : address.substr(comma + 1);
            if (!pair.starts_with("path=")) continue;
            // Values are %-escaped.
            std::string value;
            for (std::size_t i = 5; i < pair.size(); ++i) {
                if (pair[i] == '%' && i + 2 < pair.size()) {
                    unsigned v = 0;
                    if (std::sscanf(std::string(pair.substr(i + 1, 2)).c_str(), "%2x", &v) == 1) {
                        value.push_back(static_cast<char>(v));
                        i += 2;
                        continue;
                    }
                }
                value.push_back(pair[i]);
            }
            if (!value.empty() && value.front() == '/') out.emplace_back(value);
        }
    }
    return out;
}

// The places on the file system where the session bus, the accessibility bus, the display, the
// Wayland compositor and the session manager listen, as they are now (links resolved). Each is
// covered like a protected place, so a command finds nothing to connect to there.
std::vector<fs::path> desktop_sockets() {
    std::vector<fs::path> candidates;
    auto entries_starting = [&](const fs::path& dir, std::string_view prefix) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().native().starts_with(prefix)) candidates.push_back(it->path());
    };
    std::vector<fs::path> runtime_dirs = {fs::path("/run/user") / std::to_string(::getuid())};
    if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d != nullptr && *d == '/') runtime_dirs.emplace_back(d);
    for (const auto& dir : runtime_dirs) {
        candidates.push_back(dir / "bus");
        candidates.push_back(dir / "at-spi");
        entries_starting(dir, "wayland-");
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
        candidates.push_back(fs::path(home) / ".cache" / "at-spi");
    entries_starting("/tmp", "dbus-");
    candidates.emplace_back("/tmp/.X11-unix");
    candidates.emplace_back("/tmp/.ICE-unix");
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_STARTER_ADDRESS", "AT_SPI_BUS_ADDRESS"})
        if (const char* v = std::getenv(name); v != nullptr)
            for (auto& p : bus_address_paths(v)) candidates.push_back(std::move(p));
    std::vector<fs::path> out;
    for (const auto& c : candidates) {
        std::error_code ec;
        fs::path real = fs::canonical(c, ec);
        if (!ec && real != real.root_path()) file_manager::push_unique_path(out, real);
    }
    return out;
}

// The program's own folders: the executable's, the code runner's and the bundled runtime's
// (<prefix>/share/vexalo beside <prefix>/bin). A command must not replace the program, the runner
// `execute_code` starts or the files the page loads.
std::vector<fs::path> own_folders() {
    std::vector<fs::path> candidates;
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && self.is_absolute()) {
        candidates.push_back(self.parent_path());
        candidates.push_back(self.parent_path().parent_path() / "share" / "vexalo");
    }
    if (auto runner = sandbox::runner_program()) candidates.push_back(runner->parent_path());
    std::vector<fs::path> out;
    for (const auto& c : candidates) {
        std::error_code cec;
        fs::path real = fs::canonical(c, cec);
        if (!cec && real != real.root_path() && fs::is_directory(real, cec))
            file_manager::push_unique_path(out, real);
    }
    return out;
}

// The home folder as it is now (links resolved); nothing without one.
std::optional<fs::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') return std::nullopt;
    std::error_code ec;
    fs::path real = fs::canonical(home, ec);
    if (ec || real == real.root_path()) return std::nullopt;
    return real;
}

// Where a place may be written in a view: the mode of the innermost zone holding it, read-only
// outside every zone. The zones of a read-only view are its writable folders and, read-only, the
// home folder.
struct Zones {
    bool everything_writable = true;
    struct Zone {
        fs::path path;
        bool writable;
    };
    std::vector<Zone> zones;

    bool writable(const fs::path& p) const {
        if (everything_writable) return true;
        const Zone* best = nullptr;
        for (const auto& z : zones)
            if (is_below_or_equal(p, z.path) && (best == nullptr || z.path.native().size() > best->path.native().size()))
                best = &z;
        return best != nullptr && best->writable;
    }
};

Zones zones_of(const View& view) {
    Zones out;
    if (!view.writable) return out;
    out.everything_writable = false;
    std::optional<fs::path> home = view.home_read_only ? home_folder() : std::nullopt;
    if (home) out.zones.push_back({*home, false});
    for (const auto& w : *view.writable) {
        if (w.empty() || !w.is_absolute()) continue;
        if (w == w.root_path()) return Zones{};
        // The home folder's own mark decides for it.
        if (home && file_manager::paths_equal(w, *home)) continue;
        out.zones.push_back({w, true});
    }
    return out;
}

// The existing place as it is now (links resolved), when it is one the covers can pin.
std::optional<fs::path> existing_place(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    if (ec || real == real.root_path()) return std::nullopt;
    return real;
}

// The nearest folder that exists on the way to `p`.
fs::path nearest_existing(const fs::path& p) {
    fs::path cur = p;
    while (cur != cur.root_path() && kind_of(cur) == Entry::Missing) cur = cur.parent_path();
    return cur;
}

// Makes the missing place as an empty folder or empty file, folders on its way included. A place
// that appeared meanwhile is left as it is (and covered as it is).
void make_empty_place(const LaterPlace& place) {
    std::error_code ec;
    if (place.make == LaterPlace::Folder) {
        if (fs::create_directories(place.path, ec)) fs::permissions(place.path, fs::perms::owner_all, ec);
        return;
    }
    fs::create_directories(place.path.parent_path(), ec);
    int fd = ::open(place.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

bool is_loopback_server(std::string_view address) {
    return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

// The sandbox's copy of the resolver list, replaced (as every store is) only when the host's list
// changed, so a command does not pay a flush for a copy that is already right.
util::Status keep_resolver_copy(const fs::path& path, const std::string& text) {
    if (auto current = util::read_file(path); current.ok() && *current == text) return {};
    return config::settings::atomic_write(path, text);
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

std::vector<LaterPlace> later_run_places() {
    std::vector<LaterPlace> out;
    std::optional<fs::path> home;
    if (const char* h = std::getenv("HOME"); h != nullptr && *h == '/') home = fs::path(h).lexically_normal();
    if (!home) return out;
    auto base = [&](const char* variable, const fs::path& fallback) {
        std::vector<fs::path> dirs = {fallback};
        if (const char* v = std::getenv(variable); v != nullptr && *v == '/')
            file_manager::push_unique_path(dirs, fs::path(v).lexically_normal());
        return dirs;
    };
    const std::vector<fs::path> config = base("XDG_CONFIG_HOME", *home / ".config");
    const std::vector<fs::path> data = base("XDG_DATA_HOME", *home / ".local" / "share");
    const std::vector<fs::path> cache = base("XDG_CACHE_HOME", *home / ".cache");
    auto add = [&](const fs::path& p, LaterPlace::Make make) { out.push_back({p, make}); };
    // Existing entries of `dir` whose names start with `prefix` (other versions of a folder).
    auto add_versions = [&](const fs::path& dir, std::string_view prefix) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().native().starts_with(prefix)) add(it->path(), LaterPlace::OnlyExisting);
    };

    // Shell start-up files: run by every login or interactive shell, the user's terminals and the
    // desktop session's start included. A present ~/.bash_profile or ~/.bash_login hides ~/.profile
    // from bash, so no empty one may stand in for a missing one.
    for (const char* name : {".bashrc", ".profile", ".bash_logout"}) add(*home / name, LaterPlace::EmptyFile);
    for (const char* name : {".bash_profile", ".bash_login"}) add(*home / name, LaterPlace::OnlyExisting);
    // zsh reads all of its files; empty ones stand in only where zsh is there to read them.
    const LaterPlace::Make zsh = platform::system_program("zsh") ? LaterPlace::EmptyFile : LaterPlace::OnlyExisting;
    for (const char* name : {".zshenv", ".zprofile", ".zshrc", ".zlogin", ".zlogout"}) add(*home / name, zsh);
    // The graphical session's start: Debian's Xsession sources ~/.xsessionrc, display managers
    // ~/.xprofile, pam_env reads ~/.pam_environment (LD_PRELOAD for the whole session) where
    // user_readenv is on; a present ~/.xsession or ~/.xinitrc replaces the session itself.
    for (const char* name : {".xsessionrc", ".xprofile", ".pam_environment"}) add(*home / name, LaterPlace::EmptyFile);
    for (const char* name : {".xsession", ".xinitrc"}) add(*home / name, LaterPlace::OnlyExisting);
    // Programs on the PATH that ~/.profile builds, first in line: where the desktop, xdg-open and
    // a shell find their helpers by name.
    add(*home / ".local" / "bin", LaterPlace::Folder);
    // authorized_keys lets a key log in; config runs ProxyCommand and LocalCommand at a connection.
    add(*home / ".ssh", LaterPlace::Folder);
    // ImageMagick's configuration: delegates.xml names the programs it runs for a format.
    add(*home / ".magick", LaterPlace::Folder);
    // Legacy PulseAudio folder: used in place of ~/.config/pulse when it exists (see below).
    add(*home / ".pulse", LaterPlace::OnlyExisting);
    // The editors the window opens a folder in: extensions are code run at the editor's start, and
    // its settings name programs it runs (git.path, terminal profiles).
    for (const char* name : {".vscode", ".cursor"}) add(*home / name, LaterPlace::OnlyExisting);

    for (const fs::path& c : config) {
        // The desktop session starts the entries of autostart at login; the user's service
        // manager starts its units and takes its environment (LD_PRELOAD, GTK_MODULES, PATH for
        // everything it starts) from environment.d.
        for (const char* name : {"autostart", "systemd", "environment.d"}) add(c / name, LaterPlace::Folder);
        // settings.ini's gtk-modules loads shared objects into every GTK program, the window included.
        for (const char* name : {"gtk-3.0", "gtk-4.0"}) add(c / name, LaterPlace::Folder);
        add_versions(c, "gtk-");
        add(c / "ImageMagick", LaterPlace::Folder);
        // xdg-open and GIO pick the program for a link or a folder from these lists; an empty list
        // leaves the system's choice.
        add(c / "mimeapps.list", LaterPlace::EmptyFile);
        if (const char* desktops = std::getenv("XDG_CURRENT_DESKTOP"); desktops != nullptr) {
            std::string_view rest(desktops);
            while (!rest.empty()) {
                std::string_view one = rest.substr(0, rest.find(':'));
                rest = one.size() < rest.size() ? rest.substr(one.size() + 1) : std::string_view();
                std::string name = util::ascii_lower(std::string(one));
                bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
                    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
                });
                if (plain) add(c / (name + "-mimeapps.list"), LaterPlace::EmptyFile);
            }
        }
        // GSettings: the settings daemon hands the GTK modules and the default terminal named
        // there to every program of the session.
        add(c / "dconf", LaterPlace::Folder);
        // Sound: a client with no server starts client.conf's daemon-binary (the page's audio is
        // such a client); PipeWire loads the modules its configuration names and WirePlumber runs
        // Lua scripts from its folder at their next start.
        for (const char* name : {"pulse", "pipewire", "wireplumber"}) add(c / name, LaterPlace::Folder);
        for (const char* name : {"Code", "Cursor"}) add(c / name, LaterPlace::OnlyExisting);
    }
    for (const fs::path& d : data) {
        // Plugins the window's media (GStreamer) loads.
        add(d / "gstreamer-1.0", LaterPlace::Folder);
        add_versions(d, "gstreamer-");
        // Desktop entries name the program a link, a folder or a menu runs, and its mimeapps.list.
        add(d / "applications", LaterPlace::Folder);
        // Session services: the bus starts the program a service file names when a name is asked
        // for (portals, GVFS and accessibility, which GTK asks for).
        add(d / "dbus-1", LaterPlace::Folder);
    }
    // GStreamer's plugin registry names the shared objects it loads.
    for (const fs::path& c : cache) add(c / "gstreamer-1.0", LaterPlace::Folder);
    return out;
}

View unseen_view(const std::optional<fs::path>& session_folder) {
    View view;
    view.writable.emplace();
    const std::optional<fs::path> home = home_folder();
    auto add = [&](const fs::path& p, bool granted) {
        if (p.empty() || !p.is_absolute()) return;
        std::error_code ec;
        fs::path real = fs::canonical(p, ec);
        if (ec || !fs::is_directory(real, ec)) return;
        // A temporary folder holding the home folder does not make it writable.
        if (granted && home && is_below_or_equal(*home, real)) view.home_read_only = false;
        if (!granted && home && file_manager::paths_equal(real, *home)) return;
        file_manager::push_unique_path(*view.writable, real);
    };
    if (auto lists = file_manager::load_access_lists()) {
        if (lists->allow_all_directories) return View{};
        for (const auto& r : lists->default_allowed_roots) add(r, true);
        for (const auto& r : lists->runtime_allowed_roots) add(r, true);
    }
    if (session_folder) add(*session_folder, true);
    for (const char* t : {"/tmp", "/var/tmp"}) add(t, false);
    if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t == '/') add(t, false);
    for (const auto& w : *view.writable)
        if (w == w.root_path()) return View{};
    return view;
}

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

std::string resolver_for_sandbox(std::string_view host_text) {
    std::string out;
    bool forwarder = false;
    std::size_t at = 0;
    while (at < host_text.size()) {
        std::size_t end = host_text.find('\n', at);
        std::string_view line = host_text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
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

std::vector<fs::path> protected_roots() {
    std::vector<fs::path> roots = file_manager::builtin_protected_roots();
    if (auto lists = file_manager::load_access_lists())
        for (const auto& p : lists->protected_roots) file_manager::push_unique_path(roots, p);
    return roots;
}

std::optional<std::string> uncovered_reason() {
    std::vector<fs::path> user_roots;
    if (auto lists = file_manager::load_access_lists()) user_roots = lists->protected_roots;
    for (const auto& root : user_roots) {
        if (!root.is_absolute()) continue;
        WayGap gap = gap_on_way(root.lexically_normal());
        if (gap.kind == WayGap::Missing)
            return std::string(kMissingRootReason) + file_manager::path_to_string(root);
        if (gap.kind == WayGap::Link)
            return std::string(kLinkedRootReason) + file_manager::path_to_string(gap.at);
    }
    // The program makes its own folders before a command starts and covers its missing files, so
    // only a link on their way is a gap.
    for (const auto& place : builtin_places()) {
        if (!place.is_absolute()) continue;
        WayGap gap = gap_on_way(place);
        if (gap.kind == WayGap::Link)
            return std::string(kLinkedRootReason) + file_manager::path_to_string(gap.at);
    }
    // A second hard link to one of the program's own files is a name the covers do not know: it
    // reads and writes the same file. Its settings files are few, so they are all looked at.
    std::vector<fs::path> own_files = builtin_places();
    std::error_code ec;
    for (fs::directory_iterator it(home::get_settings_dir(), ec), end; !ec && it != end;
         it.increment(ec))
        own_files.push_back(it->path());
    for (const auto& f : own_files) {
        struct stat st {};
        if (::lstat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1)
            return std::string(kLinkedFileReason) + file_manager::path_to_string(f);
    }
    // Without a network namespace of its own the command shares ours, abstract sockets included.
    if (!network_available()) return std::string(kNoNetworkReason);
    return std::nullopt;
}

std::vector<std::string> cover_arguments(const std::vector<fs::path>& roots, const fs::path& empty_file,
                                         const std::optional<fs::path>& working_dir,
                                         const std::vector<fs::path>& read_only_folders, const View& view,
                                         const std::vector<fs::path>& later_places) {
    const Zones zones = zones_of(view);
    // A root inside another root is hidden with it.
    std::vector<fs::path> outer;
    for (const auto& r : roots) {
        if (r.empty() || !r.is_absolute() || r == r.root_path()) continue;
        bool inside = false;
        for (const auto& o : roots)
            if (!file_manager::paths_equal(o, r) && is_below_or_equal(r, o)) inside = true;
        if (!inside) file_manager::push_unique_path(outer, r);
    }
    std::vector<Entry> entries;
    for (const auto& r : outer) entries.push_back({r, kind_of(r)});

    std::vector<std::string> args;
    std::vector<fs::path> read_only;  // tmpfs mounts to turn read-only at the end

    // The program's own folders come in read-only, and so does anything bound back inside them.
    std::vector<fs::path> own;
    for (const auto& f : read_only_folders) {
        if (f.empty() || !f.is_absolute() || f == f.root_path() || kind_of(f) != Entry::Folder) continue;
        bool inside = false;
        for (const auto& o : read_only_folders)
            if (!file_manager::paths_equal(o, f) && is_below_or_equal(f, o)) inside = true;
        if (!inside) file_manager::push_unique_path(own, f);
    }
    auto below_own = [&](const fs::path& p) {
        for (const auto& o : own)
            if (is_below_or_equal(p, o)) return true;
        return false;
    };
    auto bind_option = [&](const fs::path& p) -> const char* {
        return below_own(p) || !zones.writable(p) ? "--ro-bind" : "--bind";
    };
    // The later-run places that exist, each once and never one of the program's own.
    std::vector<fs::path> later;
    for (const auto& p : later_places)
        if (p.is_absolute() && p != p.root_path() && kind_of(p) != Entry::Missing && !below_own(p))
            file_manager::push_unique_path(later, p);
    // Every folder above a protected place or one of the program's folders, and the protected place
    // itself, becomes a mount point of its own: a mount point cannot be renamed, moved or removed,
    // so the covers stay where the places are named. A self-bind also needs its source to exist
    // when bubblewrap sets up, so a place that goes missing between now and then stops the command
    // instead of leaving it uncovered.
    std::vector<fs::path> pins;
    for (const Entry& e : entries) {
        bool whole_way = true;
        for (const auto& folder : folders_above(e.path)) {
            if (kind_of(folder) != Entry::Folder) {
                whole_way = false;
                break;
            }
            file_manager::push_unique_path(pins, folder);
        }
        if (whole_way && e.kind != Entry::Missing) file_manager::push_unique_path(pins, e.path);
    }
    for (const auto& o : own)
        for (const auto& folder : folders_above(o)) file_manager::push_unique_path(pins, folder);
    // A later-run place and every folder above it are mount points of their own too, so no rename
    // of a parent carries the cover away and lets a fresh place be made where it was.
    for (const auto& l : later) {
        bool whole_way = true;
        for (const auto& folder : folders_above(l)) whole_way = whole_way && kind_of(folder) == Entry::Folder;
        if (whole_way)
            for (const auto& folder : folders_above(l)) file_manager::push_unique_path(pins, folder);
    }
    // In a read-only view the writable folders and the home folder come in with their own mode.
    for (const auto& z : zones.zones)
        if (kind_of(z.path) == Entry::Folder) file_manager::push_unique_path(pins, z.path);
    std::stable_sort(pins.begin(), pins.end(), [](const fs::path& a, const fs::path& b) {
        return a.native().size() < b.native().size();
    });
    // A bind brings the host's tree, without the mounts made here before it: the pins first, outer
    // ones before inner ones, then the read-only folders. Inside those nothing can be renamed, so
    // they need no pins.
    auto bind_pins_below = [&](const std::optional<fs::path>& folder) {
        for (const auto& p : pins) {
            if (below_own(p)) continue;
            if (folder && (file_manager::paths_equal(p, *folder) || !is_below_or_equal(p, *folder))) continue;
            args.insert(args.end(), {bind_option(p), p.string(), p.string()});
        }
    };
    bind_pins_below(std::nullopt);
    std::sort(own.begin(), own.end(),
              [](const fs::path& a, const fs::path& b) { return a.native().size() < b.native().size(); });
    for (const auto& o : own) args.insert(args.end(), {"--ro-bind", o.string(), o.string()});

    // Folders holding a missing protected file: a tmpfs with everything else bound back in.
    std::vector<fs::path> listed;
    for (const Entry& e : entries) {
        if (e.kind != Entry::Missing) continue;
        fs::path parent = e.path.parent_path();
        if (kind_of(parent) != Entry::Folder || parent == parent.root_path()) continue;
        bool parent_hidden = false;
        for (const Entry& o : entries)
            if (o.kind == Entry::Folder && is_below_or_equal(parent, o.path)) parent_hidden = true;
        if (parent_hidden) continue;
        bool already = false;
        for (const auto& l : listed) already = already || file_manager::paths_equal(l, parent);
        if (already) continue;
        listed.push_back(parent);
    }
    // Outer folders first, so a listing inside another one is laid over it.
    std::sort(listed.begin(), listed.end(),
              [](const fs::path& a, const fs::path& b) { return a.native().size() < b.native().size(); });
    for (const auto& parent : listed) {
        args.insert(args.end(), {"--tmpfs", parent.string()});
        std::error_code ec;
        for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
            fs::path child = it->path();
            bool covered = false;
            for (const Entry& e : entries) covered = covered || file_manager::paths_equal(e.path, child);
            if (covered) continue;
            struct stat st {};
            if (::lstat(child.c_str(), &st) != 0) continue;
            if (S_ISLNK(st.st_mode)) {
                std::error_code lec;
                fs::path target = fs::read_symlink(child, lec);
                if (!lec) args.insert(args.end(), {"--symlink", target.string(), child.string()});
            } else {
                // The folder may be one every program writes in (the temporary folder): an entry
                // that goes between this listing and the sandbox's start is passed over, as it is
                // gone from the host too, rather than failing the command.
                const bool read_only_child = std::string_view(bind_option(child)) == "--ro-bind";
                args.insert(args.end(), {read_only_child ? "--ro-bind-try" : "--bind-try", child.string(), child.string()});
            }
        }
        read_only.push_back(parent);
        // What was bound back brought the host's tree: the pins below it are bound again.
        bind_pins_below(parent);
    }

    // The later-run places, read-only whatever the view; a protected cover laid next hides any
    // that lies inside a protected place.
    std::stable_sort(later.begin(), later.end(), [](const fs::path& a, const fs::path& b) {
        return a.native().size() < b.native().size();
    });
    for (const auto& l : later) args.insert(args.end(), {"--ro-bind", l.string(), l.string()});

    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.path.native().size() < b.path.native().size(); });
    for (const Entry& e : entries) {
        if (e.kind == Entry::File) {
            args.insert(args.end(), {"--ro-bind", empty_file.string(), e.path.string()});
        } else if (e.kind == Entry::Folder) {
            args.insert(args.end(), {"--tmpfs", e.path.string()});
            read_only.push_back(e.path);
        }
    }
    // Innermost first: a read-only folder cannot take a further mount point.
    std::reverse(read_only.begin(), read_only.end());
    for (const auto& p : read_only) args.insert(args.end(), {"--remount-ro", p.string()});
    for (const auto& f : display_files()) {
        bool hidden = false;
        for (const Entry& e : entries) hidden = hidden || is_below_or_equal(f, e.path);
        if (!hidden) args.insert(args.end(), {"--ro-bind", empty_file.string(), f.string()});
    }
    if (working_dir) args.insert(args.end(), {"--chdir", working_dir->string()});
    args.push_back("--");
    return args;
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
