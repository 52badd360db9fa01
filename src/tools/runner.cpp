// The one runner of external programs of the tools.
#include "tools/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "platform/programs.hpp"
#include "tools/arguments.hpp"
#include "util/unique_fd.hpp"

// Starts one external program, collects its two output streams and ends it on exit, time limit or
// cancellation. The child is spawned with prepared descriptors, signals, environment and process
// group; an optional start step then runs before any output is read. After that a single loop
// polls both pipes, drains them, asks for the exit without blocking and checks the limits. The run
// is complete only when the exit has been seen and both streams have ended, because either can
// come first.
extern char** environ;

namespace tools {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The longest single wait. The cancel flag cannot wake poll, so this bounds how long a
// cancellation goes unnoticed while the command is silent.
constexpr int kPollMs = 50;

// The child's environment: ours without the master key, which must never reach a shell command.
std::vector<std::string> child_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        // The "=" is part of the comparison, so a variable whose name merely begins like one of
        // these is still passed on.
        if (entry.starts_with("VEXALO_MASTER_KEY=") || entry.starts_with("VEXALO_MASTER_KEY_FILE=")) continue;
        out.emplace_back(entry);
    }
    return out;
}

// Whole seconds are used when there are any: 30 s gives "30秒", while 500 ms counts as 0 seconds
// and gives "500毫秒".
std::string limit_text(std::chrono::nanoseconds limit) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    if (secs != 0) return std::to_string(secs) + "秒";
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) + "毫秒";
}

// One output pipe of the child. `total` counts every byte read, `kept` holds at most the first
// `keep` of them, and `eof` goes with a closed descriptor.
struct Stream {
    util::UniqueFd fd;
    std::string kept;
    std::uint64_t total = 0;
    std::size_t keep = 0;
    bool eof = false;

    // Reads what is there without blocking.
    void drain() {
        char buf[64 * 1024];
        while (!eof) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n > 0) {
                total += static_cast<std::uint64_t>(n);
                // Reading goes on after the cap, since a full pipe would block the child. With
                // keep 30064 and 30000 bytes held, a read of 500 adds 64 to `kept` and 500 to
                // `total`.
                if (kept.size() < keep) kept.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), keep - kept.size()));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // This exit relies on O_NONBLOCK, which the run sets on both read ends before the
            // first drain.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            eof = true;  // end of stream, or a read error: keep what was read
            fd.reset();
        }
    }
};

void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// Blocks until the child is gone, so it is called after the kill. Without it the ended child would
// stay as a zombie.
void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

util::Result<CommandOutput> run_command_with_timeout_and_cancel(const platform::ProgramStart& command,
                                                                std::chrono::nanoseconds limit,
                                                                const std::shared_ptr<std::atomic<bool>>& cancel_flag,
                                                                CaptureLimits capture, const StartStep* step) {
    std::optional<fs::path> program = platform::find_program(command.program);
    if (!program) return util::err("启动命令失败: " + std::string(std::strerror(ENOENT)));
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these ends out of programs started by other threads; a stray copy of a
    // write end would hold back the end of the stream.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return util::err("捕获标准输出失败");
    Stream out, err;
    out.fd.reset(out_pipe[0]);
    util::UniqueFd out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return util::err("捕获标准错误失败");
    err.fd.reset(err_pipe[0]);
    util::UniqueFd err_w(err_pipe[1]);
    out.keep = capture.stdout_keep;
    err.keep = capture.stderr_keep;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
    // The sandbox's descriptors go to 3, 4, …, from copies above that range so that none is
    // overwritten before it is moved; everything else of ours above 2 is closed in the child.
    std::deque<util::UniqueFd> handed;
    // With two descriptors to hand over this is 5: the copies are made at 5 or above, moved to 3
    // and 4, and the child then closes everything from 5 up. The actions run in the order they are
    // added, so the closing has to come after the moves.
    const int first_free = 3 + static_cast<int>(step ? step->handed.size() : 0);
    if (step) {
        for (int fd : step->handed) {
            handed.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, first_free));
            if (!handed.back()) {
                posix_spawn_file_actions_destroy(&actions);
                return util::err("启动命令失败: " + std::string(std::strerror(errno)));
            }
        }
        for (std::size_t i = 0; i < handed.size(); ++i)
            posix_spawn_file_actions_adddup2(&actions, handed[i].get(), 3 + static_cast<int>(i));
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, first_free);
    if (command.working_dir) posix_spawn_file_actions_addchdir_np(&actions, command.working_dir->c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t no_signals, defaults;
    // Blocked and ignored signals survive exec. The empty mask and the defaults below keep the
    // command from inheriting ours, for instance an ignored SIGPIPE.
    sigemptyset(&no_signals);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr, &no_signals);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Its own process group, so a time-out or cancel reaches whatever the command started.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_text;
    argv_text.push_back(command.program);
    for (const auto& a : command.args) argv_text.push_back(a);
    std::vector<char*> argv;
    // The pointers lead into the strings of `argv_text`, so that vector must be complete before
    // any is taken; growing it later could move them.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text =
        command.desktop_helper ? platform::helper_environment() : child_environment();
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Our write ends must go now, because a pipe reports its end only when its last writer is
    // closed.
    out_w.reset();
    err_w.reset();
    handed.clear();
    if (rc != 0) return util::err("启动命令失败: " + std::string(std::strerror(rc)));
    std::shared_ptr<void> step_state;  // what the start step needs until the run has ended
    if (step && step->started) {
        // The child is already running here, so a failed step has to kill and reap it before
        // returning.
        auto started = step->started(pid);
        if (!started) {
            kill_group(pid);
            reap(pid);
            return util::err(started.error());
        }
        step_state = std::move(*started);
    }
    ::fcntl(out.fd.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err.fd.get(), F_SETFL, O_NONBLOCK);

    // The limit counts from here, so the time spent in the start step is not part of it.
    const auto start = Clock::now();
    bool exited = false;
    int status = 0;
    for (;;) {
        auto elapsed = Clock::now() - start;
        // The cast cuts off fractions, so 0.4 ms left would give a timeout of 0 and a busy loop;
        // the added 1 makes it wait 1 ms.
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(limit - elapsed).count() + 1;
        int timeout = static_cast<int>(std::clamp<long long>(remaining, 0, kPollMs));
        pollfd fds[2];
        nfds_t n = 0;
        if (!out.eof) fds[n++] = {out.fd.get(), POLLIN, 0};
        if (!err.eof) fds[n++] = {err.fd.get(), POLLIN, 0};
        // With both streams closed only the exit is awaited; look again soon.
        if (n == 0) timeout = std::min(timeout, 5);
        ::poll(n ? fds : nullptr, n, timeout);
        out.drain();
        err.drain();

        if (!exited) {
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                exited = true;
            } else if (r < 0 && errno != EINTR) {
                std::string cause = std::strerror(errno);
                kill_group(pid);
                return util::err("等待命令完成失败: " + cause);
            }
        }
        // An exit alone is not enough: the pipes may still hold output, or a background process
        // may still be writing.
        if (exited && out.eof && err.eof) break;
        bool cancelled = cancel_flag && cancel_flag->load();
        bool timed_out = Clock::now() - start > limit;
        if (!exited) {
            if (cancelled) {
                kill_group(pid);
                reap(pid);
                return util::err("用户取消了命令执行");
            }
            if (timed_out) {
                kill_group(pid);
                reap(pid);
                return util::err("命令执行超时（" + limit_text(limit) + "限制）");
            }
        } else if (cancelled || timed_out) {
            // The command has ended, but something it left running still holds its output open.
            ::kill(-pid, SIGKILL);
            // This is not an error: the output read so far is returned with the command's real
            // exit code.
            break;
        }
    }

    CommandOutput result;
    // The texts are repaired to valid UTF-8 and may differ in length from the raw bytes; the
    // totals below count the raw bytes.
    result.stdout_text = lossy_utf8(out.kept);
    result.stderr_text = lossy_utf8(err.kept);
    result.stdout_bytes = out.total;
    result.stderr_bytes = err.total;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace tools
