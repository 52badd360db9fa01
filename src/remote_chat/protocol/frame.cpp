// The frame codec (protobuf wire format, written by hand for the one message) and the frame
// helpers of the Feishu connection.
#include "remote_chat/protocol/frame.hpp"

#include "logging/logging.hpp"
#include "util/text.hpp"

namespace remote_chat::protocol {

namespace {

constexpr std::string_view kDecodeError = "failed to decode Protobuf message: ";

// Writes seven bits a byte, lowest group first, with the top bit set while more follow: 300
// becomes AC 02. Zero still writes one byte.
void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// The key packs the field number above a three-bit wire type: field 5 with type 2 gives 5 << 3 | 2
// = 42, the byte 2A.
void put_key(std::string& out, int field, int wire_type) {
    put_varint(out, static_cast<std::uint64_t>(field << 3 | wire_type));
}

void put_bytes(std::string& out, int field, std::string_view bytes) {
    put_key(out, field, 2);
    put_varint(out, bytes.size());
    out.append(bytes);
}

// A cursor over bytes it does not own; the views it hands out point into `data`. Every read checks
// the remaining length before moving, so `pos` never passes data.size(), and the subtractions
// data.size() - pos below rely on that.
struct Reader {
    std::string_view data;
    std::size_t pos = 0;

    bool done() const { return pos >= data.size(); }

    util::Result<std::uint64_t> varint() {
        std::uint64_t v = 0;
        // Ten rounds at most, with shifts 0 to 63. A tenth byte that still has its top bit set
        // leaves the loop and fails.
        for (int shift = 0; shift < 70; shift += 7) {
            if (pos >= data.size()) return util::err("unexpected end of buffer");
            const auto b = static_cast<unsigned char>(data[pos++]);
            // At shift 63 only one bit of the 64 is left, so the tenth byte may add 0 or 1; a
            // larger value would lose bits in the shift.
            if (shift == 63 && (b & 0x7E) != 0) return util::err("invalid varint");
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) return v;
        }
        return util::err("invalid varint");
    }

    util::Result<std::string_view> bytes() {
        auto len = VX_TRY(varint());
        // Compared with what remains rather than as pos + len, which could wrap for a huge length.
        if (len > data.size() - pos) return util::err("buffer underflow");
        auto out = data.substr(pos, static_cast<std::size_t>(len));
        pos += static_cast<std::size_t>(len);
        return out;
    }

    // Steps over a value by its wire type alone, which is how unknown fields are passed by.
    util::Status skip(int wire_type) {
        switch (wire_type) {
            case 0: {
                VX_TRY(varint());
                return {};
            }
            case 1:
                if (data.size() - pos < 8) return util::err("buffer underflow");
                pos += 8;
                return {};
            case 2: {
                VX_TRY(bytes());
                return {};
            }
            case 5:
                if (data.size() - pos < 4) return util::err("buffer underflow");
                pos += 4;
                return {};
            // Types 3, 4, 6 and 7 end here: without a known length the next key cannot be found,
            // so the whole decode fails.
            default:
                return util::err("invalid wire type value: " + std::to_string(wire_type));
        }
    }
};

// An empty path leaves out the field part, for failures in a key or in a skipped field.
util::Error decode_error(std::string_view path, const std::string& reason) {
    if (path.empty()) return util::err(std::string(kDecodeError) + reason);
    return util::err(std::string(kDecodeError) + std::string(path) + ": " + reason);
}

// `out` is assigned only after the UTF-8 check, so a failed read leaves it as it was.
util::Status read_string(Reader& r, std::string& out) {
    auto b = VX_TRY(r.bytes());
    if (!util::is_valid_utf8(b)) return util::err("invalid string value: data is not UTF-8 encoded");
    out.assign(b.data(), b.size());
    return {};
}

// Decodes the nested message of one header. A missing key or value stays empty, the last of a
// repeated one wins, and key or value with another wire type is skipped like an unknown field.
util::Result<WsHeader> decode_header(std::string_view bytes) {
    Reader r{bytes};
    WsHeader h;
    while (!r.done()) {
        auto key = r.varint();
        if (!key) return decode_error("WsHeader", key.error());
        const int field = static_cast<int>(*key >> 3), wire = static_cast<int>(*key & 7);
        if ((field == 1 || field == 2) && wire == 2) {
            if (auto s = read_string(r, field == 1 ? h.key : h.value); !s)
                return decode_error(field == 1 ? "WsHeader.key" : "WsHeader.value", s.error());
        } else if (auto s = r.skip(wire); !s) {
            return decode_error("", s.error());
        }
    }
    return h;
}

}  // namespace

// Writes the fields in ascending number order; decode_frame accepts them in any order.
std::string encode_frame(const WsFrame& f) {
    std::string out;
    put_key(out, 1, 0);
    put_varint(out, f.seq_id);
    put_key(out, 2, 0);
    put_varint(out, f.log_id);
    put_key(out, 3, 0);
    // Widened with its sign first, so -1 becomes 64 one-bits and takes ten bytes, as protobuf
    // writes a negative int32. decode_frame cuts it back to 32 bits.
    put_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(f.service)));
    put_key(out, 4, 0);
    put_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(f.method)));
    for (const auto& h : f.headers) {
        // Built in its own buffer because the header's length has to be written before its
        // content.
        std::string header;
        put_bytes(header, 1, h.key);
        put_bytes(header, 2, h.value);
        put_bytes(out, 5, header);
    }
    if (!f.payload_encoding.empty()) put_bytes(out, 6, f.payload_encoding);
    if (!f.payload_type.empty()) put_bytes(out, 7, f.payload_type);
    if (!f.payload.empty()) put_bytes(out, 8, f.payload);
    if (!f.log_id_new.empty()) put_bytes(out, 9, f.log_id_new);
    return out;
}

// Reads key by key until the bytes run out. A repeated single field keeps its last value, while
// each header field adds one entry to `headers`.
util::Result<WsFrame> decode_frame(std::string_view bytes) {
    Reader r{bytes};
    WsFrame f;
    while (!r.done()) {
        auto key = r.varint();
        if (!key) return decode_error("", key.error());
        const int field = static_cast<int>(*key >> 3), wire = static_cast<int>(*key & 7);
        static const char* const kNames[] = {"",
                                             "WsFrame.SeqID",
                                             "WsFrame.LogID",
                                             "WsFrame.service",
                                             "WsFrame.method",
                                             "WsFrame.headers",
                                             "WsFrame.payload_encoding",
                                             "WsFrame.payload_type",
                                             "WsFrame.payload",
                                             "WsFrame.LogIDNew"};
        // Fields 1 to 4 must be varints and 5 to 9 length-prefixed. A known number with the other
        // wire type is skipped, not refused. The range check also keeps the kNames index in
        // bounds.
        const bool known = field >= 1 && field <= 9 && wire == (field <= 4 ? 0 : 2);
        if (!known) {
            if (auto s = r.skip(wire); !s) return decode_error("", s.error());
            continue;
        }
        if (field <= 4) {
            auto v = r.varint();
            if (!v) return decode_error(kNames[field], v.error());
            if (field == 1) f.seq_id = *v;
            if (field == 2) f.log_id = *v;
            if (field == 3) f.service = static_cast<std::int32_t>(static_cast<std::int64_t>(*v));
            if (field == 4) f.method = static_cast<std::int32_t>(static_cast<std::int64_t>(*v));
            continue;
        }
        if (field == 5) {
            auto b = r.bytes();
            if (!b) return decode_error(kNames[field], b.error());
            // Passed on as it is: decode_header's errors already carry the prefix and path, and
            // decode_error would add the prefix twice.
            auto h = VX_TRY(decode_header(*b));
            f.headers.push_back(std::move(h));
            continue;
        }
        // The payload is raw bytes, so unlike the text fields it gets no UTF-8 check.
        if (field == 8) {
            auto b = r.bytes();
            if (!b) return decode_error(kNames[field], b.error());
            f.payload.assign(b->data(), b->size());
            continue;
        }
        // Only 6, 7 and 9 reach this point; the other known fields have continued above.
        std::string& target = field == 6 ? f.payload_encoding : field == 7 ? f.payload_type : f.log_id_new;
        if (auto s = read_string(r, target); !s) return decode_error(kNames[field], s.error());
    }
    return f;
}

std::optional<std::string> header_value(const std::vector<WsHeader>& headers, std::string_view key) {
    for (const auto& h : headers)
        if (h.key == key) return h.value;
    return std::nullopt;
}

std::int64_t header_value_i64(const std::vector<WsHeader>& headers, std::string_view key,
                              std::int64_t fallback) {
    auto value = header_value(headers, key);
    // An empty value returns here, which makes reading text[0] below valid.
    if (!value || value->empty()) return fallback;
    std::string_view text = *value;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return fallback;
    // 128 bits hold 2^63, the magnitude of INT64_MIN, which a signed 64-bit value cannot. The
    // check after each digit stops the growth, so the next multiplication cannot overflow either.
    unsigned __int128 magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fallback;
        magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        if (magnitude > static_cast<unsigned __int128>(INT64_MAX) + 1) return fallback;
    }
    if (!negative && magnitude > static_cast<unsigned __int128>(INT64_MAX)) return fallback;
    // INT64_MIN is returned by name because 2^63 does not fit the cast that the other negatives go
    // through.
    if (negative)
        return magnitude == static_cast<unsigned __int128>(INT64_MAX) + 1
                   ? INT64_MIN
                   : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

// The sequence and log ids stay 0; encode_frame writes them all the same.
WsFrame build_ping_frame(std::int32_t service_id) {
    WsFrame f;
    f.service = service_id;
    f.method = 0;
    f.headers.push_back({"type", "ping"});
    return f;
}

WsFrame build_ack_frame(const WsFrame& frame, unsigned __int128 elapsed_ms, std::uint16_t code) {
    // The copy keeps the ids, service, method and received headers, so the answer carries the same
    // identifiers as the frame it answers.
    WsFrame ack = frame;
    std::string digits;
    // Digits by hand, since std::to_string has no 128-bit overload: 125 grows as "5", "25", "125".
    // The do-while makes 0 come out as "0".
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(elapsed_ms % 10)));
        elapsed_ms /= 10;
    } while (elapsed_ms > 0);
    ack.headers.push_back({"biz_rt", digits});
    ack.payload = "{\"code\":" + std::to_string(code) + ",\"data\":null,\"headers\":null}";
    return ack;
}

// Stores each part in the slot given by its "seq" header and joins the slots once all are filled,
// so arrival order does not matter: "cd" for seq 1, then "ab" for seq 0, gives "abcd". Throughout,
// pending.total_bytes must equal the sum of the entries' `bytes`; every change to one is matched
// in the other.
std::optional<std::string> collect_frame_payload(const WsFrame& frame, PendingPayloads& pending,
                                                 std::chrono::steady_clock::time_point now) {
    // Runs on every call, also for unsplit frames, so stale parts go even when no further part of
    // their message comes.
    for (auto it = pending.entries.begin(); it != pending.entries.end();) {
        if (now - it->second.created >= std::chrono::seconds(30)) {
            pending.total_bytes -= it->second.bytes;
            it = pending.entries.erase(it);
        } else {
            ++it;
        }
    }
    const std::int64_t sum = header_value_i64(frame.headers, "sum", 1);
    // An absent or unreadable "sum" counts as 1, so an ordinary frame returns its payload without
    // touching the entries.
    if (sum < 2) return frame.payload;
    auto message_id = header_value(frame.headers, "message_id");
    if (!message_id) return std::nullopt;
    const std::int64_t seq = header_value_i64(frame.headers, "seq", 0);
    // Parts count from 0: a sum of 3 takes seq 0, 1 and 2.
    if (seq >= sum) return std::nullopt;
    if (sum > kMaxPayloadParts) {
        // A peer-chosen count must not decide how much memory is reserved.
        logging::warn("remote_chat", "飞书分片数量过大，已丢弃该分片",
                      {logging::Field("message_id", *message_id), logging::Field("sum", sum)});
        return std::nullopt;
    }
    auto& entry = pending.entries[*message_id];
    // True for a new entry, which has no slots, and for a part that names another sum than before;
    // the parts held so far are then dropped. `created` is set only here, so later parts do not
    // extend the 30 seconds.
    if (entry.slots.size() != static_cast<std::size_t>(sum)) {
        pending.total_bytes -= entry.bytes;
        entry.slots.assign(static_cast<std::size_t>(sum), std::nullopt);
        entry.created = now;
        entry.bytes = 0;
    }
    // A negative seq lands in slot 0.
    auto& slot = entry.slots[static_cast<std::size_t>(std::max<std::int64_t>(seq, 0))];
    // A part sent again replaces the earlier one, whose size must come off both counts before the
    // new size is added.
    if (slot) {
        entry.bytes -= slot->size();
        pending.total_bytes -= slot->size();
    }
    slot = frame.payload;
    entry.bytes += frame.payload.size();
    pending.total_bytes += frame.payload.size();

    // A slot holding an empty payload counts as filled; only a slot never written keeps the
    // message waiting.
    bool complete = true;
    for (const auto& s : entry.slots) complete = complete && s.has_value();
    if (complete) {
        std::string whole;
        for (const auto& s : entry.slots) whole += *s;
        pending.total_bytes -= entry.bytes;
        // `entry` and `slot` refer into the map and are invalid after this erase, so the text is
        // joined and the bytes subtracted before it.
        pending.entries.erase(*message_id);
        return whole;
    }
    // Over the bound: the oldest entries go first (never the one just filled, unless it alone is over).
    while (pending.total_bytes > kMaxPendingBytes && !pending.entries.empty()) {
        auto oldest = pending.entries.begin();
        for (auto it = pending.entries.begin(); it != pending.entries.end(); ++it)
            if (it->second.created < oldest->second.created) oldest = it;
        logging::warn(
            "remote_chat", "飞书分片缓存超过上限，已丢弃最早的分片",
            {logging::Field("message_id", oldest->first), logging::Field("bytes", oldest->second.bytes)});
        pending.total_bytes -= oldest->second.bytes;
        pending.entries.erase(oldest);
    }
    return std::nullopt;
}

}  // namespace remote_chat::protocol
