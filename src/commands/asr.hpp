#pragma once
// Speech-recognition commands: the provider settings and the endpoint connectivity test. The test
// itself lives in asr/probe.
#include <optional>
#include <string>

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

}  // namespace commands::asr
