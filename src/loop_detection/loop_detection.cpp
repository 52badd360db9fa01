/*
 * Reduces a round's tool calls to one key and counts that key in a sliding window of recent
 * rounds. The window and the set of keys already warned about live in the detector, so one
 * instance has to see all rounds of a turn.
 */
#include "loop_detection/loop_detection.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "llm/llm.hpp"

namespace loop_detection {

std::string round_fingerprint(const std::vector<llm::ToolCall>& tool_calls) {
    std::vector<std::string> parts;
    parts.reserve(tool_calls.size());
    for (const llm::ToolCall& call : tool_calls) parts.push_back(call.name + ":" + call.arguments);
    std::sort(parts.begin(), parts.end());
    std::string key;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) key += '|';
        key += parts[i];
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    size_t length = 0;
    if (EVP_Q_digest(nullptr, "MD5", nullptr, key.data(), key.size(), digest, &length) != 1) {
        // Without MD5 (a FIPS-only provider) the key itself still identifies the round.
        return key;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0f];
    }
    return out;
}

LoopCheckResult LoopDetector::track(const std::vector<llm::ToolCall>& tool_calls) {
    std::string fingerprint = round_fingerprint(tool_calls);
    // Added before counting, so the current round counts itself: five equal rounds in a row give
    // Ok, Ok, Warn, Ok, Stop.
    history_.push_back(fingerprint);
    if (history_.size() > kWindow) history_.pop_front();
    auto count = static_cast<std::size_t>(std::count(history_.begin(), history_.end(), fingerprint));
    if (count >= kStopThreshold) return LoopCheckResult::Stop;
    if (count < kWarnThreshold) return LoopCheckResult::Ok;
    // The insert succeeds only for a new key, so no second Warn follows even if the count drops
    // below three and climbs again.
    return warned_.insert(fingerprint).second ? LoopCheckResult::Warn : LoopCheckResult::Ok;
}

}  // namespace loop_detection
