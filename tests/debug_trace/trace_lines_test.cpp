// The lines of a trace file: what a flush writes reads back and is written again byte for byte,
// today's file (stored/trace_lines.jsonl, made by a collector's flush with the events a turn
// records) reads and writes back unchanged, and a damaged or partial line is passed over without
// hiding the others.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "debug_trace/debug_trace.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using testing_rig::call;

namespace {

fs::path trace_folder() {
    return testing_rig::vexalo_root() / "work" / "traces";
}

fs::path stored_trace(const std::string& name) {
    return fs::path(VEXALO_SOURCE_DIR) / "tests" / "debug_trace" / "stored" / name;
}

// The events of one turn, shaped as the engine records them.
void record_a_turn(debug_trace::TraceCollector& t) {
    t.record("setup", {{"session_id", "s1"},
                       {"request_id", "r1"},
                       {"mode", "agent"},
                       {"provider_name", "本地 \"模型\""},
                       {"api_key", "sk-1****wxyz"},
                       {"plan_mode", false}});
    t.record("llm_request", {{"round", 0},
                             {"messages_count", 2},
                             {"messages", app::Json::array({{{"role", "user"}, {"content", "a\nb\t\x01\\"}}})},
                             {"tools_count", 12}});
    t.record("llm_response", {{"round", 0},
                              {"text", "😀 é"},
                              {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 3}}},
                              {"ratio", 0.25},
                              {"delta", -7},
                              {"big", 1e300},
                              {"tool_calls", app::Json::array()}});
    t.record("tool_call", {{"round", 1}, {"name", "read_file"}, {"arguments", {{"path", "/tmp/x"}}}});
    t.record("tool_result", {{"name", "read_file"}, {"ok", true}, {"output", app::Json::object()}});
    t.record("finish", nullptr);
    t.record("", "plain text");
}

}  // namespace

TEST(TraceLines, WrittenLinesReadAndWriteBackByteForByte) {
    debug_trace::TraceCollector t(true, "s1", "r1");
    record_a_turn(t);
    t.flush();
    const std::string written = testing_rig::read_file(trace_folder() / "s1" / "r1.jsonl");
    auto events = debug_trace::read_trace("s1", "r1");
    ASSERT_EQ(events.size(), t.events().size()) << written;
    std::string again;
    for (const auto& e : events) again += debug_trace::trace_line(e).value_or("(none)\n");
    EXPECT_EQ(again, written);
}

TEST(TraceLines, TodaysFileReadsAndWritesBackUnchanged) {
    const std::string today = testing_rig::read_file(stored_trace("trace_lines.jsonl"));
    ASSERT_FALSE(today.empty());
    testing_rig::write_file(trace_folder() / "s1" / "r1.jsonl", today);
    std::string again;
    for (const auto& e : debug_trace::read_trace("s1", "r1")) again += debug_trace::trace_line(e).value_or("(none)\n");
    EXPECT_EQ(again, today);

    // The page gets each line's object as it stands in the file.
    std::string listed;
    for (std::size_t pos = 0; pos < today.size();) {
        std::size_t nl = today.find('\n', pos);
        listed += (pos == 0 ? "" : ",") + today.substr(pos, nl - pos);
        pos = nl + 1;
    }
    EXPECT_EQ(call("get_debug_trace_detail_cmd", {{"sessionId", "s1"}, {"requestId", "r1"}}).body,
              R"({"ok":true,"data":[)" + listed + R"(],"error":null})");
}

// A line that is not one whole event is passed over, the lines around it still read; the array
// form and extra keys read, and are written in the object form.
TEST(TraceLines, DamagedLinesArePassedOverAndLooseLinesTakeTheObjectForm) {
    const std::string good = R"({"ts":"2026-12-18T07:46:47.395Z","kind":"setup","data":{"a":1}})";
    const char* damaged[] = {
        R"({"ts":"2026-12-18T07:46:47.395Z","kind":"setup","data":{"a":)",
        R"({"ts":"2026-12-18T07:46:47.395Z","kind":"setup"})",
        R"({"ts":null,"kind":"setup","data":1})",
        R"({"ts":"t","kind":5,"data":1})",
        R"({"kind":"setup","data":1})",
        R"({"ts":"t","kind":"k","data":1,"data":2})",
        R"(["t","k"])",
        R"(["t","k",1,2])",
        R"([1,"k",1])",
        R"("text")",
    };
    struct Loose {
        std::string line, rewritten;
    };
    const Loose loose[] = {
        {R"(["t","k",null])", R"({"ts":"t","kind":"k","data":null})"},
        {R"(["t","k",{"b":1,"a":[2]}])", R"({"ts":"t","kind":"k","data":{"a":[2],"b":1}})"},
        {R"({"data":null,"extra":1,"kind":"k","ts":"t"})", R"({"ts":"t","kind":"k","data":null})"},
        {R"({"ts":"t","kind":"k","data":{"x":1,"x":2}})", R"({"ts":"t","kind":"k","data":{"x":2}})"},
    };
    std::string file = good + "\n";
    for (const char* line : damaged) file += std::string(line) + "\n";
    for (const auto& l : loose) file += l.line + "\r\n";
    file += "\n  \n" + good;  // blank lines, and a last line without its line break
    testing_rig::write_file(trace_folder() / "s1" / "r1.jsonl", file);

    std::string again;
    for (const auto& e : debug_trace::read_trace("s1", "r1")) again += debug_trace::trace_line(e).value_or("(none)\n");
    std::string expected = good + "\n";
    for (const auto& l : loose) expected += l.rewritten + "\n";
    expected += good + "\n";
    EXPECT_EQ(again, expected);
}
