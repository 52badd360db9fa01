// The code sandbox and the page reader: a JavaScript run of `1+1` from call to result (a fresh
// runner process and engine every time), how far past its deadline a CPU-bound script runs, and
// html_to_text on a page of about 1 MB.
#include <benchmark/benchmark.h>

#include <chrono>

#include "sandbox/sandbox.hpp"
#include "web_tools/web_tools.hpp"

namespace {

void BM_JsOnePlusOne(benchmark::State& state) {
    for (auto _ : state) {
        sandbox::SandboxResult r = sandbox::exec_js_code("1+1", 30);
        if (r.stdout != "2") state.SkipWithError("unexpected output");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_JsOnePlusOne)->Unit(benchmark::kMillisecond);

void BM_CpuBoundPastDeadline(benchmark::State& state) {
    double worst_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        sandbox::SandboxResult r = sandbox::exec_js_code_sync("let x = 0; while (true) { x = (x * 31 + 7) % 1000003 }", 1);
        const double past =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() - 1000.0;
        if (r.exit_code != 124) state.SkipWithError("not stopped by the limit");
        worst_ms = std::max(worst_ms, past);
    }
    state.counters["worst_ms_past_limit"] = worst_ms;
}
BENCHMARK(BM_CpuBoundPastDeadline)->Iterations(5)->Unit(benchmark::kMillisecond);

std::string one_megabyte_page() {
    std::string page = "<html><head><title>t</title><style>p{color:red}</style></head><body>";
    for (int i = 0; page.size() < 1024 * 1024; ++i) {
        page += "<div class=\"row\"><h2>Heading " + std::to_string(i) +
                "</h2><p>Some <b>bold</b> text and a <a href=\"/x\">link</a> in a paragraph.</p>"
                "<script>var a = 1;</script><ul><li>one</li><li>two</li></ul></div>\n";
    }
    return page + "</body></html>";
}

void BM_HtmlToText1MB(benchmark::State& state) {
    const std::string page = one_megabyte_page();
    for (auto _ : state) benchmark::DoNotOptimize(web_tools::html_to_text(page, 8192));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_HtmlToText1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
