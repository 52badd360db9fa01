// Figures for the DingTalk stream: reading a 2 KiB bot-message callback frame (frame, data and
// message) and building its acknowledgement text. The floor is measured in the same run on the
// same text: a plain JSON parse of the frame and of its data text, and the acknowledgement written
// by the JSON library. The goal of 100,000 frames a second on one core is printed beside the
// figure, as a goal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/json.hpp"
#include "remote_chat/protocol/dingtalk_stream.hpp"

namespace {

constexpr double kGoalFramesPerSecond = 100000.0;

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

// The floor's frame: both parses, the text found, and an acknowledgement of the same shape.
bool bare_read_and_ack(const std::string& text, std::string& ack) {
    app::Json frame = app::Json::parse(text, nullptr, false);
    if (frame.is_discarded() || !frame["data"].is_string()) return false;
    app::Json data = app::Json::parse(frame["data"].get_ref<const std::string&>(), nullptr, false);
    if (data.is_discarded() || !data["text"]["content"].is_string()) return false;
    if (data["text"]["content"].get_ref<const std::string&>().size() != 1700) return false;
    app::OrderedJson out{{"code", 200},
                         {"data", R"({"response": null})"},
                         {"headers", {{"contentType", "application/json"}, {"messageId", frame["headers"]["messageId"]}}},
                         {"message", "OK"}};
    ack = out.dump();
    return true;
}

// Nanoseconds a frame for the floor: the median of seven timed batches.
double floor_ns_per_frame(const std::string& text) {
    using Clock = std::chrono::steady_clock;
    constexpr int kBatch = 2000;
    std::vector<double> batches;
    std::string ack;
    for (int round = 0; round < 7; ++round) {
        auto start = Clock::now();
        bool ok = true;
        for (int i = 0; i < kBatch; ++i) ok = bare_read_and_ack(text, ack) && ok;
        if (!ok) return -1;
        batches.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kBatch);
    }
    std::sort(batches.begin(), batches.end());
    return batches[batches.size() / 2];
}

void BM_DingtalkCallbackParseAndAck(benchmark::State& state) {
    const std::string text = callback_frame_2k();
    const double floor_ns = floor_ns_per_frame(text);
    const remote_chat::protocol::DingtalkPeerPolicy policy{"https://api.dingtalk.com", false};
    std::string bare_ack;
    const bool floor_read = bare_read_and_ack(text, bare_ack);
    {
        auto frame = remote_chat::protocol::parse_dingtalk_stream_frame(text);
        if (!floor_read || bare_ack != remote_chat::protocol::build_dingtalk_ack_text(
                                           *remote_chat::protocol::dingtalk_frame_message_id(*frame), 200, "OK",
                                           remote_chat::protocol::dingtalk_ack_data_text(*frame)))
            state.SkipWithError("the floor's acknowledgement differs from the real one");
    }
    std::size_t messages = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto frame = remote_chat::protocol::parse_dingtalk_stream_frame(text);
        auto parsed = remote_chat::protocol::parse_dingtalk_incoming_message(*frame, policy);
        if (parsed && *parsed) ++messages;
        auto ack = remote_chat::protocol::build_dingtalk_ack_text(
            *remote_chat::protocol::dingtalk_frame_message_id(*frame), 200, "OK",
            remote_chat::protocol::dingtalk_ack_data_text(*frame));
        benchmark::DoNotOptimize(ack);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (messages != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a frame did not parse");
    if (floor_ns <= 0) state.SkipWithError("the floor did not read the frame");
    const double ns = std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(messages);
    state.counters["frame_bytes"] = static_cast<double>(text.size());
    state.counters["frames_per_s"] = 1e9 / ns;
    state.counters["floor_frames_per_s"] = 1e9 / floor_ns;
    state.counters["ratio_to_floor"] = ns / floor_ns;
    state.counters["goal_frames_per_s"] = kGoalFramesPerSecond;
}
BENCHMARK(BM_DingtalkCallbackParseAndAck);

}  // namespace

BENCHMARK_MAIN();
