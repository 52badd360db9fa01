#pragma once
// The speech-recognition provider store, settings/asr_providers.toml. No cache: every operation
// reads the file; changing operations run their load-change-save under one lock.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace config::asr {

enum class AsrVendor : std::uint8_t { Tencent, Aliyun, Baidu, Huawei, Xfyun, Volcengine, Custom };
enum class AsrMode : std::uint8_t { Realtime, Sentence, File };

std::string_view vendor_text(AsrVendor v);
std::string_view mode_text(AsrMode m);
// Input from the page: trimmed, ASCII lower-cased, aliases accepted.
util::Result<AsrVendor> parse_vendor(std::string_view text);
util::Result<AsrMode> parse_mode(std::string_view text);

using StringMap = std::map<std::string, std::string>;

struct AsrProviderConfig {
    std::string id;
    std::string name;
    AsrVendor vendor = AsrVendor::Custom;
    bool enabled = true;
    std::vector<AsrMode> supported_modes;
    StringMap endpoints;  // mode text → URL
    std::string encrypted_auth;
    StringMap params;
    StringMap headers;
    std::optional<std::string> updated_at;
    // Credential headers (see is_credential_header), stored encrypted as a JSON object; empty when
    // there are none. `headers` holds the rest.
    std::string encrypted_headers;
    // Keys of a newer version's entry, with their values as TOML text: written back after ours.
    std::vector<std::pair<std::string, std::string>> unknown_keys{};
    bool operator==(const AsrProviderConfig&) const = default;
};

struct AsrProviderStore {
    std::uint32_t version = 1;
    std::string active_provider_id;
    std::vector<AsrProviderConfig> providers;
    std::vector<std::pair<std::string, std::string>> unknown_keys{};
    bool operator==(const AsrProviderStore&) const = default;
};

struct AsrProviderUpsert {
    std::optional<std::string> provider_id;
    std::string name;
    AsrVendor vendor = AsrVendor::Custom;
    bool enabled = true;
    std::vector<AsrMode> supported_modes;
    StringMap endpoints;
    StringMap auth;
    StringMap params;
    StringMap headers;
    bool set_active = false;
    // Values equal to ASR_AUTH_MASK in `auth` and among the credential headers are replaced by the
    // stored values of the provider being updated (inside the store's locked update); a mask
    // without a stored value is dropped. Stored credential fields absent from `auth` are kept
    // when the vendor is unchanged.
    bool restore_masks = false;
};

// The text a stored credential is listed as; sent back, it keeps the stored value.
inline constexpr std::string_view ASR_AUTH_MASK = "********";
// authorization, proxy-authorization, cookie, x-api-key, or a name containing token, secret or key.
bool is_credential_header(std::string_view name);

std::filesystem::path asr_store_path();
util::Result<AsrProviderStore> parse_asr_store(std::string_view text);
std::string write_asr_store(const AsrProviderStore& store);

// Without a file: version 0, nothing active, no providers.
util::Result<AsrProviderStore> load_asr_provider_store();
util::Status save_asr_provider_store(const AsrProviderStore& store);
util::Result<std::string> upsert_asr_provider(const AsrProviderUpsert& input);
util::Status delete_asr_provider(std::string_view provider_id);
util::Status set_active_asr_provider(std::string_view provider_id);
util::Result<StringMap> decrypt_asr_provider_auth(const AsrProviderConfig& provider);
// The credential headers, decrypted.
util::Result<StringMap> decrypt_asr_provider_headers(const AsrProviderConfig& provider);

std::string normalize_id(std::string_view text);
std::string generate_unique_id(const std::vector<AsrProviderConfig>& providers, std::string_view base);
StringMap normalize_string_map(const StringMap& map);

}  // namespace config::asr
