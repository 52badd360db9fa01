// Session store figures on generated fixtures: the session list over 10,000 sessions (cold scan,
// cached, its first page, and the rescan once the list's lifetime has run out with no folder
// changed, by a look at every folder and with the folders watched), the detail tail and a deep
// page of a 100,000-line log, and recording one exchange.
// Floors that do the same work by hand: every state.json read and parsed (the cold list), the
// cached list's reply copied (the cached list and its first page), the folder walked with a look at
// each session's two files (the rescan), the last 200 lines of the log read from its end and
// parsed (the detail tail).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "program/command_table.hpp"
#include "session/session.hpp"

namespace fs = std::filesystem;

namespace {

fs::path g_sessions;
std::chrono::steady_clock::time_point g_made;

void make_fixture() {
    char tmpl[] = "/tmp/vexalo-bench-XXXXXX";
    fs::path home = mkdtemp(tmpl);
    setenv("HOME", home.c_str(), 1);
    g_sessions = home / ".vexalo" / "work" / "sessions";
    for (int i = 0; i < 10000; ++i) {
        fs::path dir = g_sessions / ("s" + std::to_string(i));
        fs::create_directories(dir);
        std::ofstream(dir / "state.json")
            << "{\"id\":\"s" << i << "\",\"state\":\"active\",\"updated_at\":\"2025-01-" << (1 + i % 28)
            << "T00:00:00+00:00\",\"message_count\":4,\"title\":\"会话 " << i << "\"}";
    }
    fs::path big = g_sessions / "big";
    fs::create_directories(big);
    std::ofstream out(big / "messages.jsonl");
    for (int i = 0; i < 100000; ++i)
        out << "{\"content\":\"第 " << i << " 条消息，内容长度接近真实对话里的一句话。\",\"role\":\""
            << (i % 2 ? "assistant" : "user") << "\",\"timestamp\":\"2025-01-01T00:00:00+00:00\"}\n";
    std::ofstream(big / "state.json") << "{\"message_count\":100000}";
    g_made = std::chrono::steady_clock::now();
}

std::string dispatch(const std::string& name, const app::Json& args) {
    std::string body;
    app::dispatch(program::command_table(),
                  {name, args, false, [&](app::Answer a) { body = std::move(a.body); }});
    return body;
}

void BM_ListSessionsCold(benchmark::State& state) {
    for (auto _ : state) {
        session::clear_all_caches();
        benchmark::DoNotOptimize(dispatch("list_sessions", app::Json::object()));
    }
}
BENCHMARK(BM_ListSessionsCold)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ListSessionsCached(benchmark::State& state) {
    session::ensure_session_list_cache();
    for (auto _ : state) benchmark::DoNotOptimize(dispatch("list_sessions", app::Json::object()));
}
BENCHMARK(BM_ListSessionsCached)->Unit(benchmark::kMicrosecond);

// The list's lifetime ends and it is asked for again, no folder having changed since it was read.
// Folders changed in the last second are always read again, so the fixture is given that second.
void BM_ListSessionsExpired(benchmark::State& state) {
    std::this_thread::sleep_until(g_made + std::chrono::milliseconds(1200));
    session::clear_all_caches();
    session::ensure_session_list_cache();
    std::size_t listed = 0;
    for (auto _ : state) {
        session::expire_session_list_cache();
        benchmark::DoNotOptimize(dispatch("list_sessions", app::Json::object()));
        listed = session::ensure_session_list_cache()->size();
    }
    state.counters["sessions"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListSessionsExpired)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ListSessionsExpiredFloor(benchmark::State& state) {
    std::size_t looked = 0;
    for (auto _ : state) {
        looked = 0;
        struct stat st;
        const int dir = ::open(g_sessions.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (const auto& entry : fs::directory_iterator(g_sessions)) {
            const std::string name = entry.path().filename().string();
            looked += ::fstatat(dir, (name + "/state.json").c_str(), &st, 0) == 0;
            looked += ::fstatat(dir, (name + "/messages.jsonl").c_str(), &st, 0) == 0;
        }
        ::close(dir);
        benchmark::DoNotOptimize(looked);
    }
    state.counters["files_found"] = static_cast<double>(looked);
}
BENCHMARK(BM_ListSessionsExpiredFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ListSessionsColdFloor(benchmark::State& state) {
    std::size_t read = 0;
    for (auto _ : state) {
        read = 0;
        for (const auto& entry : fs::directory_iterator(g_sessions)) {
            std::ifstream in(entry.path() / "state.json", std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            auto doc = nlohmann::json::parse(text.str(), nullptr, false);
            read += doc.is_object();
        }
        benchmark::DoNotOptimize(read);
    }
    state.counters["files_parsed"] = static_cast<double>(read);
}
BENCHMARK(BM_ListSessionsColdFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ListSessionsCachedFloor(benchmark::State& state) {
    session::ensure_session_list_cache();
    const std::string reply = dispatch("list_sessions", app::Json::object());
    for (auto _ : state) {
        std::string copy = reply;
        benchmark::DoNotOptimize(copy);
    }
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_ListSessionsCachedFloor)->Unit(benchmark::kMicrosecond);

// The task tab's first page (the rows it draws at the top of its window) and a page of 100, from
// the cached list, beside a copy of the same reply.
void BM_ListSessionsFirstPage(benchmark::State& state) {
    session::ensure_session_list_cache();
    const app::Json args = {{"limit", state.range(0)}, {"cursor", 0}};
    std::string body;
    for (auto _ : state) {
        body = dispatch("list_sessions", args);
        benchmark::DoNotOptimize(body);
    }
    state.counters["rows"] = static_cast<double>(nlohmann::json::parse(body)["data"].size());
    state.counters["reply_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ListSessionsFirstPage)->Arg(21)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_ListSessionsFirstPageFloor(benchmark::State& state) {
    session::ensure_session_list_cache();
    const std::string reply = dispatch("list_sessions", app::Json{{"limit", state.range(0)}, {"cursor", 0}});
    for (auto _ : state) {
        std::string copy = reply;
        benchmark::DoNotOptimize(copy);
    }
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_ListSessionsFirstPageFloor)->Arg(21)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_DetailTail200Floor(benchmark::State& state) {
    const fs::path log = g_sessions / "big" / "messages.jsonl";
    std::size_t lines = 0;
    for (auto _ : state) {
        // The last 200 lines: a block from the end, grown until it holds 201 line breaks.
        std::ifstream in(log, std::ios::binary);
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        std::streamoff block = 32 * 1024;
        std::string tail;
        for (;;) {
            block = std::min(block, size);
            tail.resize(static_cast<std::size_t>(block));
            in.seekg(size - block);
            in.read(tail.data(), block);
            if (block == size || std::count(tail.begin(), tail.end(), '\n') > 200) break;
            block *= 2;
        }
        std::size_t end = tail.size(), start = end;
        lines = 0;
        auto list = nlohmann::json::array();
        while (lines < 200 && end > 0) {
            start = tail.rfind('\n', end - 2);
            start = start == std::string::npos ? 0 : start + 1;
            list.push_back(nlohmann::json::parse(tail.begin() + static_cast<std::ptrdiff_t>(start),
                                                 tail.begin() + static_cast<std::ptrdiff_t>(end)));
            ++lines;
            end = start;
        }
        benchmark::DoNotOptimize(list.dump());
    }
    state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_DetailTail200Floor)->Unit(benchmark::kMicrosecond);

// The same with the folders watched, as in the window: the look past the lifetime reads the events
// since the scan (none, here) instead of looking at every folder's two files. The watches are set up
// by a scan behind the first answer, waited for here; the listener goes at the end, and its watches
// with it.
void BM_ListSessionsExpiredWatched(benchmark::State& state) {
    session::set_session_list_listener([] {});
    std::this_thread::sleep_until(g_made + std::chrono::milliseconds(1200));
    session::clear_all_caches();
    session::ensure_session_list_cache();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    session::expire_session_list_cache();
    session::ensure_session_list_cache();
    std::size_t listed = 0;
    for (auto _ : state) {
        session::expire_session_list_cache();
        benchmark::DoNotOptimize(dispatch("list_sessions", app::Json::object()));
        listed = session::ensure_session_list_cache()->size();
    }
    state.counters["sessions"] = static_cast<double>(listed);
    session::set_session_list_listener(nullptr);
}
BENCHMARK(BM_ListSessionsExpiredWatched)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DetailTail200(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            dispatch("get_session_detail", {{"sessionId", "big"}, {"messageLimit", 200}}));
}
BENCHMARK(BM_DetailTail200)->Unit(benchmark::kMicrosecond);

void BM_MessagesPageDeep(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(dispatch(
            "get_session_messages_page", {{"sessionId", "big"}, {"offset", state.range(0)}, {"limit", 200}}));
}
BENCHMARK(BM_MessagesPageDeep)->Arg(1000)->Arg(50000)->Arg(99000)->Unit(benchmark::kMillisecond);

void BM_RecordExchange(benchmark::State& state) {
    for (auto _ : state) {
        auto r = session::record_exchange(
            {.session_id = "s1", .user_text = "你好", .assistant_text = "- [x] 一\n- [ ] 二", .project_path = {}, .source = {}, .assistant_extra = {}},
            session::Completion::KeepOpen);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_RecordExchange)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    make_fixture();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::error_code ec;
    fs::remove_all(g_sessions.parent_path().parent_path().parent_path(), ec);
    return 0;
}
