// vexalo-ipc: runs commands through the real command table against the state under $HOME, the same
// road the page takes, without a window.
//
//   vexalo-ipc [--events] NAME [JSON]   one call; prints the envelope as one line (exit 0), or the
//                                       rejection on stderr (exit 2); --events first prints each event
//   vexalo-ipc --stdio                  JSON lines {"id","cmd","args"} in; events, {"id","reply"} and
//                                       {"id","rejected"} out as they happen; exits once stdin is
//                                       closed and every call has answered
//   --setup (with either form)          runs the window's setup step first: the scheduler and
//                                       heartbeat loops run headless for as long as the process does,
//                                       and pending memory maintenance is replayed
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <iostream>
#include <mutex>
#include <string>

#include "program/command_table.hpp"
#include "app/dispatch.hpp"
#include "app/json_depth.hpp"
#include "util/text.hpp"
#include "app/events.hpp"
#include "program/setup_step.hpp"
#include "program/startup.hpp"
#include "logging/logging.hpp"
#include "util/excerpt.hpp"

namespace {

// Keeps each line written to stdout whole.
std::mutex g_out_mutex;

void write_line(const std::string& line) {
    std::lock_guard lock(g_out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class StdoutSink : public app::EventSink {
public:
    explicit StdoutSink(bool enabled) : enabled_(enabled) {}
    void event(std::string_view name, const std::string& payload_json) override {
        if (!enabled_) return;
        write_line("{\"event\":" + app::Json(std::string(name)).dump() + ",\"payload\":" + payload_json + "}");
    }
    void channel(std::uint64_t id, const std::string& message_json) override {
        if (!enabled_) return;
        write_line("{\"channel\":" + std::to_string(id) + ",\"message\":" + message_json + "}");
    }

private:
    bool enabled_;
};

// Set (to any non-empty value) only by tests: two extra commands, test_throwing_sync_cmd and
// test_throwing_async_cmd, whose handlers throw with the text of their "why" argument, so a test can
// watch what a throwing handler does to the driver.
constexpr const char* kThrowingCommandsVariable = "VEXALO_TEST_THROWING_COMMANDS";

const app::CommandTable* throwing_table() {
    const char* v = std::getenv(kThrowingCommandsVariable);
    if (v == nullptr || *v == '\0') return nullptr;
    static const app::CommandTable table = [] {
        (void)program::command_table();  // puts the program's failure report (the log) in place
        app::CommandTable t;
        auto thrower = [](const app::Args& a) -> app::ApiResponse { throw std::runtime_error(a.text(0)); };
        // Added as rows, not by name literal: the page's command list is read from add_sync/add_async
        // calls, and these belong to the driver alone.
        t.add({"test_throwing_sync_cmd", app::Runs::Sync, {app::arg::text("why")}, thrower});
        t.add({"test_throwing_async_cmd", app::Runs::Async, {app::arg::text("why")}, thrower});
        return t;
    }();
    return &table;
}

void submit(app::Call call) {
    if (const app::CommandTable* extra = throwing_table(); extra != nullptr && extra->find(call.name) != nullptr) {
        app::submit(*extra, std::move(call));
        return;
    }
    program::submit(std::move(call));
}

int usage() {
    std::fputs("用法: vexalo-ipc [--setup] [--events] 命令名 [JSON 参数]\n       vexalo-ipc [--setup] --stdio\n", stderr);
    return 64;
}

int run_one(const std::string& name, const std::string& args_text) {
    app::Json payload = app::Json::object();
    if (!args_text.empty()) {
        if (app::json_nesting_exceeds(args_text)) {
            std::fputs((std::string(app::kJsonTooDeepText) + "\n").c_str(), stderr);
            return 64;
        }
        if (!app::json_text_has_nul(args_text)) payload = app::Json::parse(args_text, nullptr, false);
        if (app::json_text_has_nul(args_text) || payload.is_discarded()) {
            std::fputs("参数不是有效的 JSON\n", stderr);
            return 64;
        }
    }
    // Guards done and result; cv waits on it.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    app::Answer result;
    submit(app::Call{name, std::move(payload), false, [&](app::Answer a) {
                              std::lock_guard lock(m);
                              result = std::move(a);
                              done = true;
                              cv.notify_all();
                          }});
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    if (result.resolved) {
        write_line(result.body);
        return 0;
    }
    std::fputs((result.body + "\n").c_str(), stderr);
    return 2;
}

int run_stdio() {
    // Guards pending; cv waits on it.
    std::mutex m;
    std::condition_variable cv;
    std::size_t pending = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        if (app::json_nesting_exceeds(line)) {
            write_line(app::Json{{"error", std::string(app::kJsonTooDeepText)}, {"line", util::excerpt(line)}}.dump(
                -1, ' ', false, app::Json::error_handler_t::replace));
            continue;
        }
        app::Json msg = app::json_text_has_nul(line) ? app::Json(app::Json::value_t::discarded)
                                                     : app::Json::parse(line, nullptr, false);
        if (msg.is_discarded() || !msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
            write_line(app::Json{{"error", "无效的输入行"}, {"line", util::excerpt(line)}}.dump(
                -1, ' ', false, app::Json::error_handler_t::replace));
            continue;
        }
        app::Json id = msg.value("id", app::Json());
        app::Json args = msg.value("args", app::Json::object());
        {
            std::lock_guard lock(m);
            ++pending;
        }
        submit(app::Call{msg["cmd"].get<std::string>(), std::move(args), false, [&, id](app::Answer a) {
                                  std::string idj = id.dump();
                                  if (a.resolved) {
                                      write_line("{\"id\":" + idj + ",\"reply\":" + a.body + "}");
                                  } else {
                                      write_line("{\"id\":" + idj + ",\"rejected\":" + app::Json(a.body).dump(-1, ' ', false, app::Json::error_handler_t::replace) + "}");
                                  }
                                  std::lock_guard lock(m);
                                  --pending;
                                  cv.notify_all();
                              }});
    }
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return pending == 0; });
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool events = false;
    bool stdio = false;
    bool setup = false;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--events") {
            events = true;
        } else if (a == "--stdio") {
            stdio = true;
        } else if (a == "--setup") {
            setup = true;
        } else {
            break;
        }
    }
    if (!stdio && i >= argc) return usage();

    program::prepare_backend();
    app::set_event_sink(std::make_shared<StdoutSink>(events || stdio));
    if (setup) program::setup_step();

    int rc = stdio ? run_stdio() : run_one(argv[i], i + 1 < argc ? argv[i + 1] : "");
    std::fflush(stdout);
    // The log writers get a moment to write what this run recorded; _Exit would drop their queues.
    logging::flush_logs();
    program::finish_backend();
    // Background work (a relay, a maintenance worker) does not hold the driver open.
    std::_Exit(rc);
}
