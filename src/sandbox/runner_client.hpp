#pragma once
// The parent side of one JavaScript run in the runner process (internal to the sandbox module).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sandbox::runner {

// A text collected from the runner, kept up to a bound so that a script printing without end
// cannot exhaust this process; what goes past the bound is counted, not kept.
class CollectedText {
  public:
    explicit CollectedText(std::size_t keep_bytes) : keep_bytes_(keep_bytes) {}
    // A new line: "\n" first unless the text is still empty.
    void start_line();
    void append(std::string_view bytes);
    bool empty() const { return kept_.empty() && dropped_chars_ == 0; }
    bool overflowed() const { return dropped_chars_ > 0; }
    const std::string& kept() const { return kept_; }
    std::size_t char_count() const { return kept_chars_ + dropped_chars_; }

  private:
    std::size_t keep_bytes_;
    std::string kept_;
    std::size_t kept_chars_ = 0;
    std::size_t dropped_chars_ = 0;
    bool cut_ = false;
};

enum class Ending {
    Completed,  // text: the completion value
    Exception,
    TimedOut,       // stopped by the engine's interrupt
    RuntimeFailed,  // text: the engine's error
    ContextFailed,  // text: the engine's error
    Panicked,       // the runner reported a failure of its own
    Killed,         // ended by us at the wall-clock limit
    Crashed,        // ended without its outcome (a signal or an abnormal exit)
    StartFailed,    // text: why the runner could not be started
};

struct RunnerOutcome {
    Ending ending = Ending::Crashed;
    CollectedText output;
    CollectedText errors;
    CollectedText value;
    std::string text;  // RuntimeFailed, ContextFailed, StartFailed
    RunnerOutcome();
};

// Bytes of each collected text kept in memory.
inline constexpr std::size_t kKeepBytes = 4u * 1024u * 1024u;

// Counts characters the way the sandbox's output cap does: one per UTF-8 lead byte.
std::size_t char_count(std::string_view text);
// The first `n` characters of `text`.
std::string_view first_chars(std::string_view text, std::size_t n);

// Runs `code` in a fresh runner with the engine's deadline at `limit_secs`; the runner is killed
// when it has not ended shortly after that.
RunnerOutcome run(const std::string& code, std::uint64_t limit_secs);

}  // namespace sandbox::runner
