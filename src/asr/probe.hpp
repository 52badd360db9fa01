#pragma once
// The connection test of a stored speech-recognition provider and its parts: the mode to probe, the
// endpoint of that mode with its template filled, the probe's headers, and one probe (a WebSocket
// handshake or an HTTP GET with its redirects) within 10 s. Blocking; credentials never appear in
// a verdict.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "asr/asr.hpp"
#include "config/asr.hpp"
#include "util/result.hpp"

namespace asr {

using config::asr::StringMap;

bool provider_has_mode(const AsrProviderConfig& provider, AsrMode mode);
util::Result<AsrMode> resolve_probe_mode(const AsrProviderConfig& provider, std::optional<AsrMode> mode);
std::optional<std::string> endpoint_for_mode(const AsrProviderConfig& provider, AsrMode mode);
std::string render_asr_endpoint_template(const std::string& tmpl, const StringMap& auth,
                                         const StringMap& params);
std::vector<std::string> collect_endpoint_placeholders(const std::string& url);

struct ProbeHeaders {
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::optional<std::string> note;
};
ProbeHeaders build_probe_headers(const StringMap& headers, const StringMap& auth);

struct ProbeOutcome {
    std::string detail;
    std::uint64_t elapsed_ms = 0;
    std::optional<std::uint16_t> status;
    bool passed = false;
    bool auth_challenge = false;
};
// The limit of one probe (connect and handshake, or the whole HTTP exchange with its redirects).
inline constexpr std::chrono::milliseconds kProbeLimit{10000};
ProbeOutcome probe_asr_endpoint(const std::string& url, const ProbeHeaders& headers);

struct ProviderTestVerdict {
    bool success = false;
    std::string message;
    std::optional<std::string> response_text;
    std::optional<std::string> error_detail;
};
// The whole test of one provider in `mode` (none: the first it has of realtime, sentence, file).
// A disabled or incomplete provider is a failed verdict; only credentials that do not decrypt are an
// error ("解密 ASR 认证字段失败: …").
util::Result<ProviderTestVerdict> test_provider(const AsrProviderConfig& provider,
                                                std::optional<AsrMode> mode);

}  // namespace asr
