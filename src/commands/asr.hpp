#pragma once
// Speech-recognition commands: the provider settings and the endpoint connectivity test.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/asr.hpp"
#include "util/result.hpp"

namespace commands::asr {

using config::asr::AsrMode;
using config::asr::AsrProviderConfig;
using config::asr::StringMap;

// The provider a test or validate request names, and the mode it asks for (a blank mode is none),
// read from the store. Errors are the commands' own texts.
struct RequestedProvider {
    AsrProviderConfig provider;
    std::optional<AsrMode> mode;
};
util::Result<RequestedProvider> find_requested_provider(const std::string& provider_id,
                                                        const std::optional<std::string>& mode);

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

}  // namespace commands::asr
