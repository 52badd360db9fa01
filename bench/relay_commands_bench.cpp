// Figures for the relay commands through the real command table against loopback fakes: one Feishu
// onboarding (endpoint call, handshake and close, encryption, the locked save), one DingTalk
// onboarding, and how long `start_feishu_remote_relay_cmd` takes to answer (bounded below by the
// 0.8 s of stable connection its wait requires). Targets: onboarding under 100 ms, start under 1.1 s.
// Each figure is the median [min–max] of its rounds; fails when a call fails or the fakes did not
// see one handshake a round.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "program/command_table.hpp"
#include "app/dispatch.hpp"
#include "program/startup.hpp"
#include "fakes/dingtalk_fake.hpp"
#include "fakes/http_server.hpp"
#include "fakes/websocket_server.hpp"
#include "util/base64.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Turns the asynchronous submit into a blocking call. The callback may capture the promise by
// reference because `get` does not return before the answer is set; a second answer would throw.
app::Json run_call(const std::string& name, app::Json args) {
    std::promise<app::Answer> answer;
    auto future = answer.get_future();
    program::submit(app::Call{name, std::move(args), false,
                          [&answer](app::Answer a) { answer.set_value(std::move(a)); }});
    auto a = future.get();
    // A rejected call is given the same shape as a failed one, so callers need to test only `ok`.
    if (!a.resolved) return app::Json{{"ok", false}, {"error", a.body}};
    return app::Json::parse(a.body);
}

struct Figure {
    std::vector<double> ms;
    // Needs at least one recorded round. It sorts the samples in place, so their round order is
    // lost.
    void print(const char* what, double target_ms) {
        std::sort(ms.begin(), ms.end());
        // For an even count this is the upper of the two middle values: index 15 of 30 rounds,
        // index 2 of 5.
        const double median = ms[ms.size() / 2];
        // A ratio above 1 means the target was met: a 50 ms median against 100 ms prints 2.00x. A
        // missed target is only printed and does not change the exit status.
        std::printf("%s: median %.1f ms [%.1f–%.1f] over %zu rounds; target < %.0f ms (ratio %.2fx)\n", what,
                    median, ms.front(), ms.back(), ms.size(), target_ms, target_ms / median);
    }
};

// The clock covers everything the callable does, so work added to a round counts in its figure.
// The first failing round ends the series and leaves no sample.
template <class F>
bool timed_rounds(int rounds, Figure& figure, F&& round) {
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        if (!round()) return false;
        figure.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return true;
}

}  // namespace

int main() {
    char home_template[] = "/tmp/vexalo-relay-cmd-bench-XXXXXX";
    // mkdtemp fills in the template in place, so the array must be writable and `home` points into
    // it.
    const char* home = ::mkdtemp(home_template);
    if (home == nullptr) return 1;
    ::setenv("HOME", home, 1);
    ::setenv("VEXALO_MASTER_KEY", util::base64_encode(std::string(32, '\x09')).c_str(), 1);

    fakes::HttpServer feishu;
    fakes::WebSocketServer feishu_ws;
    // The endpoint's answer sends the client on to the WebSocket fake. The first raw literal ends
    // with the opening quote of the URL value and the second begins with its closing quote, so the
    // address lands inside a JSON string.
    feishu.route("POST", "/callback/ws/endpoint", [&](const fakes::RecordedRequest&) {
        return fakes::Response::json(R"({"code":0,"msg":"ok","data":{"URL":")" +
                                     feishu_ws.url("/ws?device_id=D&service_id=42&access_key=A&ticket=T") +
                                     R"(","ClientConfig":{"ReconnectNonce":0,"PingInterval":120}}})");
    });
    fakes::DingtalkFake dingtalk;
    ::setenv("VEXALO_DINGTALK_OPEN_BASE_URL", dingtalk.base_url().c_str(), 1);
    ::setenv("VEXALO_FEISHU_OPEN_BASE_URL", feishu.base_url().c_str(), 1);
    // Called after the environment is set, so that whatever it reads from there already names the
    // temporary home and the fakes.
    program::prepare_backend();

    constexpr int kOnboardRounds = 30;
    constexpr int kStartRounds = 5;
    Figure feishu_onboard, dingtalk_onboard, start;
    bool ok = timed_rounds(kOnboardRounds, feishu_onboard, [&] {
        auto r = run_call(
            "onboard_feishu_websocket_cmd",
            {{"req",
              {{"app_id", "cli_x"}, {"app_secret", "sec-bench"}, {"open_base_url", feishu.base_url()}}}});
        if (!r.value("ok", false)) std::fprintf(stderr, "feishu onboarding: %s\n", r.dump().c_str());
        return r.value("ok", false);
    });
    // Once `ok` is false the short circuit skips all later rounds and checks, and control goes
    // straight to the cleanup.
    ok = ok && timed_rounds(kOnboardRounds, dingtalk_onboard, [&] {
             auto r = run_call("onboard_dingtalk_stream_cmd", {{"req",
                                                                {{"app_id", "ding_x"},
                                                                 {"app_secret", "sec-bench"},
                                                                 {"open_base_url", dingtalk.base_url()}}}});
             if (!r.value("ok", false)) std::fprintf(stderr, "dingtalk onboarding: %s\n", r.dump().c_str());
             return r.value("ok", false);
         });
    // Checked before the start rounds, which add handshakes of their own to the Feishu fake; until
    // then exactly one per onboarding is expected.
    ok = ok && feishu_ws.upgrades().size() == kOnboardRounds &&
         dingtalk.ws.upgrades().size() == kOnboardRounds;
    // Each round stops the relay again so that the next one can answer "started" anew.
    ok = ok && timed_rounds(kStartRounds, start, [&] {
             auto r = run_call("start_feishu_remote_relay_cmd", {{"req", app::Json::object()}});
             // `data` is looked at only after `ok` holds, since an error answer made by `run_call`
             // has no such field.
             const bool started = r.value("ok", false) && r["data"].value("start_result", "") == "started";
             if (!started) std::fprintf(stderr, "start: %s\n", r.dump().c_str());
             (void)run_call("stop_feishu_remote_relay_cmd", app::Json::object());
             return started;
         });
    // Only a lower bound of 35 here: unlike the onboarding check, extra handshakes are accepted.
    ok = ok && feishu_ws.upgrades().size() >= kOnboardRounds + kStartRounds;
    std::error_code ec;
    // Runs before the result is looked at, so a failed run removes its directory too; the
    // error-code form keeps a failed removal from throwing.
    std::filesystem::remove_all(home, ec);
    if (!ok) {
        std::fprintf(stderr, "a round failed or the fakes saw the wrong number of handshakes\n");
        return 1;
    }
    feishu_onboard.print("Feishu onboarding (endpoint, handshake, close, save)", 100);
    dingtalk_onboard.print("DingTalk onboarding (open call, handshake, close, save)", 100);
    start.print("start_feishu_remote_relay_cmd answer", 1100);
    // _Exit is not required to flush stdio, so without this the figures could be lost when output
    // goes to a pipe or file.
    std::fflush(stdout);
    // Ends the process without running destructors or waiting for background threads.
    std::_Exit(0);
}
