// Figures for the Feishu long connection: a 2 KiB event frame decoded, put through reassembly and
// read as a user message (whole, and in two parts), and the acknowledgement frame built and
// encoded. Each figure is set against a floor measured in the same run on the same bytes: a bare
// walk of the protobuf wire that keeps the fields (what any decoder does), and for the figures that
// read the message, a plain JSON parse of the event and of its content text. The goal of 200,000
// event frames a second on one core is printed beside the figure, as a goal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.hpp"
#include "remote_chat/protocol/feishu_events.hpp"
#include "remote_chat/protocol/frame.hpp"

namespace {

using remote_chat::protocol::WsFrame;

constexpr double kGoalFramesPerSecond = 200000.0;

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

// ---- the floor ----

// The frame's fields as a plain decoder leaves them.
struct BareFrame {
    std::uint64_t numbers[4] = {};
    std::vector<std::pair<std::string, std::string>> headers;
    std::string strings[4];  // payload encoding, payload type, payload, new log id
};

bool bare_varint(std::string_view& in, std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
        auto b = static_cast<unsigned char>(in.front());
        in.remove_prefix(1);
        v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

bool bare_bytes(std::string_view& in, std::string_view& out) {
    std::uint64_t n = 0;
    if (!bare_varint(in, n) || n > in.size()) return false;
    out = in.substr(0, n);
    in.remove_prefix(n);
    return true;
}

bool bare_decode(std::string_view in, BareFrame& f) {
    f.headers.clear();
    while (!in.empty()) {
        std::uint64_t key = 0;
        if (!bare_varint(in, key)) return false;
        const auto field = key >> 3;
        if ((key & 7) == 0) {
            std::uint64_t v = 0;
            if (!bare_varint(in, v)) return false;
            if (field >= 1 && field <= 4) f.numbers[field - 1] = v;
            continue;
        }
        std::string_view bytes;
        if ((key & 7) != 2 || !bare_bytes(in, bytes)) return false;
        if (field == 5) {
            std::string_view k, v;
            while (!bytes.empty()) {
                std::uint64_t hk = 0;
                std::string_view part;
                if (!bare_varint(bytes, hk) || (hk & 7) != 2 || !bare_bytes(bytes, part)) return false;
                ((hk >> 3) == 1 ? k : v) = part;
            }
            f.headers.emplace_back(std::string(k), std::string(v));
        } else if (field >= 6 && field <= 9) {
            f.strings[field - 6].assign(bytes);
        }
    }
    return true;
}

// The user's text by plain JSON parses: the event, then its message content.
std::size_t bare_text_size(const std::string& payload) {
    app::Json event = app::Json::parse(payload, nullptr, false);
    if (event.is_discarded()) return 0;
    const app::Json& content = event["event"]["message"]["content"];
    if (!content.is_string()) return 0;
    app::Json inner = app::Json::parse(content.get_ref<const std::string&>(), nullptr, false);
    if (inner.is_discarded() || !inner["text"].is_string()) return 0;
    return inner["text"].get_ref<const std::string&>().size();
}

// Nanoseconds a frame for `work` (which must answer true): the median of seven timed batches.
double ns_per_frame(const std::function<bool()>& work) {
    using Clock = std::chrono::steady_clock;
    constexpr int kBatch = 2000;
    std::vector<double> batches;
    for (int round = 0; round < 7; ++round) {
        auto start = Clock::now();
        bool ok = true;
        for (int i = 0; i < kBatch; ++i) ok = work() && ok;
        if (!ok) return -1;
        batches.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kBatch);
    }
    std::sort(batches.begin(), batches.end());
    return batches[batches.size() / 2];
}

// The figure (frames a second over the timed loop), the floor's rate and how many times the
// figure's time a frame is the floor's, and the goal.
void report(benchmark::State& state, std::size_t done, std::size_t bytes, double floor_ns,
            std::chrono::steady_clock::duration elapsed) {
    if (done != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a frame was not read");
    if (floor_ns <= 0) state.SkipWithError("the floor did not read the frame");
    const double ns = std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(done);
    state.counters["frame_bytes"] = static_cast<double>(bytes);
    state.counters["frames_per_s"] = 1e9 / ns;
    state.counters["floor_frames_per_s"] = 1e9 / floor_ns;
    state.counters["ratio_to_floor"] = ns / floor_ns;
    state.counters["goal_frames_per_s"] = kGoalFramesPerSecond;
}

void BM_FeishuEventFrameDecodeReassembleParse(benchmark::State& state) {
    const std::string bytes = remote_chat::protocol::encode_frame(event_frame(event_payload_2k(), 1, 0));
    BareFrame bare;
    const double floor_ns = ns_per_frame(
        [&] { return bare_decode(bytes, bare) && bare_text_size(bare.strings[2]) == 1650; });
    remote_chat::protocol::PendingPayloads pending;
    std::size_t messages = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto frame = remote_chat::protocol::decode_frame(bytes);
        auto payload = remote_chat::protocol::collect_frame_payload(*frame, pending);
        auto message = remote_chat::protocol::parse_incoming_user_message(*payload);
        if (message && *message && (*message)->text.size() == 1650) ++messages;
    }
    report(state, messages, bytes.size(), floor_ns, std::chrono::steady_clock::now() - start);
}
BENCHMARK(BM_FeishuEventFrameDecodeReassembleParse);

// The frame codec and reassembly alone, without reading the event's JSON.
void BM_FeishuEventFrameDecodeReassembleOnly(benchmark::State& state) {
    const std::string event = event_payload_2k();
    const std::string bytes = remote_chat::protocol::encode_frame(event_frame(event, 1, 0));
    BareFrame bare;
    const double floor_ns = ns_per_frame([&] {
        bool ok = bare_decode(bytes, bare) && bare.strings[2].size() == event.size();
        benchmark::DoNotOptimize(bare);
        return ok;
    });
    remote_chat::protocol::PendingPayloads pending;
    std::size_t frames = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto frame = remote_chat::protocol::decode_frame(bytes);
        auto payload = remote_chat::protocol::collect_frame_payload(*frame, pending);
        if (payload && payload->size() == event.size()) ++frames;
        benchmark::DoNotOptimize(payload);
    }
    report(state, frames, bytes.size(), floor_ns, std::chrono::steady_clock::now() - start);
}
BENCHMARK(BM_FeishuEventFrameDecodeReassembleOnly);

// The same event in two frames of about 1 KiB each: both decoded, joined, then read.
void BM_FeishuSplitEventDecodeReassembleParse(benchmark::State& state) {
    const std::string payload = event_payload_2k();
    const std::string first =
        remote_chat::protocol::encode_frame(event_frame(payload.substr(0, payload.size() / 2), 2, 0));
    const std::string second =
        remote_chat::protocol::encode_frame(event_frame(payload.substr(payload.size() / 2), 2, 1));
    // The floor joins the two payloads by hand.
    BareFrame bare_a, bare_b;
    std::string joined;
    const double floor_ns = ns_per_frame([&] {
        if (!bare_decode(first, bare_a) || !bare_decode(second, bare_b)) return false;
        joined = bare_a.strings[2];
        joined += bare_b.strings[2];
        return bare_text_size(joined) == 1650;
    });
    remote_chat::protocol::PendingPayloads pending;
    std::size_t messages = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto a = remote_chat::protocol::decode_frame(first);
        auto b = remote_chat::protocol::decode_frame(second);
        (void)remote_chat::protocol::collect_frame_payload(*a, pending);
        auto whole = remote_chat::protocol::collect_frame_payload(*b, pending);
        if (!whole) continue;
        auto message = remote_chat::protocol::parse_incoming_user_message(*whole);
        if (message && *message && (*message)->text.size() == 1650) ++messages;
    }
    report(state, messages, first.size() + second.size(), floor_ns, std::chrono::steady_clock::now() - start);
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
