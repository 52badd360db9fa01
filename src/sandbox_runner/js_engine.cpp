#include "sandbox_runner/js_engine.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace sandbox_runner {

namespace {

constexpr std::size_t kMemoryLimit = 64u * 1024u * 1024u;
constexpr std::size_t kStackLimit = 512u * 1024u;
// The runtime allocates nothing when it cannot: its only failure is memory.
constexpr const char* kOutOfMemory = "out of memory";

using Clock = std::chrono::steady_clock;

struct Deadline {
    Clock::time_point at;
    std::atomic<bool> timed_out{false};
};

// now + limit, or the clock's end when the sum would not fit.
Clock::time_point deadline_after(std::uint64_t limit_secs) {
    const Clock::time_point now = Clock::now();
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    if (room <= 0 || limit_secs >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
    return now + std::chrono::seconds(static_cast<std::int64_t>(limit_secs));
}

int on_interrupt(JSRuntime*, void* opaque) {
    auto* d = static_cast<Deadline*>(opaque);
    if (Clock::now() >= d->at) {
        d->timed_out.store(true, std::memory_order_release);
        return 1;
    }
    return 0;
}

struct ConsoleState {
    ConsoleSink* sink = nullptr;
    bool failed = false;  // an exception of ours inside a console function
};

std::string joined_arguments(JSContext* ctx, int argc, JSValueConst* argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
        if (i > 0) line += ' ';
        line += js_value_to_string(ctx, argv[i]);
    }
    return line;
}

enum class ConsoleTarget { Log, Warn, Error };

template <ConsoleTarget target>
JSValue console_write(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
    auto* state = static_cast<ConsoleState*>(JS_GetContextOpaque(ctx));
    // C++ exceptions must not cross the engine's C frames.
    try {
        std::string line = joined_arguments(ctx, argc, argv);
        if constexpr (target == ConsoleTarget::Log) state->sink->output_line(line);
        if constexpr (target == ConsoleTarget::Warn) state->sink->output_line("[warn] " + line);
        if constexpr (target == ConsoleTarget::Error) state->sink->error_line(line);
    } catch (...) {
        state->failed = true;
        return JS_ThrowInternalError(ctx, "console failed");
    }
    return JS_UNDEFINED;
}

// Sets `obj.name = value`, taking ownership of `value`; false when the engine refused.
bool set_property(JSContext* ctx, JSValueConst obj, const char* name, JSValue value) {
    return JS_SetPropertyStr(ctx, obj, name, value) >= 0;
}

bool install_console(JSContext* ctx) {
    JSValue console = JS_NewObject(ctx);
    if (JS_IsException(console)) return false;
    JSValue log = JS_NewCFunction(ctx, console_write<ConsoleTarget::Log>, "log", 0);
    bool ok = !JS_IsException(log);
    // `info` is the very function object of `log`.
    ok = ok && set_property(ctx, console, "log", JS_DupValue(ctx, log));
    ok = ok && set_property(ctx, console, "info", JS_DupValue(ctx, log));
    JS_FreeValue(ctx, log);
    ok = ok && set_property(ctx, console, "warn",
                            JS_NewCFunction(ctx, console_write<ConsoleTarget::Warn>, "warn", 0));
    ok = ok && set_property(ctx, console, "error",
                            JS_NewCFunction(ctx, console_write<ConsoleTarget::Error>, "error", 0));
    JSValue global = JS_GetGlobalObject(ctx);
    ok = ok && set_property(ctx, global, "console", JS_DupValue(ctx, console));
    JS_FreeValue(ctx, global);
    JS_FreeValue(ctx, console);
    return ok;
}

void drop_pending_exception(JSContext* ctx) {
    JS_FreeValue(ctx, JS_GetException(ctx));
}

std::string number_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // Fixed notation of the shortest digits that read back to the same number: 1e21 is written out
    // in full, 1e-7 as 0.0000001. The longest such text (about 330 bytes) fits.
    std::array<char, 512> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
    if (ec != std::errc()) return "NaN";
    return std::string(buf.data(), end);
}

std::string stringified(JSContext* ctx, JSValueConst value) {
    std::string out = "[object]";
    JSValue global = JS_GetGlobalObject(ctx);
    JSValue json = JS_GetPropertyStr(ctx, global, "JSON");
    JSValue stringify = JS_IsException(json) ? JS_EXCEPTION : JS_GetPropertyStr(ctx, json, "stringify");
    if (JS_IsFunction(ctx, stringify)) {
        JSValue text = JS_Call(ctx, stringify, json, 1, &value);
        if (JS_IsString(text)) {
            out = js_value_to_string(ctx, text);
        } else if (JS_IsException(text)) {
            drop_pending_exception(ctx);
        }
        JS_FreeValue(ctx, text);
    } else if (JS_IsException(stringify) || JS_IsException(json)) {
        drop_pending_exception(ctx);
    }
    JS_FreeValue(ctx, stringify);
    JS_FreeValue(ctx, json);
    JS_FreeValue(ctx, global);
    return out;
}

// Owns the runtime and the context of one run and frees them in order, whatever the path.
struct Engine {
    JSRuntime* rt = nullptr;
    JSContext* ctx = nullptr;
    ~Engine() {
        if (ctx != nullptr) JS_FreeContext(ctx);
        if (rt != nullptr) JS_FreeRuntime(rt);
    }
};

}  // namespace

std::string js_value_to_string(JSContext* ctx, JSValueConst value) {
    const int tag = JS_VALUE_GET_TAG(value);
    switch (tag) {
        case JS_TAG_STRING: {
            std::size_t len = 0;
            const char* s = JS_ToCStringLen(ctx, &len, value);
            if (s == nullptr) {
                drop_pending_exception(ctx);
                return "";
            }
            std::string out(s, len);
            JS_FreeCString(ctx, s);
            return out;
        }
        case JS_TAG_INT:
            return std::to_string(JS_VALUE_GET_INT(value));
        case JS_TAG_BOOL:
            return JS_VALUE_GET_BOOL(value) ? "true" : "false";
        case JS_TAG_NULL:
            return "null";
        case JS_TAG_UNDEFINED:
            return "undefined";
        default:
            break;
    }
    if (JS_TAG_IS_FLOAT64(tag)) return number_text(JS_VALUE_GET_FLOAT64(value));
    return stringified(ctx, value);
}

JsRun run_js(const std::string& code, std::uint64_t limit_secs, ConsoleSink& console) {
    Engine engine;
    engine.rt = JS_NewRuntime();
    if (engine.rt == nullptr) return {JsOutcome::RuntimeFailed, kOutOfMemory};
    JS_SetMemoryLimit(engine.rt, kMemoryLimit);
    JS_SetMaxStackSize(engine.rt, kStackLimit);
    // Atomics.wait would block the thread where the interrupt cannot reach it.
    JS_SetCanBlock(engine.rt, 0);

    Deadline deadline;
    deadline.at = deadline_after(limit_secs);
    JS_SetInterruptHandler(engine.rt, on_interrupt, &deadline);

    engine.ctx = JS_NewContext(engine.rt);
    if (engine.ctx == nullptr) return {JsOutcome::ContextFailed, kOutOfMemory};
    ConsoleState state{&console, false};
    JS_SetContextOpaque(engine.ctx, &state);
    if (!install_console(engine.ctx)) throw std::runtime_error("console could not be built");

    // JS_Eval reads up to the terminating NUL that std::string guarantees.
    JSValue value = JS_Eval(engine.ctx, code.c_str(), code.size(), "<sandbox>",
                            JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
    JsRun run;
    if (deadline.timed_out.load(std::memory_order_acquire)) {
        run.outcome = JsOutcome::TimedOut;
        if (JS_IsException(value)) drop_pending_exception(engine.ctx);
    } else if (JS_IsException(value)) {
        // The thrown value is not read: its conversion could run more script.
        drop_pending_exception(engine.ctx);
        run.outcome = JsOutcome::Exception;
    } else {
        // The interrupt stays installed here: converting the value may run a stringify of any size.
        run.text = js_value_to_string(engine.ctx, value);
        run.outcome =
            deadline.timed_out.load(std::memory_order_acquire) ? JsOutcome::TimedOut : JsOutcome::Completed;
        if (run.outcome == JsOutcome::TimedOut) run.text.clear();
    }
    JS_FreeValue(engine.ctx, value);
    if (state.failed) throw std::runtime_error("console failed");
    return run;
}

}  // namespace sandbox_runner
