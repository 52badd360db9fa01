#pragma once
// The code sandbox of the `execute_code` tool: JavaScript in the embedded engine, run in a runner
// process of its own (`vexalo-sandbox`) under memory, stack and time limits, and Python handed to
// the page, which runs it and answers through `submit_python_result`.
//
// Every function here blocks its caller until the run has ended; callers run them on the pool for
// blocking work. None of them throws.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/args.hpp"
#include "app/json.hpp"
#include "util/result.hpp"

namespace sandbox {

// The runner program `execute_code` starts: beside this program, or in the build tree's bin.
// Nothing when there is none.
std::optional<std::filesystem::path> runner_program();

struct SandboxImage {
    std::string data;
    std::string mime_type;
    std::optional<std::string> label;
};

// The outcome of one run; the fields are also the keys of its JSON form, in this order.
struct SandboxResult {
    std::string stdout;
    std::string stderr;
    std::int32_t exit_code = 0;  // 0 success, 1 failure, 124 time limit passed
    std::vector<SandboxImage> images;
    std::optional<std::uint64_t> execution_ms;
    std::optional<std::string> runtime;

    // The same result carrying `label` as its runtime, whatever it carried before.
    SandboxResult with_runtime(std::string label) &&;
    // One compact JSON object, keys in field order, absent optional values as null.
    std::string to_tool_output() const;
    // What the model reads when the run failed: the output printed before the failure (cut to the
    // output cap) and then the error, so a failed script still shows how far it got.
    std::string failure_text() const;
    // The output printed before a failure as failure_text gives it: whole up to the output cap,
    // else its first part and the note of its length.
    std::string printed_before_failure() const;
};

inline constexpr const char* kJsRuntimeLabel = "QuickJS (embedded)";
inline constexpr const char* kPythonRuntimeLabel = "Pyodide v0.27.5 (WebAssembly)";
inline constexpr const char* kPythonUnsentLabel = "Pyodide (WebAssembly)";

// Runs JavaScript as a strict global script in a fresh engine; `execution_ms` and `runtime` are
// left unset. A limit too large for the clock means no deadline.
SandboxResult exec_js_code_sync(const std::string& code, std::uint64_t limit_secs);
// exec_js_code_sync with its failures contained, the wall time measured and the QuickJS label.
SandboxResult exec_js_code(const std::string& code, std::uint64_t limit_secs);

// Sends the page the event "sandbox-python-exec" {exec_id, code} and waits for its answer for at
// most `limit_secs` (saturating), then stamps the measured time and the Pyodide label.
SandboxResult exec_python_code(const app::AppHandle& app, const std::string& code, std::uint64_t limit_secs);

// Hands the page's answer to the run waiting under `exec_id`. Errors: no run waits under that id,
// or the waiting side has already gone.
util::Status submit_python_result(const std::string& exec_id, SandboxResult result);
// Forgets the id's waiting entry, if any; its waiter sees the channel closed.
void cleanup_python_channel(const std::string& exec_id);

// Reads a SandboxResult from the page (the `result` argument of `sandbox_python_result`): an object
// with the field names as keys, or an array of the values in field order; stdout, stderr, exit_code
// (signed 32-bit integer) and images required, execution_ms and runtime optional or null.
util::Result<SandboxResult> read_sandbox_result(const app::Json& value);

}  // namespace sandbox
