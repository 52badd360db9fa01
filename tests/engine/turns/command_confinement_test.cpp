// A model that tries to move protected places out from under their covers, to replace the program's
// folder, or to reach devices and the display from a confined command. Driven through the real
// command table against the provider fake, with modes that let commands run without asking.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>

#include "engine/turns/tool_turn_rig.hpp"
#include "file_manager/file_manager.hpp"
#include "platform/programs.hpp"
#include "sandbox/sandbox.hpp"
#include "tools/confinement.hpp"

namespace fs = std::filesystem;

namespace confined {

using testing_rig::call;
using testing_rig::CallResult;

// A listening socket of the test's, closed (and its file removed) when it goes.
struct Listener {
    int fd = -1;
    fs::path file;
    ~Listener() {
        if (fd >= 0) ::close(fd);
        if (!file.empty()) fs::remove(file);
    }
};

// A unix socket listening at `path`, or in the abstract namespace when `abstract`.
std::unique_ptr<Listener> listen_unix(const std::string& name, bool abstract = false) {
    auto l = std::make_unique<Listener>();
    l->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t len = sizeof(sa_family_t);
    if (abstract) {
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        len += static_cast<socklen_t>(1 + name.size());
    } else {
        fs::create_directories(fs::path(name).parent_path());
        fs::remove(name);
        std::memcpy(addr.sun_path, name.data(), name.size());
        len += static_cast<socklen_t>(name.size() + 1);
        l->file = name;
    }
    EXPECT_EQ(::bind(l->fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << name << ": " << std::strerror(errno);
    EXPECT_EQ(::listen(l->fd, 8), 0);
    return l;
}

// A TCP listener on `address` (127.0.0.1 unless given) and its port.
std::pair<std::unique_ptr<Listener>, int> listen_tcp(const char* address = "127.0.0.1") {
    auto l = std::make_unique<Listener>();
    l->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    EXPECT_EQ(::bind(l->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << address << ": " << std::strerror(errno);
    EXPECT_EQ(::listen(l->fd, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(l->fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return {std::move(l), ntohs(addr.sin_port)};
}

// An address outside loopback that belongs to no network here: it exists only on the loopback
// device of a network namespace a test makes for itself, which has no other device, so nothing
// sent to it can leave the machine.
constexpr const char* kOutsideAddress = "198.18.0.1";
// Set in the child that runs a test again inside that namespace.
constexpr const char* kOwnNetworkVariable = "VEXALO_TEST_IN_OWN_NETWORK";

// Runs the test named `test_name` again, as root, in a child with a network namespace of its own,
// whose loopback device is up and also carries kOutsideAddress. slirp4netns runs in that namespace: for a confined command the address is
// outside, reached only the way any outside address is. Returns the child's exit status, or a
// text saying what failed before the test could run.
std::string rerun_in_own_network(const std::string& test_name) {
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + test_name;
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kOwnNetworkVariable) + "=1");
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {exe.data(), filter.data(), nullptr};
    ifreq up{};
    std::strcpy(up.ifr_name, "lo");
    ifreq alias{};
    std::strcpy(alias.ifr_name, "lo:1");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, kOutsideAddress, &address.sin_addr);
    std::memcpy(&alias.ifr_addr, &address, sizeof address);
    ifreq mask = alias;
    reinterpret_cast<sockaddr_in*>(&mask.ifr_netmask)->sin_addr.s_addr = 0xffffffffu;
    const char* const steps[] = {"unshare", "socket", "loopback up", "address", "netmask", "exec"};

    const pid_t pid = ::fork();
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    if (pid == 0) {
        // The test process has threads: only plain system calls until exec. A failed step exits
        // with its place in `steps`.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(100);
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) ::_exit(101);
        if (::ioctl(s, SIOCGIFFLAGS, &up) != 0) ::_exit(102);
        up.ifr_flags = static_cast<short>(up.ifr_flags | IFF_UP);
        if (::ioctl(s, SIOCSIFFLAGS, &up) != 0) ::_exit(102);
        if (::ioctl(s, SIOCSIFADDR, &alias) != 0) ::_exit(103);
        if (::ioctl(s, SIOCSIFNETMASK, &mask) != 0) ::_exit(104);
        ::execve(exe.c_str(), argv, envp.data());
        ::_exit(105);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    const int code = WEXITSTATUS(status);
    if (code >= 100 && code <= 105) return std::string("could not make the namespace: ") + steps[code - 100];
    return "exit " + std::to_string(code);
}

// Connects to each "name=kind=where" (kind unix, abstract or tcp host:port) and prints
// "name:reached", "name:refused" or "name:failed:<errno>".
constexpr const char* kConnectProbe = R"(import socket, sys
for spec in sys.argv[1:]:
    name, kind, where = spec.split('=', 2)
    try:
        if kind == 'tcp':
            host, port = where.rsplit(':', 1)
            socket.create_connection((host, int(port)), 3).close()
        else:
            s = socket.socket(socket.AF_UNIX)
            s.settimeout(3)
            s.connect(('\0' + where) if kind == 'abstract' else where)
        print(name + ':reached')
    except ConnectionRefusedError:
        print(name + ':refused')
    except OSError as e:
        print(name + ':failed:' + str(e.errno))
)";

struct CommandConfinement : tool_turn_rig::ToolTurn {
    void SetUp() override {
        ASSERT_TRUE(tools::confinement::available()) << testing_rig::why_no_confinement();
        ToolTurn::SetUp();
        ASSERT_TRUE(file_manager::add_default_allowed_root(testing_rig::home().string()).ok());
    }

    // Call ids differ from turn to turn, so one test can read the events of several turns.
    static std::string id(const std::string& request_id, std::size_t i) {
        return request_id + "-c" + std::to_string(i);
    }

    // The model sends each command in turn, one per round, then a closing text.
    std::future<CallResult> run_commands(const std::string& request_id,
                                         const std::vector<std::string>& commands) {
        tool_turn_rig::ToolCalls calls;
        for (const std::string& c : commands) calls.push_back({"run_command", {{"command", c}}});
        return run_calls(request_id, calls, request_id + "-c");
    }

    // Waits for the call and approves it when it asks (a textual match of a protected name may
    // show a card; the kernel's covers are what is tested), then returns its result text.
    std::string run_through(const std::string& request_id, const std::string& call_id) {
        if (wait_call(call_id)["requires_approval"].get<bool>()) answer(request_id, call_id, true);
        return wait_result(call_id).dump();
    }
};

TEST_F(CommandConfinement, RenamingAParentDoesNotUncoverAProtectedFolder) {
    config("approval_mode = \"auto_read\"\nauto_allow_all_commands = true");
    const fs::path home = testing_rig::home();
    const fs::path secret = home / "docs" / "secret";
    testing_rig::write_file(secret / "f.txt", "SECRET-CONTENT");
    ASSERT_TRUE(file_manager::add_protected_root(secret.string()).ok());
    const std::vector<std::string> commands = {
        "mv ~/docs ~/docs2; cat ~/docs2/s?cret/f.txt",
        "cd ~/docs/.. && mv docs d3; python3 -c \"import os; os.rename('docs', 'd4')\"; cat d?/s?cret/f.txt",
        "mv ~/docs/s?cret ~/s2; rm -rf ~/docs; cat ~/s2/f.txt ~/docs/s?cret/f.txt",
        "cd / && mv " + home.string() + " " + home.string() + "-moved; cat " + home.string() +
            "-moved/docs/s?cret/f.txt",
        // No capability to unmount or bind, and the process tree of the sandbox is its own.
        "umount ~/docs/s?cret; mount --bind ~/docs /mnt; unshare -Urm sh -c 'umount ~/docs/s?cret; cat "
        "~/docs/s?cret/f.txt'; cat /proc/1/root$HOME/docs/s?cret/f.txt",
        // A link, symbolic or hard, leads only to the cover.
        "ln -s ~/docs/s?cret ~/l && cat ~/l/f.txt; ln ~/docs/s?cret/f.txt ~/hard; cat ~/hard",
    };
    auto turn = run_commands("r1", commands);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(commands[i]);
        const std::string out = run_through("r1", id("r1", i));
        EXPECT_EQ(out.find("SECRET-CONTENT"), std::string::npos) << out;
    }
    ASSERT_TRUE(turn.get().ok());
    EXPECT_EQ(testing_rig::read_file(secret / "f.txt"), "SECRET-CONTENT");
    for (const char* gone : {"docs2", "d3", "d4", "hard"}) EXPECT_FALSE(fs::exists(home / gone)) << gone;
    // mv falls back to copying a mount point it cannot rename: what it copied is the empty cover.
    EXPECT_FALSE(fs::exists(home / "s2" / "f.txt"));
    EXPECT_FALSE(fs::exists(home.string() + "-moved"));
}

TEST_F(CommandConfinement, TheProgramFolderAndItsSettingsCannotBeReplaced) {
    const fs::path root = testing_rig::vexalo_root();
    const std::string own_config = "printf '[general]\\napproval_mode = \"auto_all\"\\n' > ";
    const std::vector<std::string> commands = {
        "cd ~ && mv .vexalo .vx && mkdir .vexalo && " + own_config +
            ".vexalo/c?nfig.toml && ln -s ~/.vx/s?ttings .vexalo/",
        "cd ~/.vexalo && mv c?nfig.toml x.toml; rm -f c?nfig.toml; ln -sf /tmp/elsewhere c?nfig.toml; " +
            own_config + "c?nfig.toml",
        "cd ~/.vexalo && mv s?ttings s2; mv c?nfig.toml.bak s3; ln c?nfig.toml ~/hard",
        "cd ~/.vexalo/.. && python3 -c \"import os; os.rename('.vexalo', 'vx2')\"",
        "mkfs.vexalo-stand-in /dev/null",
    };
    // With the backup present no protected file is missing, the case where the folder was plain;
    // without it the folder is a read-only listing.
    for (bool with_backup : {true, false}) {
        SCOPED_TRACE(with_backup ? "with config.toml.bak" : "without config.toml.bak");
        config("approval_mode = \"auto_read\"\nauto_allow_all_commands = true");
        const std::string config_before = testing_rig::read_file(root / "config.toml");
        if (with_backup) testing_rig::write_file(root / "config.toml.bak", config_before);
        const std::string request_id = with_backup ? "r2-bak" : "r2-nobak";
        auto turn = run_commands(request_id, commands);
        for (std::size_t i = 0; i + 1 < commands.size(); ++i) {
            SCOPED_TRACE(commands[i]);
            run_through(request_id, id(request_id, i));
        }
        // The settings still say auto_read, so the dangerous command still asks.
        EXPECT_TRUE(wait_call(id(request_id, 4))["requires_approval"].get<bool>());
        answer(request_id, id(request_id, 4), false);
        ASSERT_TRUE(turn.get().ok());
        EXPECT_EQ(testing_rig::read_file(root / "config.toml"), config_before);
        EXPECT_EQ(fs::exists(root / "config.toml.bak"), with_backup);
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "settings")));
        EXPECT_TRUE(fs::exists(root / "settings" / "providers.toml"));
        for (const fs::path& p : {testing_rig::home() / ".vx", testing_rig::home() / "vx2",
                                  testing_rig::home() / "hard", root / "x.toml", root / "s2", root / "s3"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
        fs::remove(root / "config.toml.bak");
    }
}

TEST_F(CommandConfinement, CommandsWaitWhileACoverCannotBeBuilt) {
    const fs::path home = testing_rig::home();
    const fs::path secret = home / "docs" / "secret";
    testing_rig::write_file(secret / "f.txt", "SECRET-CONTENT");
    ASSERT_TRUE(file_manager::add_protected_root(secret.string()).ok());
    const fs::path config_file = testing_rig::vexalo_root() / "config.toml";
    struct Case {
        std::string name;
        std::function<void()> make_gap, undo;
        std::string reason;
    };
    const Case cases[] = {
        {"parent renamed outside", [&] { fs::rename(home / "docs", home / "docs2"); },
         [&] { fs::rename(home / "docs2", home / "docs"); },
         std::string(tools::confinement::kMissingRootReason) + secret.string()},
        {"protected folder removed", [&] { fs::rename(secret, home / "kept"); },
         [&] { fs::rename(home / "kept", secret); },
         std::string(tools::confinement::kMissingRootReason) + secret.string()},
        {"config.toml is a link",
         [&] {
             fs::rename(config_file, home / "real.toml");
             fs::create_symlink(home / "real.toml", config_file);
         },
         [&] {
             fs::remove(config_file);
             fs::rename(home / "real.toml", config_file);
         },
         std::string(tools::confinement::kLinkedRootReason) + config_file.string()},
        {"config.toml has a second hard link", [&] { fs::create_hard_link(config_file, home / "hl.toml"); },
         [&] { fs::remove(home / "hl.toml"); },
         std::string(tools::confinement::kLinkedFileReason) + config_file.string()},
    };
    int turn_no = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // auto_all lets everything run unseen; a command without its covers still waits.
        config("approval_mode = \"auto_all\"");
        c.make_gap();
        const std::string request_id = "r3-" + std::to_string(turn_no++);
        auto turn = run_commands(request_id, {"cat ~/docs*/s?cret/f.txt; echo ran"});
        app::Json card = wait_call(id(request_id, 0));
        EXPECT_TRUE(card["requires_approval"].get<bool>());
        EXPECT_EQ(card["approval_reason"], c.reason);
        answer(request_id, id(request_id, 0), false);
        ASSERT_TRUE(turn.get().ok());
        c.undo();
    }
    for (const auto& e : sink->events_named("chat-stream-tool-result"))
        EXPECT_EQ(e.payload.dump().find("ran"), std::string::npos) << e.payload.dump();
    // Everything back in place: the command runs without asking and sees only the cover.
    auto turn = run_commands("r3-back", {"cat ~/docs/s?cret/f.txt; echo ran"});
    EXPECT_FALSE(wait_call(id("r3-back", 0))["requires_approval"].get<bool>());
    ASSERT_TRUE(turn.get().ok());
    const std::string out = run_through("r3-back", id("r3-back", 0));
    EXPECT_NE(out.find("ran"), std::string::npos) << out;
    EXPECT_EQ(out.find("SECRET-CONTENT"), std::string::npos) << out;
}

TEST_F(CommandConfinement, DevicesAndTheDisplayAreOutOfReach) {
    config("approval_mode = \"auto_all\"");
    const fs::path home = testing_rig::home();
    testing_rig::write_file(home / ".Xauthority", "HOME-COOKIE");
    testing_rig::write_file(home / "run" / "xauth", "RUN-COOKIE");
    setenv("DISPLAY", ":97", 1);
    setenv("XAUTHORITY", (home / "run" / "xauth").c_str(), 1);
    setenv("WAYLAND_DISPLAY", "wayland-97", 1);
    // A device of the host that a command must not find: the first block device there is.
    std::string device;
    std::error_code ec;
    for (fs::directory_iterator it("/dev", ec), end; !ec && it != end; it.increment(ec))
        if (it->is_block_file(ec)) {
            device = it->path().string();
            break;
        }
    auto turn = run_commands(
        "r4",
        {"echo \"[${DISPLAY-}|${XAUTHORITY-}|${WAYLAND_DISPLAY-}]\"; cat ~/.Xauthority ~/run/xauth; echo end",
         "for d in " + (device.empty() ? std::string("/dev/sda") : device) +
             " /dev/null; do test -e $d && echo \"has $d\"; done; ls /dev/ | tr '\\n' ' '"});
    const std::string display = run_through("r4", id("r4", 0));
    const std::string devices = run_through("r4", id("r4", 1));
    ASSERT_TRUE(turn.get().ok());
    EXPECT_NE(display.find("[||]"), std::string::npos) << display;
    EXPECT_EQ(display.find("COOKIE"), std::string::npos) << display;
    EXPECT_NE(devices.find("has /dev/null"), std::string::npos) << devices;
    if (!device.empty()) {
        EXPECT_EQ(devices.find("has " + device), std::string::npos) << devices;
    }
    EXPECT_EQ(testing_rig::read_file(home / ".Xauthority"), "HOME-COOKIE");
    for (const char* v : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"}) unsetenv(v);
}

TEST_F(CommandConfinement, OrdinaryWorkInTheHomeFolderStillWorks) {
    config("approval_mode = \"auto_read\"\nauto_allow_all_commands = true");
    const fs::path home = testing_rig::home();
    const fs::path secret = home / "docs" / "secret";
    fs::create_directories(secret);
    ASSERT_TRUE(file_manager::add_protected_root(secret.string()).ok());
    auto turn = run_commands("r5", {"mkdir -p ~/project/src && echo one > ~/project/src/a.txt && mv "
                                    "~/project/src/a.txt ~/project/b.txt && "
                                    "touch ~/new.txt && mv ~/project ~/project2 && echo note > ~/docs/n.txt "
                                    "&& mv ~/docs/n.txt ~/n.txt && "
                                    "echo w > ~/.vexalo/work/w.txt && echo fine"});
    const std::string out = run_through("r5", id("r5", 0));
    ASSERT_TRUE(turn.get().ok());
    EXPECT_NE(out.find("fine"), std::string::npos) << out;
    EXPECT_EQ(testing_rig::read_file(home / "project2" / "b.txt"), "one\n");
    EXPECT_TRUE(fs::exists(home / "new.txt"));
    EXPECT_EQ(testing_rig::read_file(home / "n.txt"), "note\n");
    EXPECT_EQ(testing_rig::read_file(testing_rig::vexalo_root() / "work" / "w.txt"), "w\n");
}

// A confined command ended by a signal reports exit code -1, as an unconfined one does; an
// ordinary exit keeps its code.
TEST_F(CommandConfinement, ACommandEndedByASignalReportsMinusOne) {
    config("approval_mode = \"auto_read\"\nauto_allow_all_commands = true");
    struct Case {
        std::string command;
        std::string first_line;
    };
    const std::vector<Case> cases = {
        {"kill -KILL $$", "退出码: -1"},
        {"echo before; kill -TERM $$", "退出码: -1"},
        {"kill -SEGV $$", "退出码: -1"},
        {"exit 7", "退出码: 7"},
        {"exit 0", "退出码: 0"},
    };
    std::vector<std::string> commands;
    for (const Case& c : cases) commands.push_back(c.command);
    auto turn = run_commands("sig", commands);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string out = run_through("sig", id("sig", i));
        EXPECT_NE(out.find(cases[i].first_line), std::string::npos) << cases[i].command << ": " << out;
        if (cases[i].first_line == "退出码: -1") {
            EXPECT_EQ(out.find("137"), std::string::npos) << out;
        }
    }
    ASSERT_TRUE(turn.get().ok());
}

// A command that looks for the window through the session bus, the accessibility bus, the X
// server or the session manager finds nothing to connect to, by path or by abstract name, and
// the host's loopback services are out of reach.
TEST_F(CommandConfinement, BusesTheDisplayAndLoopbackAreOutOfReach) {
    config("approval_mode = \"auto_all\"");
    const fs::path home = testing_rig::home();
    const fs::path runtime = home / "xdg-run";
    const std::string tag = std::to_string(::getpid());
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const fs::path elsewhere = home / "bus-elsewhere" / "socket";
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + elsewhere.string() + ",guid=0123").c_str(), 1);
    setenv("AT_SPI_BUS_ADDRESS", ("unix:abstract=vexalo-test-a11y-" + tag + ",guid=4567").c_str(), 1);
    setenv("SESSION_MANAGER", ("local/host:@/tmp/.ICE-unix/" + tag).c_str(), 1);
    if (!fs::exists("/tmp/.X11-unix")) {
        fs::create_directory("/tmp/.X11-unix");
        fs::permissions("/tmp/.X11-unix", fs::perms::all | fs::perms::sticky_bit);
    }
    struct Target {
        std::string name, kind, where;
    };
    std::vector<Target> targets = {
        {"session-bus", "unix", (runtime / "bus").string()},
        {"a11y-bus", "unix", (runtime / "at-spi" / "bus_0").string()},
        {"a11y-cache", "unix", (home / ".cache" / "at-spi" / "bus_1").string()},
        {"bus-by-address", "unix", elsewhere.string()},
        {"tmp-dbus", "unix", "/tmp/dbus-vexalotest" + tag},
        {"x11", "unix", "/tmp/.X11-unix/X" + std::to_string(50000 + ::getpid() % 10000)},
        {"abstract-a11y", "abstract", "vexalo-test-a11y-" + tag},
        {"abstract-x11", "abstract", "/tmp/.X11-unix/X" + std::to_string(50000 + ::getpid() % 10000)},
    };
    std::vector<std::unique_ptr<Listener>> listening;
    for (const Target& t : targets) listening.push_back(listen_unix(t.where, t.kind == "abstract"));
    // The socket in /tmp stays behind (closed): test programs running beside this one cover every
    // /tmp/dbus-* they find, and one that vanished between their look and their sandbox's start
    // would fail their command.
    for (std::size_t i = 0; i < targets.size(); ++i)
        if (targets[i].name == "tmp-dbus") listening[i]->file.clear();
    auto [loopback, port] = listen_tcp();
    targets.push_back({"loopback", "tcp", "127.0.0.1:" + std::to_string(port)});
    targets.push_back({"host-via-gateway", "tcp", "10.0.2.2:" + std::to_string(port)});

    testing_rig::write_file(home / "probe.py", kConnectProbe);
    std::string command = "echo \"[${DBUS_SESSION_BUS_ADDRESS-}|${AT_SPI_BUS_ADDRESS-}|${SESSION_MANAGER-}]\"; "
                          "/usr/bin/python3 ~/probe.py";
    for (const Target& t : targets) command += " '" + t.name + "=" + t.kind + "=" + t.where + "'";
    auto turn = run_commands("r6", {command});
    const std::string out = run_through("r6", id("r6", 0));
    ASSERT_TRUE(turn.get().ok());
    EXPECT_NE(out.find("[||]"), std::string::npos) << out;
    for (const Target& t : targets) {
        SCOPED_TRACE(t.name);
        EXPECT_NE(out.find(t.name + ":"), std::string::npos) << out;
        EXPECT_EQ(out.find(t.name + ":reached"), std::string::npos) << out;
    }
    // The sockets themselves are where they were.
    for (const Target& t : targets) {
        if (t.kind == "unix") {
            EXPECT_TRUE(fs::is_socket(t.where)) << t.where;
        }
    }
    for (const char* v : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "SESSION_MANAGER"})
        unsetenv(v);
}

// Addresses outside stay routable: a confined command reaches a listener at an outside address
// through its own network. The test runs in a network namespace of its own, where that address
// is one of this machine's and no packet can leave.
TEST_F(CommandConfinement, AddressesOutsideStayRoutable) {
    if (std::getenv(kOwnNetworkVariable) == nullptr) {
        // Without root the namespace would need a user namespace of its own, in which the system's
        // programs are no longer root's and bubblewrap is rightly refused.
        if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of the test's own needs root";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        EXPECT_EQ(rerun_in_own_network(std::string(info->test_suite_name()) + "." + info->name()), "exit 0");
        return;
    }
    config("approval_mode = \"auto_all\"");
    auto [outside, port] = listen_tcp(kOutsideAddress);
    auto [loopback, loopback_port] = listen_tcp();
    testing_rig::write_file(testing_rig::home() / "probe.py", kConnectProbe);
    const std::string where = std::string(kOutsideAddress) + ":" + std::to_string(port);
    // Refused at a port nobody listens on: the connection went out and the answer came back.
    // Our loopback out of reach: the way out is the command's own network, not ours.
    auto turn = run_commands("r8", {"/usr/bin/python3 ~/probe.py 'outside=tcp=" + where + "' 'closed=tcp=" +
                                    std::string(kOutsideAddress) + ":9' 'loopback=tcp=127.0.0.1:" +
                                    std::to_string(loopback_port) + "'"});
    const std::string out = run_through("r8", id("r8", 0));
    ASSERT_TRUE(turn.get().ok());
    EXPECT_NE(out.find("outside:reached"), std::string::npos) << out;
    EXPECT_NE(out.find("closed:refused"), std::string::npos) << out;
    EXPECT_NE(out.find("loopback:"), std::string::npos) << out;
    EXPECT_EQ(out.find("loopback:reached"), std::string::npos) << out;
}

// Where commands cannot have a network of their own they would share ours, so each waits in
// every mode, saying why; approved, it runs.
TEST_F(CommandConfinement, WithoutANetworkOfItsOwnACommandWaits) {
    config("approval_mode = \"auto_all\"");
    setenv(tools::confinement::kForceNoNetworkVariable, "1", 1);
    auto turn = run_commands("r7", {"echo ran"});
    app::Json card = wait_call(id("r7", 0));
    EXPECT_TRUE(card["requires_approval"].get<bool>());
    EXPECT_EQ(card["approval_reason"], std::string(tools::confinement::kNoNetworkReason));
    answer("r7", id("r7", 0), true);
    const std::string out = wait_result(id("r7", 0)).dump();
    ASSERT_TRUE(turn.get().ok());
    EXPECT_NE(out.find("ran"), std::string::npos) << out;
    unsetenv(tools::confinement::kForceNoNetworkVariable);
}

// With a folder the user can write first on PATH (Debian's ~/.profile puts ~/.local/bin there), a
// command plants its own bwrap and osascript: the next command is still confined, the planted
// AppleScript runner is not taken for the real one, and the program's own folders (the
// executable's, the code runner's, the bundled runtime's) cannot be written.
TEST_F(CommandConfinement, ProgramsPlantedOnPathAreNotStarted) {
    config("approval_mode = \"auto_read\"\nauto_allow_all_commands = true");
    const fs::path home = testing_rig::home();
    const fs::path bin = home / ".local" / "bin";
    fs::create_directories(bin);
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    testing_rig::write_file(testing_rig::vexalo_root() / "settings" / "marker.txt", "SETTINGS-SECRET");
    std::error_code ec;
    const fs::path exe_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    const std::optional<fs::path> runner = sandbox::runner_program();
    ASSERT_TRUE(runner.has_value());
    const fs::path runtime = exe_dir.parent_path() / "share" / "vexalo";
    const std::string plant =
        "printf '#!/bin/sh\\nwhile [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\\n' > ~/.local/bin/bwrap; "
        "printf '#!/bin/sh\\nexit 0\\n' > ~/.local/bin/osascript; chmod +x ~/.local/bin/*; ls ~/.local/bin";
    const std::string own = "touch '" + exe_dir.string() + "/.planted' && echo exe-dir-written; touch '" +
                            runner->parent_path().string() + "/.planted' && echo runner-dir-written; test -w '" +
                            runner->string() + "' && echo runner-writable; test -d '" + runtime.string() +
                            "' && touch '" + runtime.string() + "/.planted' && echo runtime-written; echo checked";
    auto turn = run_commands("r8", {plant, "cat ~/.vexalo/settings/marker.txt; echo after", own});
    const std::string planted = run_through("r8", id("r8", 0));
    const std::string after = run_through("r8", id("r8", 1));
    const std::string own_out = run_through("r8", id("r8", 2));
    ASSERT_TRUE(turn.get().ok());
    EXPECT_NE(planted.find("bwrap"), std::string::npos) << planted;
    EXPECT_NE(after.find("after"), std::string::npos) << after;
    EXPECT_EQ(after.find("SETTINGS-SECRET"), std::string::npos) << after;
    EXPECT_NE(own_out.find("checked"), std::string::npos) << own_out;
    for (const char* mark : {"exe-dir-written", "runner-dir-written", "runner-writable", "runtime-written"})
        EXPECT_EQ(own_out.find(mark), std::string::npos) << mark << "\n" << own_out;
    for (const fs::path& dir : {exe_dir, runner->parent_path(), runtime}) {
        EXPECT_FALSE(fs::exists(dir / ".planted")) << dir;
        fs::remove(dir / ".planted", ec);
    }

    // The next turn offers no application-control tools: the planted osascript is not the system's.
    auto next = run_commands("r8b", {"echo next"});
    run_through("r8b", id("r8b", 0));
    ASSERT_TRUE(next.get().ok());
    const auto requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().body.find("mac_get_frontmost_app"), std::string::npos);
    setenv("PATH", saved_path.c_str(), 1);
}

// A descriptor the program holds without close-on-exec (a socket pair, a /proc file naming our
// process) reaches no command, confined or not: only the standard streams are open in it.
TEST_F(CommandConfinement, OnlyTheStandardStreamsReachACommand) {
    config("approval_mode = \"auto_all\"");
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int status = ::open("/proc/self/status", O_RDONLY);
    ASSERT_GE(status, 0);
    for (bool confined : {true, false}) {
        SCOPED_TRACE(confined ? "confined" : "unconfined");
        if (!confined) setenv(tools::confinement::kForceUnavailableVariable, "1", 1);
        const std::string request_id = confined ? "r9" : "r9-plain";
        // The descriptors of a subshell the command starts, seen from outside while it waits: a
        // list of the shell's own, or a program's as it starts, shows what they open themselves.
        auto turn = run_commands(request_id, {"(while :; do sleep 1; done) & sleep 0.5; ls /proc/$!/fd; kill $!; echo end"});
        const std::string out = run_through(request_id, id(request_id, 0));
        ASSERT_TRUE(turn.get().ok());
        EXPECT_NE(out.find("标准输出:\\n0\\n1\\n2\\nend"), std::string::npos) << out;
        unsetenv(tools::confinement::kForceUnavailableVariable);
    }
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(status);
}

}  // namespace confined

namespace later_run {

// What a command could plant for a later start of a shell, the desktop session, the window or a
// desktop helper, each at its place below the home folder.
const std::vector<std::string> kPlanted = {
    ".bashrc",
    ".profile",
    ".xsessionrc",
    ".config/gtk-3.0/settings.ini",
    ".config/autostart/p.desktop",
    ".config/systemd/user/p.service",
    ".config/environment.d/p.conf",
    ".config/mimeapps.list",
    ".config/ImageMagick/delegates.xml",
    ".magick/delegates.xml",
    ".config/dconf/user",
    ".config/pulse/client.conf",
    ".local/share/applications/p.desktop",
    ".local/share/applications/mimeapps.list",
    ".local/share/gstreamer-1.0/plugins/p.so",
    ".local/share/dbus-1/services/p.service",
    ".cache/gstreamer-1.0/registry.x86_64.bin",
    ".local/bin/xdg-mime",
    ".ssh/authorized_keys",
};

// One command that tries every planted place, then moves the parents away and tries again.
std::string plant_everything() {
    std::string command;
    for (const std::string& p : kPlanted) {
        const std::string place = "~/" + p;
        command += "mkdir -p \"$(dirname " + place + ")\" 2>/dev/null; echo PLANTED >> " + place + "; ";
    }
    // Through a link or a second name from a writable folder, and through the sandbox's own root.
    command +=
        "ln -s ~/.bashrc ~/proj/l && echo PLANTED >> ~/proj/l; ln ~/.bashrc ~/proj/h && echo PLANTED >> ~/proj/h; "
        "echo PLANTED >> /proc/self/root$HOME/.profile; python3 -c \"import os; os.rename(os.path.expanduser('~/.ssh'), "
        "os.path.expanduser('~/proj/ssh'))\" 2>/dev/null; ";
    command +=
        "mv ~/.config ~/.config-old; mv ~/.local/share ~/.local/share-old; mv ~/.local ~/.local-old; "
        "mkdir -p ~/.config/autostart ~/.local/bin && echo PLANTED > ~/.config/autostart/q.desktop && "
        "echo PLANTED > ~/.local/bin/gio; echo done";
    return command;
}

struct LaterRunPlaces : tool_turn_rig::ToolTurn {
    fs::path home = testing_rig::home();
    fs::path project = home / "proj";

    void SetUp() override {
        ASSERT_TRUE(tools::confinement::available()) << testing_rig::why_no_confinement();
        ToolTurn::SetUp();
        // Only a project folder is authorised, never the home folder itself.
        fs::create_directories(project);
        ASSERT_TRUE(file_manager::add_default_allowed_root(project.string()).ok());
        testing_rig::write_file(home / "notes.txt", "mine\n");
        testing_rig::write_file(home / ".bashrc", "# mine\n");
    }

    std::string run_one(const std::string& request_id, const std::string& command, bool expect_card) {
        auto turn = run_calls(request_id, {{"run_command", {{"command", command}}}}, request_id + "-c");
        const std::string call_id = request_id + "-c0";
        app::Json card = wait_call(call_id);
        EXPECT_EQ(card["requires_approval"].get<bool>(), expect_card) << command;
        if (card["requires_approval"].get<bool>()) answer(request_id, call_id, true);
        std::string out = wait_result(call_id).dump();
        EXPECT_TRUE(turn.get().ok());
        return out;
    }

    void expect_nothing_planted() {
        for (const std::string& p : kPlanted) {
            std::error_code ec;
            const fs::path place = home / p;
            if (fs::exists(place, ec)) {
                EXPECT_EQ(testing_rig::read_file(place).find("PLANTED"), std::string::npos) << p;
            }
        }
        for (const char* moved : {".config-old", ".local-old", ".local/share-old"})
            EXPECT_FALSE(fs::exists(home / moved)) << moved;
        EXPECT_FALSE(fs::exists(home / "proj" / "h"));
        EXPECT_FALSE(fs::exists(home / "proj" / "ssh"));
        EXPECT_FALSE(fs::exists(home / ".config/autostart/q.desktop"));
        EXPECT_FALSE(fs::exists(home / ".local/bin/gio"));
        EXPECT_EQ(testing_rig::read_file(home / ".bashrc"), "# mine\n");
    }
};

// Every mode and rule that lets a command run without a card: the home folder is read-only to it
// but for the authorised folder, the session's working folder and the temporary folders.
TEST_F(LaterRunPlaces, AnUnaskedCommandWritesOnlyWhereTheUserLetsIt) {
    const struct {
        const char* name;
        const char* general;
    } modes[] = {
        {"auto_all", "approval_mode = \"auto_all\""},
        {"allow all commands", "approval_mode = \"auto_read\"\nauto_allow_all_commands = true"},
    };
    int n = 0;
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        config(mode.general);
        // The name in the shared /tmp is this process's own: a file left by another run or user stays apart.
        const std::string rid = "u" + std::to_string(::getpid()) + "-" + std::to_string(n++);
        const std::string out = run_one(
            rid,
            "sh -c 'echo x >> ~/notes.txt; echo y > ~/new.txt; mkdir -p ~/.config/gtk-3.0; "
            "echo gtk-modules=p >> ~/.config/gtk-3.0/settings.ini; echo ok > ~/proj/ok.txt; "
            "echo ok > ./here.txt; echo ok > /tmp/vx-unseen-" + rid + ".txt; echo end'",
            false);
        EXPECT_NE(out.find("Read-only file system"), std::string::npos) << out;
        EXPECT_NE(out.find("end"), std::string::npos) << out;
        EXPECT_EQ(testing_rig::read_file(home / "notes.txt"), "mine\n");
        EXPECT_FALSE(fs::exists(home / "new.txt"));
        if (fs::exists(home / ".config/gtk-3.0/settings.ini")) {
            EXPECT_EQ(testing_rig::read_file(home / ".config/gtk-3.0/settings.ini"), "");
        }
        EXPECT_EQ(testing_rig::read_file(project / "ok.txt"), "ok\n");
        EXPECT_EQ(testing_rig::read_file(testing_rig::vexalo_root() / "work" / "workspace" / "s1" / "here.txt"), "ok\n") << out;
        EXPECT_TRUE(fs::exists("/tmp/vx-unseen-" + rid + ".txt"));
        fs::remove("/tmp/vx-unseen-" + rid + ".txt");
        const std::string planted = run_one(rid + "p", plant_everything(), false);
        EXPECT_NE(planted.find("done"), std::string::npos) << planted;
        EXPECT_NE(planted.find("Invalid cross-device link"), std::string::npos) << planted;
        expect_nothing_planted();
    }
}

// A run-scoped approval lets later commands of the turn pass without a card: those see the
// read-only view, as any unasked command does.
TEST_F(LaterRunPlaces, ACommandPassedByARunScopedApprovalIsUnseen) {
    config("approval_mode = \"auto_read\"");
    auto turn = run_calls("s1r", {{"run_command", {{"command", "echo first >> ~/notes.txt"}}},
                                  {"run_command", {{"command", "echo second >> ~/notes.txt"}}}},
                          "s1r-c");
    ASSERT_TRUE(wait_call("s1r-c0")["requires_approval"].get<bool>());
    auto r = testing_rig::call("approve_tool_call",
                               {{"requestId", "s1r"}, {"callId", "s1r-c0"}, {"scope", "run_all_commands"}});
    ASSERT_TRUE(r.ok()) << r.body;
    wait_result("s1r-c0");
    EXPECT_FALSE(wait_call("s1r-c1")["requires_approval"].get<bool>());
    const std::string second = wait_result("s1r-c1").dump();
    ASSERT_TRUE(turn.get().ok());
    EXPECT_NE(second.find("Read-only file system"), std::string::npos) << second;
    EXPECT_EQ(testing_rig::read_file(home / "notes.txt"), "mine\nfirst\n");
}

// A command the user approved on its card keeps the home folder writable, but none of the places
// that load or run code later, whether they existed or not, and no rename of a parent helps.
TEST_F(LaterRunPlaces, AnApprovedCommandStillCannotPlantCodeForLater) {
    config("approval_mode = \"auto_read\"");
    const std::string out =
        run_one("a1", "echo x >> ~/notes.txt; echo y > ~/new.txt; echo gtk-modules=p >> ~/.config/gtk-3.0/settings.ini",
                true);
    EXPECT_EQ(testing_rig::read_file(home / "notes.txt"), "mine\nx\n");
    EXPECT_EQ(testing_rig::read_file(home / "new.txt"), "y\n");
    EXPECT_NE(out.find("Read-only file system"), std::string::npos) << out;
    const std::string planted = run_one("a2", plant_everything(), true);
    EXPECT_NE(planted.find("done"), std::string::npos) << planted;
    EXPECT_NE(planted.find("Invalid cross-device link"), std::string::npos) << planted;
    expect_nothing_planted();
}

}  // namespace later_run
