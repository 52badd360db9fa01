#pragma once
// One JavaScript run inside the runner process: a fresh QuickJS runtime and context with the
// sandbox's limits, a `console` of four functions and nothing else from the host.
#include <cstdint>
#include <string>
#include <string_view>

#include "quickjs.h"

namespace sandbox_runner {

// Where console lines go while the script runs.
class ConsoleSink {
  public:
    virtual ~ConsoleSink() = default;
    virtual void output_line(std::string_view line) = 0;
    virtual void error_line(std::string_view line) = 0;
};

enum class JsOutcome { Completed, Exception, TimedOut, RuntimeFailed, ContextFailed };

struct JsRun {
    JsOutcome outcome = JsOutcome::Completed;
    std::string text;  // the completion value as text, or the engine's error
};

// Runs `code` as a strict global script. Memory 64 MiB, stack 512 KiB, and an interrupt at
// now + `limit_secs` (saturating: a limit beyond the clock's range never fires). The runtime and
// context exist only for this call. Promise jobs are never run.
JsRun run_js(const std::string& code, std::uint64_t limit_secs, ConsoleSink& console);

// The text of a value: strings as they are, numbers in shortest round-trip fixed notation ("inf",
// "-inf", "NaN"), true/false/null/undefined, anything else through the global JSON.stringify when
// that gives a string, else "[object]". Never leaves an exception pending.
std::string js_value_to_string(JSContext* ctx, JSValueConst value);

}  // namespace sandbox_runner
