#pragma once
// The speech-synthesis provider store, settings/tts_providers.toml. No cache: every operation reads
// the file. Loading completes the stored list with the built-in entry of every vendor whose id is
// missing. Changing operations run their load-change-save under one lock.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/types.hpp"
#include "util/result.hpp"

namespace config::settings {

struct TtsProviderUpdate {
    std::optional<std::string> name;
    std::optional<bool> enabled;
    std::optional<std::string> endpoint;
    std::optional<std::string> default_voice;
    std::optional<std::string> default_format;
    std::optional<std::uint32_t> sample_rate;
    std::optional<float> speed;
    std::optional<float> pitch;
    std::optional<float> volume;
    std::optional<std::map<std::string, std::string>> custom_headers;
    std::optional<std::map<std::string, std::string>> credentials;
};

std::filesystem::path tts_settings_path();

// The document's TOML forms (the parse error is the reader's own message).
util::Result<types::TtsSettings> parse_tts_settings(std::string_view text);
std::string write_tts_settings(const types::TtsSettings& settings);

util::Result<types::TtsSettings> load_tts_settings();
util::Status save_tts_settings(const types::TtsSettings& settings);
types::TtsSettings default_tts_settings();
types::TtsProviderConfig default_tts_provider(std::string_view id, types::TtsProviderKind provider,
                                              std::string_view name, std::string_view endpoint,
                                              std::string_view default_voice);
util::Status update_tts_provider(std::string_view provider_id, const TtsProviderUpdate& update);
util::Status set_active_tts_provider(std::string_view provider_id);
util::Result<std::map<std::string, std::string>> decrypt_tts_credentials(
    std::string_view encrypted_credentials);
// The credential keys a vendor requires, in the vendor's order.
const std::vector<std::string>& tts_required_credentials(types::TtsProviderKind kind);
// The credential keys the provider's vendor requires that are missing or blank, in vendor order.
util::Result<std::vector<std::string>> validate_tts_provider_credentials(
    const types::TtsProviderConfig& provider);

// The text shown for, and sent back to keep, a stored secret header value.
inline constexpr std::string_view kTtsHeaderMask = "********";
// A header that carries a credential: authorization, proxy-authorization, cookie, x-api-key, or a
// name containing token, secret or key (any case).
bool is_credential_header(std::string_view name);
// The credential-like custom headers, decrypted.
util::Result<std::map<std::string, std::string>> decrypt_tts_custom_headers(
    const types::TtsProviderConfig& provider);

}  // namespace config::settings
