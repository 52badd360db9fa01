#pragma once
// Model provider and role records (providers.toml, active.toml) and the network proxy record of
// config.toml. The TOML readers and writers of these records live with their stores.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace config::types {

// The keys of a newer version's record that this one does not know, each with its value as one
// line of TOML: a save writes them back after the known ones, so an older version loses nothing.
using UnknownKeys = std::vector<std::pair<std::string, std::string>>;

enum class ApiProtocol : std::uint8_t { Anthropic = 0, OpenAI = 1, OpenAIResponse = 2, Gemini = 3 };

// "anthropic", "openai", "openai_response", "gemini"
std::string_view protocol_stored_text(ApiProtocol p);
// "Anthropic", "OpenAI", "OpenAI Response", "Gemini"
std::string_view protocol_label(ApiProtocol p);
// "Anthropic", "OpenAI", "OpenAIResponse", "Gemini"
std::string_view protocol_variant_name(ApiProtocol p);
// Exact, case-sensitive match of the stored text.
std::optional<ApiProtocol> protocol_from_stored_text(std::string_view text);

enum class ModelCapability : std::uint8_t { Text = 0, Image = 1, Video = 2 };
std::string_view capability_stored_text(ModelCapability c);
std::optional<ModelCapability> capability_from_stored_text(std::string_view text);

struct ModelEntry {
    std::string id;
    std::vector<ModelCapability> capabilities{ModelCapability::Text};
    UnknownKeys unknown_keys{};
    bool operator==(const ModelEntry&) const = default;
};

struct ProtocolEndpoint {
    ApiProtocol protocol = ApiProtocol::OpenAI;
    std::string base_url;
    UnknownKeys unknown_keys{};
    bool operator==(const ProtocolEndpoint&) const = default;
};

struct ProviderConfig {
    std::string id;
    std::string name;
    std::string encrypted_key;
    std::vector<ProtocolEndpoint> endpoints;
    std::vector<ModelEntry> models;
    std::map<std::string, std::string> custom_headers;
    UnknownKeys unknown_keys{};
    bool operator==(const ProviderConfig&) const = default;
};

struct ProviderStore {
    std::vector<ProviderConfig> providers;
    UnknownKeys unknown_keys{};
    bool operator==(const ProviderStore&) const = default;
};

struct ModelRoleBinding {
    std::string provider_id;
    ApiProtocol protocol = ApiProtocol::OpenAI;
    std::string model_id;
    bool operator==(const ModelRoleBinding&) const = default;

    // Usable with this provider list: see the provider store's rules.
    bool is_available(const ProviderStore& store) const;
};

struct ActiveConfig {
    ModelRoleBinding general;
    ModelRoleBinding fast;
    ModelRoleBinding pro;
    // Kept apart from the bindings, by role: a switched role keeps them and a binding compares by
    // what it names.
    std::map<std::string, UnknownKeys> role_unknown_keys{};
    UnknownKeys unknown_keys{};
    bool operator==(const ActiveConfig&) const = default;

    // The binding that serves `role` after falling back to general; a reference into this object.
    const ModelRoleBinding& get_role_with_store(std::string_view role, const ProviderStore& store) const;
};

// The one outbound proxy of config.toml ([general.network_proxy]), with a switch per use.
struct NetworkProxyConfig {
    bool enabled = false;
    std::string proxy_url;  // in memory with its password; config.toml keeps the password apart
    std::string no_proxy;
    bool use_for_llm_chat = true;
    bool use_for_provider_test = true;
    bool use_for_tts = false;
    bool use_for_asr = false;
    bool use_for_remote_relay = false;
    // Only between config.toml and its reader and writer: the password of proxy_url, sealed.
    std::string sealed_password;
    UnknownKeys unknown_keys{};
    bool operator==(const NetworkProxyConfig&) const = default;
};

// Speech synthesis vendors, in declaration order; the stored text is also the label.
enum class TtsProviderKind : std::uint8_t {
    Aliyun = 0,
    Tencent = 1,
    Xfyun = 2,
    Huawei = 3,
    Volcengine = 4,
    Baidu = 5
};

// "aliyun", "tencent", "xfyun", "huawei", "volcengine", "baidu"
std::string_view tts_kind_text(TtsProviderKind k);
std::optional<TtsProviderKind> tts_kind_from_text(std::string_view text);

// "mp3": the default of `default_format`.
std::string default_tts_format();

struct TtsProviderConfig {
    std::string id;
    TtsProviderKind provider = TtsProviderKind::Aliyun;
    std::string name;
    bool enabled = true;
    std::string endpoint;
    std::string encrypted_credentials;
    std::map<std::string, std::string> custom_headers;
    std::string default_voice;
    std::string default_format = default_tts_format();
    std::uint32_t sample_rate = 24000;
    float speed = 1.0f;
    float pitch = 1.0f;
    float volume = 1.0f;
    // Credential-like custom headers (Authorization, X-Api-Key, …): the stored form of a JSON
    // object of names to values, or empty. Written only when not empty.
    std::string encrypted_custom_headers;
    UnknownKeys unknown_keys{};
    bool operator==(const TtsProviderConfig&) const = default;
};

struct TtsSettings {
    std::string active_provider_id;
    std::vector<TtsProviderConfig> providers;
    UnknownKeys unknown_keys{};
    bool operator==(const TtsSettings&) const = default;
};

}  // namespace config::types
