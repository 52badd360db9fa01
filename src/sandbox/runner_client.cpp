/*
 * Runs one script in a child process of its own and turns the bytes it sends back into a
 * RunnerOutcome. run spawns the program with one end of a socket pair as its standard input and
 * output, sends the code, closes that direction and reads until the stream ends or the kill time
 * passes. A FrameReader splits the bytes into frames, however they arrive, and fills the outcome's
 * bounded texts. The child is then reaped, and its exit status, together with whether an outcome
 * frame was seen, settles the ending. Runs share only the program path, looked up once.
 */
#include "sandbox/runner_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "sandbox/runner_protocol.hpp"
#include "sandbox/sandbox.hpp"
#include "util/unique_fd.hpp"

#ifndef VEXALO_SANDBOX_BUILD_PATH
#define VEXALO_SANDBOX_BUILD_PATH ""
#endif

namespace sandbox::runner {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kRunnerName = "vexalo-sandbox";
// How long a runner may go on after its engine deadline before it is killed: the interrupt stops a
// script within milliseconds, so only a run stuck where the interrupt cannot reach waits this long.
constexpr auto kKillGrace = std::chrono::milliseconds(1000);

// UTF-8 continuation bytes have the form 10xxxxxx; all others, ASCII included, start a character.
// A two-byte character such as C3 A9 is therefore counted once, at C3.
bool is_lead_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

// The runner beside this program, or for the build tree's test and benchmark programs, in its bin.
std::optional<std::string> runner_path() {
    // The search runs once per process and its result is kept, a failed one too: a runner put in
    // place later is not noticed until a restart.
    static const std::optional<std::string> path = []() -> std::optional<std::string> {
        std::error_code ec;
        fs::path self = fs::read_symlink("/proc/self/exe", ec);
        std::vector<fs::path> candidates;
        if (!ec) {
            candidates.push_back(self.parent_path() / kRunnerName);
            // For a program /b/tests/t the candidates are /b/tests/vexalo-sandbox and then
            // /b/bin/vexalo-sandbox; the first executable one wins.
            candidates.push_back(self.parent_path().parent_path() / "bin" / kRunnerName);
        }
        if (*VEXALO_SANDBOX_BUILD_PATH != '\0') candidates.emplace_back(VEXALO_SANDBOX_BUILD_PATH);
        for (const fs::path& p : candidates) {
            if (::access(p.c_str(), X_OK) == 0) return p.string();
        }
        return std::nullopt;
    }();
    return path;
}

// Returns the clock's largest value when the sum would not fit; run takes that value to mean that
// there is no kill time.
Clock::time_point saturating_add(Clock::time_point t, std::uint64_t secs, Clock::duration extra) {
    const auto room = Clock::time_point::max() - t;
    const auto room_secs = std::chrono::duration_cast<std::chrono::seconds>(room).count();
    if (room_secs <= 0 || secs >= static_cast<std::uint64_t>(room_secs)) return Clock::time_point::max();
    Clock::time_point at = t + std::chrono::seconds(static_cast<std::int64_t>(secs));
    // The seconds fitted, but the extra may not, so it is tested separately before it is added.
    if (Clock::time_point::max() - at <= extra) return Clock::time_point::max();
    return at + extra;
}

// A stream socket may accept only part of the data, so the loop goes on from what was taken.
// MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which by default
// would end this process.
bool send_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Feeds the runner's frames, as they arrive in pieces, into the outcome.
class FrameReader {
  public:
    explicit FrameReader(RunnerOutcome& out) : out_(out) {}

    // Pieces need not match frames. An 'O' frame with payload "abc" has 8 bytes; arriving as 4 and
    // 4, the first call stores 4 header bytes, and the second completes the header with one byte
    // and passes on the other 3.
    void feed(const char* data, std::size_t size) {
        while (size > 0) {
            if (header_.size() < wire::kHeaderSize) {
                std::size_t take = std::min(size, wire::kHeaderSize - header_.size());
                header_.append(data, take);
                data += take;
                size -= take;
                if (header_.size() == wire::kHeaderSize) begin_frame();
                continue;
            }
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
            payload(std::string_view(data, take));
            data += take;
            size -= take;
            remaining_ -= take;
            // An empty header_ marks that the next byte begins a new frame.
            if (remaining_ == 0) header_.clear();
        }
    }

    // True once the outcome frame's header is complete; its payload may still be on the way.
    bool finished() const { return finished_; }

  private:
    // The line break is added here and not in payload, so a line that arrives in several pieces
    // gets just one, and an empty line still counts.
    void begin_frame() {
        kind_ = header_[0];
        remaining_ = wire::frame_length(header_);
        first_byte_ = true;
        if (kind_ == wire::kOutputLine) out_.output.start_line();
        if (kind_ == wire::kErrorLine) out_.errors.start_line();
        if (kind_ == wire::kOutcome) finished_ = true;
        // A frame without payload ends with its header.
        if (remaining_ == 0) header_.clear();
    }

    // The payload of an unknown kind is ignored, but feed still counts it off, so the following
    // frame is read from its right start.
    void payload(std::string_view bytes) {
        if (kind_ == wire::kOutputLine) return out_.output.append(bytes);
        if (kind_ == wire::kErrorLine) return out_.errors.append(bytes);
        if (kind_ != wire::kOutcome || bytes.empty()) return;
        // Only the first byte of the frame is the outcome code; the flag keeps later pieces of the
        // same payload from being read as one.
        if (first_byte_) {
            first_byte_ = false;
            out_.ending = ending_of(bytes[0]);
            bytes.remove_prefix(1);
        }
        if (out_.ending == Ending::Completed) {
            out_.value.append(bytes);
        } else if (out_.text.size() < 4096) {
            out_.text.append(bytes.substr(0, 4096 - out_.text.size()));
        }
    }

    static Ending ending_of(char c) {
        switch (c) {
            case wire::kCompleted:
                return Ending::Completed;
            case wire::kException:
                return Ending::Exception;
            case wire::kTimedOut:
                return Ending::TimedOut;
            case wire::kRuntimeFailed:
                return Ending::RuntimeFailed;
            case wire::kContextFailed:
                return Ending::ContextFailed;
            // The runner's own failure code lands here, together with codes this side does not
            // know.
            default:
                return Ending::Panicked;
        }
    }

    RunnerOutcome& out_;
    std::string header_;
    char kind_ = 0;
    std::uint64_t remaining_ = 0;
    bool first_byte_ = false;
    bool finished_ = false;
};

// Blocks until the child has ended and collects its status, without which it would stay a zombie.
// A signal that interrupts the wait just restarts it.
void reap(pid_t pid, int* status) {
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

void CollectedText::start_line() {
    if (!empty()) append("\n");
}

// After the first overflow nothing more is kept, even if a later piece would fit, so the kept text
// is an unbroken beginning of the whole.
void CollectedText::append(std::string_view bytes) {
    if (!cut_) {
        // kept_ never grows past keep_bytes_, so this subtraction cannot wrap.
        std::size_t room = keep_bytes_ - kept_.size();
        if (bytes.size() <= room) {
            kept_.append(bytes);
            kept_chars_ += runner::char_count(bytes);
            return;
        }
        // Cut before a lead byte so the kept text ends on a character boundary.
        std::size_t at = room;
        while (at > 0 && !is_lead_byte(bytes[at])) --at;
        // With room for 2 bytes and "a" followed by a 3-byte character, index 2 is a continuation
        // byte and index 1 a lead byte: "a" is kept and one character is counted as dropped.
        kept_.append(bytes.substr(0, at));
        kept_chars_ += runner::char_count(bytes.substr(0, at));
        bytes.remove_prefix(at);
        cut_ = true;
    }
    // Counting lead bytes lets a character split between two pieces count once.
    dropped_chars_ += runner::char_count(bytes);
}

RunnerOutcome::RunnerOutcome() : output(kKeepBytes), errors(kKeepBytes), value(kKeepBytes) {}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) n += is_lead_byte(c) ? 1 : 0;
    return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_lead_byte(text[i])) {
            // Stops at the lead byte of the character after the last wanted one, so that one keeps
            // all its bytes. For bytes C3 A9 61 62 and n = 2 the cut is at index 3. A text with
            // fewer characters comes back whole.
            if (seen == n) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

}  // namespace sandbox::runner

namespace sandbox {

std::optional<std::filesystem::path> runner_program() {
    std::optional<std::string> path = runner::runner_path();
    if (!path) return std::nullopt;
    return std::filesystem::path(*path);
}

}  // namespace sandbox

namespace sandbox::runner {

RunnerOutcome run(const std::string& code, std::uint64_t limit_secs) {
    RunnerOutcome out;
    // Taken before the spawn, so starting the runner counts towards its kill time.
    const Clock::time_point started = Clock::now();
    std::optional<std::string> program = runner_path();
    if (!program) {
        out.ending = Ending::StartFailed;
        out.text = "找不到沙箱进程 ";
        out.text += kRunnerName;
        return out;
    }

    int sv[2];
    // Close-on-exec keeps both ends out of other programs this process may start meanwhile. The
    // copies made by dup2 below lack that flag, so the runner keeps them.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        out.ending = Ending::StartFailed;
        out.text = std::strerror(errno);
        return out;
    }
    util::UniqueFd ours(sv[0]);
    util::UniqueFd theirs(sv[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The runner gets its socket and nothing else of ours.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // Without these two, signals blocked or ignored in the calling thread or process would stay so
    // in the runner.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Group 0 makes the runner leader of a new process group whose number is its pid, which is
    // what the kills of -pid below rely on.
    posix_spawnattr_setpgroup(&attr, 0);
    // The attributes set above take effect only when their flags are named here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::string limit_text = std::to_string(limit_secs);
    std::string program_text = *program;
    char* argv[] = {program_text.data(), limit_text.data(), nullptr};
    // The runner starts with an empty environment and sees none of this process's variables.
    char* envp[] = {nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // If this process kept the runner's end open, the stream would not end when the runner exits
    // and the read loop would go on waiting.
    theirs.reset();
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        out.ending = Ending::StartFailed;
        out.text = std::strerror(rc);
        return out;
    }

    // The runner reads the whole script before it writes anything, so writing first cannot block
    // against its output. A runner that died early makes the send fail; its end shows below.
    send_all(ours.get(), code);
    ::shutdown(ours.get(), SHUT_WR);

    // With a limit of 5 seconds the kill time is 6 seconds after `started`.
    const Clock::time_point kill_at = saturating_add(started, limit_secs, kKillGrace);
    FrameReader reader(out);
    bool killed = false;
    char buf[65536];
    for (;;) {
        int wait_ms = -1;
        if (kill_at != Clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - Clock::now()).count();
            if (left <= 0) {
                ::kill(-pid, SIGKILL);
                killed = true;
                break;
            }
            // Capped so that the value fits an int; the loop works out the rest anew each time.
            // With 101 seconds left it waits for at most 60, then for the remaining 41.
            wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
        }
        pollfd p{ours.get(), POLLIN, 0};
        int n = ::poll(&p, 1, wait_ms);
        // The child has to be killed before leaving, or the reaping below could wait on one that
        // is still running.
        if (n < 0 && errno != EINTR) {
            ::kill(-pid, SIGKILL);
            killed = true;
            break;
        }
        // A timeout or an interruption brought no data; going back to the top tests the kill time
        // again.
        if (n <= 0) continue;
        ssize_t got = ::recv(ours.get(), buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        // Zero means the runner's end is closed. Frames already fed stay in the outcome.
        if (got <= 0) break;
        reader.feed(buf, static_cast<std::size_t>(got));
    }
    int status = 0;
    reap(pid, &status);

    // A runner killed after its outcome frame had begun goes to the next branch instead: death by
    // signal makes it Crashed, except that a reported TimedOut stands.
    if (killed && !reader.finished()) {
        out.ending = Ending::Killed;
    } else if (!reader.finished() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // No outcome, or an outcome followed by an abnormal end: the run cannot be trusted.
        if (out.ending != Ending::TimedOut) out.ending = Ending::Crashed;
    }
    return out;
}

}  // namespace sandbox::runner
