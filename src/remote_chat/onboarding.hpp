#pragma once
// Onboarding a bot (Feishu or DingTalk): the entered credentials are checked against the platform
// exactly as the worker would connect, the connection is hung up, and only then are they stored
// (the secret encrypted). Blank fields keep what is stored. The check runs outside any lock; the
// save re-reads the file under the store lock and replaces only this platform's table, keeping the
// `last_connected_at` found then. Blocking: the check talks to the platform.
#include <optional>
#include <string>
#include <vector>

#include "remote_chat/settings_store.hpp"
#include "util/result.hpp"

namespace remote_chat {

struct OnboardingRequest {
    std::string app_id;      // blank: the stored one
    std::string app_secret;  // blank: the stored one, when the app id did not change
    std::optional<std::string> open_base_url;
    std::optional<std::string> relay_mode;
    std::optional<std::vector<std::string>> allowed_sender_ids;  // absent: the stored list
};

struct OnboardingResult {
    std::string message;
    std::string open_base_url;
    std::string relay_mode;
    std::string endpoint_url;  // without its query, which carries the connection's access key
    std::optional<std::string> connection_id;
    std::optional<std::string> service_id;
};

// Refused while this platform's relay runs; any failure is a Chinese text and stores nothing.
util::Result<OnboardingResult> onboard_platform(Platform platform, const OnboardingRequest& request);

}  // namespace remote_chat
