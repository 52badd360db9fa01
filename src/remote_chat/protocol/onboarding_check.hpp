#pragma once
// The credential checks of bot onboarding: reach the platform exactly as the worker would (address
// request, trust rule, WebSocket handshake with a 15-second limit), then hang up (at most 2 seconds
// for the close). Blocking. No secret or address query reaches an error text.
#include <optional>
#include <string>

#include "util/result.hpp"

namespace remote_chat::protocol {

struct OnboardingCheck {
    std::string endpoint_url;  // the address reached (Feishu) or the stream endpoint (DingTalk)
    std::optional<std::string> connection_id;
    std::optional<std::string> service_id;
};

util::Result<OnboardingCheck> verify_feishu_websocket(const std::string& open_base_url, const std::string& app_id,
                                                      const std::string& app_secret);
util::Result<OnboardingCheck> verify_dingtalk_stream(const std::string& open_base_url, const std::string& app_id,
                                                     const std::string& app_secret);

// The URL without its query and fragment; unchanged when it does not parse.
std::string url_without_query(const std::string& url);

}  // namespace remote_chat::protocol
