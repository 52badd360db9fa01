// Our side of the frame check against the platform SDK (check_frames.mjs): reads one request a line
// on stdin and answers one JSON line on stdout.
//   {"op":"encode","frame":F}               → {"hex":…}
//   {"op":"decode","hex":…}                 → {"frame":F} or {"error":…}
//   {"op":"ping","service":N}               → {"hex":…}
//   {"op":"ack","frame":F,"elapsed_ms":N,"code":N} → {"hex":…}
// F: {"SeqID":"<decimal>","LogID":"<decimal>","service":N,"method":N,"headers":[{"key","value"}],
//     "payloadEncoding","payloadType","payloadHex","LogIDNew"} — the 64-bit ids as decimal text so
// that no value is rounded on the way.
#include <iostream>
#include <string>

#include "app/json.hpp"
#include "remote_chat/protocol/frame.hpp"

namespace {

using app::OrderedJson;
using remote_chat::protocol::WsFrame;

// Gives two lowercase digits per byte, high nibble first, so 0xAF becomes "af". The loop variable
// is unsigned char because a plain char may be signed, and a byte of 0x80 or more would then index
// digits with a negative number.
std::string to_hex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    // Testing i + 1 < size() keeps each substr at a full pair and avoids the wraparound that
    // size() - 1 would have on empty input. Empty text gives empty bytes, and "0aff" gives the two
    // bytes 0x0a and 0xff. A pair that does not start a number makes stoi throw, which main
    // reports as a bad request.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Absent fields fall back to zero or empty, so a request need only name what it tests. An id that
// is not a number, or exceeds 64 bits, makes stoull throw.
WsFrame frame_from_json(const OrderedJson& j) {
    WsFrame f;
    f.seq_id = std::stoull(j.value("SeqID", std::string("0")));
    f.log_id = std::stoull(j.value("LogID", std::string("0")));
    f.service = j.value("service", 0);
    f.method = j.value("method", 0);
    // Headers keep their order and duplicates; an entry lacking key or value throws through at().
    for (const auto& h : j.value("headers", OrderedJson::array()))
        f.headers.push_back({h.at("key").get<std::string>(), h.at("value").get<std::string>()});
    f.payload_encoding = j.value("payloadEncoding", std::string());
    f.payload_type = j.value("payloadType", std::string());
    f.payload = from_hex(j.value("payloadHex", std::string()));
    f.log_id_new = j.value("LogIDNew", std::string());
    return f;
}

OrderedJson frame_to_json(const WsFrame& f) {
    // Starting from an explicit array makes a frame without headers print [] rather than null.
    OrderedJson headers = OrderedJson::array();
    for (const auto& h : f.headers) headers.push_back({{"key", h.key}, {"value", h.value}});
    return {{"SeqID", std::to_string(f.seq_id)},
            {"LogID", std::to_string(f.log_id)},
            {"service", f.service},
            {"method", f.method},
            {"headers", headers},
            {"payloadEncoding", f.payload_encoding},
            {"payloadType", f.payload_type},
            {"payloadHex", to_hex(f.payload)},
            {"LogIDNew", f.log_id_new}};
}

OrderedJson answer(const OrderedJson& req) {
    const std::string op = req.value("op", std::string());
    if (op == "encode")
        return {{"hex", to_hex(remote_chat::protocol::encode_frame(frame_from_json(req.at("frame"))))}};
    if (op == "ping")
        return {{"hex", to_hex(remote_chat::protocol::encode_frame(remote_chat::protocol::build_ping_frame(
                            req.at("service").get<std::int32_t>())))}};
    if (op == "ack") {
        auto ack = remote_chat::protocol::build_ack_frame(frame_from_json(req.at("frame")),
                                                          req.at("elapsed_ms").get<std::uint64_t>(),
                                                          req.at("code").get<std::uint16_t>());
        return {{"hex", to_hex(remote_chat::protocol::encode_frame(ack))}};
    }
    if (op == "decode") {
        auto f = remote_chat::protocol::decode_frame(from_hex(req.at("hex").get<std::string>()));
        // A frame that fails to decode comes back as a value, not an exception, so its error text
        // reaches the caller without the "bad request: " prefix.
        if (!f) return {{"error", f.error()}};
        return {{"frame", frame_to_json(*f)}};
    }
    return {{"error", "unknown op " + op}};
}

}  // namespace

int main() {
    for (std::string line; std::getline(std::cin, line);) {
        if (line.empty()) continue;
        OrderedJson out;
        // Catching per line lets one malformed request be answered while the loop goes on to the
        // next.
        try {
            out = answer(OrderedJson::parse(line));
        } catch (const std::exception& e) {
            out = {{"error", std::string("bad request: ") + e.what()}};
        }
        // The flush matters when stdout is a pipe: a caller waiting for this answer before sending
        // its next line would otherwise hang. Blank lines get no answer.
        std::cout << out.dump() << '\n' << std::flush;
    }
    return 0;
}
