// vexalo-shell-harness: the real program (same start-up, shell and page) whose command table has
// four extra rows for measuring and testing the bridge:
//   bench_echo {value}             answers the value
//   bench_emit {count}             emits `count` "bench-event" events {i}, then answers count
//   bench_stream {count, onEvent}  sends `count` channel messages {i}, then answers count
//   bench_emit_later {count, delayMs}
//                                  answers at once; a thread of its own then emits `count`
//                                  "bench-later" events {i, at_us} `delayMs` apart, at_us the wall
//                                  clock (CLOCK_REALTIME, microseconds) when each was emitted
//   bench_read_clipboard {}        answers the text the desktop clipboard holds
// With VEXALO_BENCH_T0_NS (CLOCK_REALTIME nanoseconds taken just before exec) it prints
// "first-message-ms <ms>" on stdout when the page's first message arrives, "page-ready-ms <ms>" when
// the page says its first views are up (its "ready" message), and exits then (with
// VEXALO_BENCH_KEEP_OPEN it stays open, for vexalo-screen-watch to see it drawn); before them, one line
// "mark <name> <ms> [<path>]" for each start-up mark of the shell (shell/marks.hpp).
// With VEXALO_BENCH_KEY_PROBE as well, the page gets a probe that sends one bench_echo call when the
// composer first takes a typed character (its first input event), and the harness prints
// "keystroke-ms <ms>" when that call arrives: the start-up bench types into the window from the
// moment it is mapped (vexalo-screen-watch with VEXALO_WATCH_KEYS) and so times when the composer
// first accepts a keystroke.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/dispatch.hpp"
#include "app/events.hpp"
#include "commands/register.hpp"
#include "platform/clipboard_reader.hpp"
#include "shell/marks.hpp"
#include "shell/run.hpp"

namespace {

long long start_ns = 0;
bool keep_open = false;
bool key_probe = false;

constexpr const char* kKeyProbe = R"JS((function () {
  var sent = false;
  document.addEventListener('input', function (e) {
    var t = e.target;
    if (sent || !t || !t.matches || !t.matches('.composer textarea')) return;
    sent = true;
    window.__VEXALO_IPC__.invoke('bench_echo', { value: 'keystroke' });
  }, true);
})();)JS";

double ms_since_start() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    return static_cast<double>(ns - start_ns) / 1e6;
}

void print_mark(const char* name, const char* detail) {
    // One call per line: stdio's lock keeps lines of different threads whole.
    const double ms = ms_since_start();
    std::printf("mark %s %.1f%s%s\n", name, ms, detail ? " " : "", detail ? detail : "");
    if (key_probe && std::strcmp(name, "command") == 0 && detail && std::strcmp(detail, "bench_echo") == 0) {
        std::printf("keystroke-ms %.1f\n", ms);
    }
    if (std::strcmp(name, "page-ready") == 0) {
        std::printf("page-ready-ms %.1f\n", ms);
        std::fflush(stdout);
        if (!keep_open) std::_Exit(0);
    }
}

const app::CommandTable& harness_table() {
    static const app::CommandTable* table = [] {
        auto* t = new app::CommandTable();
        commands::register_all(*t);
        t->add_sync("bench_echo", {app::arg::json("value")}, [](const app::Args& a) {
            return app::ApiResponse::success(app::OrderedJson(a.json(0)));
        });
        t->add_sync("bench_emit", {app::arg::u32("count")}, [](const app::Args& a) {
            for (std::uint32_t i = 0; i < a.u32(0); ++i) app::emit("bench-event", app::OrderedJson{{"i", i}});
            return app::ApiResponse::success(a.u32(0));
        });
        t->add_sync("bench_stream", {app::arg::u32("count"), app::arg::channel("onEvent")},
                    [](const app::Args& a) {
                        for (std::uint32_t i = 0; i < a.u32(0); ++i)
                            a.channel(1).send(app::OrderedJson{{"i", i}});
                        return app::ApiResponse::success(a.u32(0));
                    });
        t->add_sync("bench_emit_later", {app::arg::u32("count"), app::arg::u32("delayMs")},
                    [](const app::Args& a) {
                        const std::uint32_t count = a.u32(0);
                        const std::uint32_t delay_ms = a.u32(1);
                        std::thread([count, delay_ms] {
                            for (std::uint32_t i = 0; i < count; ++i) {
                                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                                timespec now{};
                                clock_gettime(CLOCK_REALTIME, &now);
                                const long long us = static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000;
                                app::emit("bench-later", app::OrderedJson{{"i", i}, {"at_us", us}});
                            }
                        }).detach();
                        return app::ApiResponse::success(count);
                    });
        t->add_sync("bench_read_clipboard", {}, [](const app::Args&) {
            auto reader = platform::open_clipboard_reader();
            if (!reader.ok()) return app::ApiResponse::error_text(reader.error());
            auto text = (*reader)->read_text();
            if (!text.ok()) return app::ApiResponse::error_text(text.error());
            return app::ApiResponse::success(*text);
        });
        return t;
    }();
    return *table;
}

}  // namespace

int main(int argc, char** argv) {
    shell::RunHooks hooks;
    hooks.invoke = [](app::Call call) { app::submit(harness_table(), std::move(call)); };
    if (const char* t0 = std::getenv("VEXALO_BENCH_T0_NS")) {
        start_ns = std::atoll(t0);
        keep_open = std::getenv("VEXALO_BENCH_KEEP_OPEN") != nullptr;
        // Ended from outside, it gets no chance to flush: every line goes out whole as it is printed.
        if (keep_open) std::setvbuf(stdout, nullptr, _IOLBF, 0);
        key_probe = std::getenv("VEXALO_BENCH_KEY_PROBE") != nullptr;
        if (key_probe) hooks.page_script = kKeyProbe;
        shell::set_mark_sink(print_mark);
        hooks.on_first_message = [] { std::printf("first-message-ms %.1f\n", ms_since_start()); };
    }
    return shell::run(argc, argv, std::move(hooks));
}
