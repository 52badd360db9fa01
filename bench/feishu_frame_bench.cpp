// Figures for the Feishu long connection: a 2 KiB event frame decoded, put through reassembly and
// read as a user message (whole, and in two parts), and the acknowledgement frame built and
// encoded. Floor: 200,000 event frames a second on one core.
#include <benchmark/benchmark.h>

#include <string>

#include "app/json.hpp"
#include "remote_chat/protocol/feishu_events.hpp"
#include "remote_chat/protocol/frame.hpp"

namespace {

using remote_chat::protocol::WsFrame;

constexpr double kFloorFramesPerSecond = 200000.0;

std::string event_payload_2k() {
    const std::string content = app::Json{{"text", std::string(1650, 'a')}}.dump();
    app::Json event{
        {"schema", "2.0"},
        {"header", {{"event_id", "ev-0001"}, {"event_type", "im.message.receive_v1"}, {"app_id", "cli_x"}}},
        {"event",
         {{"sender", {{"sender_type", "user"}, {"sender_id", {{"open_id", "ou_owner"}, {"user_id", "u1"}}}}},
          {"message",
           {{"message_id", "om_0001"},
            {"chat_id", "oc_0001"},
            {"message_type", "text"},
            {"content", content}}}}}};
    return event.dump();
}

WsFrame event_frame(const std::string& payload, int sum, int seq) {
    WsFrame f;
    f.seq_id = 12345;
    f.log_id = 67890;
    f.service = 42;
    f.method = 1;
    f.headers = {{"type", "event"},
                 {"message_id", "msg-0001"},
                 {"sum", std::to_string(sum)},
                 {"seq", std::to_string(seq)},
                 {"trace_id", "trace-0001"}};
    f.payload = payload;
    return f;
}

void report(benchmark::State& state, std::size_t done, std::size_t bytes) {
    if (done != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a frame was not read");
    state.counters["frame_bytes"] = static_cast<double>(bytes);
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
    state.counters["floor_ratio"] =
        benchmark::Counter(static_cast<double>(done) / kFloorFramesPerSecond, benchmark::Counter::kIsRate);
}

void BM_FeishuEventFrameDecodeReassembleParse(benchmark::State& state) {
    const std::string bytes = remote_chat::protocol::encode_frame(event_frame(event_payload_2k(), 1, 0));
    remote_chat::protocol::PendingPayloads pending;
    std::size_t messages = 0;
    for (auto _ : state) {
        auto frame = remote_chat::protocol::decode_frame(bytes);
        auto payload = remote_chat::protocol::collect_frame_payload(*frame, pending);
        auto message = remote_chat::protocol::parse_incoming_user_message(*payload);
        if (message && *message && (*message)->text.size() == 1650) ++messages;
    }
    report(state, messages, bytes.size());
}
BENCHMARK(BM_FeishuEventFrameDecodeReassembleParse);

// The frame codec and reassembly alone, without reading the event's JSON.
void BM_FeishuEventFrameDecodeReassembleOnly(benchmark::State& state) {
    const std::string event = event_payload_2k();
    const std::string bytes = remote_chat::protocol::encode_frame(event_frame(event, 1, 0));
    remote_chat::protocol::PendingPayloads pending;
    std::size_t frames = 0;
    for (auto _ : state) {
        auto frame = remote_chat::protocol::decode_frame(bytes);
        auto payload = remote_chat::protocol::collect_frame_payload(*frame, pending);
        if (payload && payload->size() == event.size()) ++frames;
        benchmark::DoNotOptimize(payload);
    }
    report(state, frames, bytes.size());
}
BENCHMARK(BM_FeishuEventFrameDecodeReassembleOnly);

// The same event in two frames of about 1 KiB each: both decoded, joined, then read.
void BM_FeishuSplitEventDecodeReassembleParse(benchmark::State& state) {
    const std::string payload = event_payload_2k();
    const std::string first =
        remote_chat::protocol::encode_frame(event_frame(payload.substr(0, payload.size() / 2), 2, 0));
    const std::string second =
        remote_chat::protocol::encode_frame(event_frame(payload.substr(payload.size() / 2), 2, 1));
    remote_chat::protocol::PendingPayloads pending;
    std::size_t messages = 0;
    for (auto _ : state) {
        auto a = remote_chat::protocol::decode_frame(first);
        auto b = remote_chat::protocol::decode_frame(second);
        (void)remote_chat::protocol::collect_frame_payload(*a, pending);
        auto whole = remote_chat::protocol::collect_frame_payload(*b, pending);
        if (!whole) continue;
        auto message = remote_chat::protocol::parse_incoming_user_message(*whole);
        if (message && *message && (*message)->text.size() == 1650) ++messages;
    }
    report(state, messages, first.size() + second.size());
}
BENCHMARK(BM_FeishuSplitEventDecodeReassembleParse);

void BM_FeishuAckBuildAndEncode(benchmark::State& state) {
    const WsFrame received = event_frame(event_payload_2k(), 1, 0);
    std::size_t acks = 0;
    for (auto _ : state) {
        auto bytes =
            remote_chat::protocol::encode_frame(remote_chat::protocol::build_ack_frame(received, 3, 200));
        acks += bytes.size() > 40;
        benchmark::DoNotOptimize(bytes);
    }
    if (acks != static_cast<std::size_t>(state.iterations())) state.SkipWithError("an ack was not built");
    state.counters["acks_per_s"] = benchmark::Counter(static_cast<double>(acks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FeishuAckBuildAndEncode);

}  // namespace

BENCHMARK_MAIN();
