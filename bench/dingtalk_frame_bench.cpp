// Figures for the DingTalk stream: reading a 2 KiB bot-message callback frame (frame, data and
// message) and building its acknowledgement text. Floor: 100,000 frames a second on one core.
#include <benchmark/benchmark.h>

#include <string>

#include "app/json.hpp"
#include "remote_chat/protocol/dingtalk_stream.hpp"

namespace {

std::string callback_frame_2k() {
    app::Json data{{"msgId", "msg-0001"},
                   {"conversationId", "cid-0001"},
                   {"msgtype", "text"},
                   {"senderStaffId", "staff_owner"},
                   {"text", {{"content", std::string(1700, 'a')}}},
                   {"sessionWebhook", "https://oapi.dingtalk.com/robot/sendBySession?session=abc"}};
    app::Json frame{{"type", "CALLBACK"},
                    {"headers", {{"topic", "/v1.0/im/bot/messages/get"}, {"messageId", "f-0001"}}},
                    {"data", data.dump()}};
    return frame.dump();
}

void BM_DingtalkCallbackParseAndAck(benchmark::State& state) {
    const std::string text = callback_frame_2k();
    const remote_chat::protocol::DingtalkPeerPolicy policy{"https://api.dingtalk.com", false};
    std::size_t messages = 0;
    for (auto _ : state) {
        auto frame = remote_chat::protocol::parse_dingtalk_stream_frame(text);
        auto parsed = remote_chat::protocol::parse_dingtalk_incoming_message(*frame, policy);
        if (parsed && *parsed) ++messages;
        auto ack = remote_chat::protocol::build_dingtalk_ack_text(
            *remote_chat::protocol::dingtalk_frame_message_id(*frame), 200, "OK",
            remote_chat::protocol::dingtalk_ack_data_text(*frame));
        benchmark::DoNotOptimize(ack);
    }
    if (messages != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a frame did not parse");
    state.counters["frame_bytes"] = static_cast<double>(text.size());
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
    state.counters["ratio_to_floor"] =
        benchmark::Counter(static_cast<double>(messages) / 100000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DingtalkCallbackParseAndAck);

}  // namespace

BENCHMARK_MAIN();
