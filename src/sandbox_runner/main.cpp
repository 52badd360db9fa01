// vexalo-sandbox: runs one JavaScript program for the code sandbox and exits.
//
// Started by the sandbox with the time limit in seconds as its only argument and the script on its
// standard input; answers in the frames of sandbox/runner_protocol.hpp on its standard output. The
// process is the outer wall around the engine: before reading the script it drops every inherited
// descriptor, caps its address space and files, and asks to die with its parent, so that an engine
// fault (a crash, a runaway allocation, a regular expression that ignores the interrupt) ends only
// this process.
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "sandbox/runner_protocol.hpp"
#include "sandbox_runner/js_engine.hpp"

namespace {

// Room for the engine's 64 MiB heap, the stack and the program itself, and no more.
constexpr rlim_t kAddressSpaceLimit = 1024ull * 1024ull * 1024ull;

void set_limit(int resource, rlim_t value) {
    rlimit limit{value, value};
    setrlimit(resource, &limit);
}

void wall_in() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) _exit(0);  // the parent went away before the request above
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    prctl(PR_SET_DUMPABLE, 0);
    syscall(SYS_close_range, 3u, ~0u, 0u);
    set_limit(RLIMIT_CORE, 0);
    set_limit(RLIMIT_FSIZE, 0);
    set_limit(RLIMIT_NOFILE, 3);
    set_limit(RLIMIT_AS, kAddressSpaceLimit);
    std::signal(SIGPIPE, SIG_IGN);
}

bool write_all(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(STDOUT_FILENO, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void send_frame(char kind, std::string_view payload) {
    std::string frame = sandbox::wire::frame_header(kind, static_cast<std::uint32_t>(payload.size()));
    frame.append(payload);
    // Nobody is listening any more: stop at once.
    if (!write_all(frame.data(), frame.size())) _exit(0);
}

class FrameConsole : public sandbox_runner::ConsoleSink {
  public:
    void output_line(std::string_view line) override { send_frame(sandbox::wire::kOutputLine, line); }
    void error_line(std::string_view line) override { send_frame(sandbox::wire::kErrorLine, line); }
};

std::string read_script() {
    std::string code;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        code.append(buf, static_cast<std::size_t>(n));
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    wall_in();
    std::uint64_t limit_secs = 0;
    if (argc > 1) limit_secs = std::strtoull(argv[1], nullptr, 10);

    char outcome = sandbox::wire::kPanicked;
    std::string text;
    try {
        std::string code = read_script();
        FrameConsole console;
        sandbox_runner::JsRun run = sandbox_runner::run_js(code, limit_secs, console);
        text = std::move(run.text);
        switch (run.outcome) {
            case sandbox_runner::JsOutcome::Completed:
                outcome = sandbox::wire::kCompleted;
                break;
            case sandbox_runner::JsOutcome::Exception:
                outcome = sandbox::wire::kException;
                break;
            case sandbox_runner::JsOutcome::TimedOut:
                outcome = sandbox::wire::kTimedOut;
                break;
            case sandbox_runner::JsOutcome::RuntimeFailed:
                outcome = sandbox::wire::kRuntimeFailed;
                break;
            case sandbox_runner::JsOutcome::ContextFailed:
                outcome = sandbox::wire::kContextFailed;
                break;
        }
    } catch (...) {
        outcome = sandbox::wire::kPanicked;
        text.clear();
    }
    std::string payload(1, outcome);
    payload += text;
    send_frame(sandbox::wire::kOutcome, payload);
    return 0;
}
