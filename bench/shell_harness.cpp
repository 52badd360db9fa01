// vexalo-shell-harness: the real program (same start-up, shell and page) whose command table has
// four extra rows for measuring and testing the bridge:
//   bench_echo {value}             answers the value
//   bench_emit {count}             emits `count` "bench-event" events {i}, then answers count
//   bench_stream {count, onEvent}  sends `count` channel messages {i}, then answers count
//   bench_read_clipboard {}        answers the text the desktop clipboard holds
// With VEXALO_BENCH_T0_NS (CLOCK_REALTIME nanoseconds taken just before exec) it prints
// "first-message-ms <ms>" on stdout when the page's first message arrives and exits at once.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/dispatch.hpp"
#include "app/events.hpp"
#include "commands/register.hpp"
#include "platform/clipboard_reader.hpp"
#include "shell/run.hpp"

namespace {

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
        const long long start = std::atoll(t0);
        hooks.on_first_message = [start] {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
            std::printf("first-message-ms %.1f\n", static_cast<double>(ns - start) / 1e6);
            std::fflush(stdout);
            std::_Exit(0);
        };
    }
    return shell::run(argc, argv, std::move(hooks));
}
