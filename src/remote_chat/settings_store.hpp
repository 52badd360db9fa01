#pragma once
// The relay's bot settings in remote_chat.toml (settings folder): one table per platform, read
// afresh on every call (no cache), written whole through the one atomic writer. The app secret is
// held only in its encrypted stored form ("v2:…"); nothing here decrypts it. Every load–change–save
// goes through `update_platform_config`, which holds one process-wide lock and an advisory file lock
// beside the file, so a worker's `last_connected_at` and an onboarding save never lose each other.
// Also: the checks every user-entered connection setting passes, the platform-name normalisers and
// the platforms' default open-platform base URLs. Safe on any thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace remote_chat {

// One platform's stored table (the Feishu and the DingTalk tables have the same keys).
struct RelayStoredConfig {
    std::string app_id;
    std::string encrypted_app_secret;  // the output of config::crypto::encrypt_key, never the secret
    std::string open_base_url;
    std::string relay_mode = "agent";
    std::optional<std::string> updated_at{};
    std::optional<std::string> last_connected_at{};
    std::vector<std::string> allowed_sender_ids{};  // senders whose messages may drive tools
    // Keys a newer version wrote into the table, with their values as TOML text: written back
    // after ours.
    std::vector<std::pair<std::string, std::string>> unknown_keys{};
};
using FeishuWebsocketStoredConfig = RelayStoredConfig;
using DingtalkStreamStoredConfig = RelayStoredConfig;

struct RemoteChatStore {
    std::optional<FeishuWebsocketStoredConfig> feishu_websocket;
    std::optional<DingtalkStreamStoredConfig> dingtalk_stream;
    std::vector<std::pair<std::string, std::string>> unknown_keys{};
};

enum class Platform { Feishu, Dingtalk };

std::filesystem::path remote_chat_store_path();

// A missing file is an empty store (nothing is created). Errors: "读取 remote_chat.toml 失败: " +
// path, "解析 remote_chat.toml 失败" (the cause is not part of the text).
util::Result<RemoteChatStore> load_remote_chat_store();
util::Status save_remote_chat_store(const RemoteChatStore& store);
// The file's TOML text: tables and keys in their fixed order, absent values left out.
std::string serialize_remote_chat_store(const RemoteChatStore& store);

// The relay's atomic writer (config::settings::atomic_write).
util::Status atomic_write(const std::filesystem::path& path, std::string_view bytes);

// "读取远程接入配置失败: " + the load error on failure; nothing when the table is absent.
util::Result<std::optional<RelayStoredConfig>> load_saved_feishu_config();
util::Result<std::optional<RelayStoredConfig>> load_saved_dingtalk_config();
util::Result<std::optional<RelayStoredConfig>> load_saved_config(Platform platform);

// Under the store lock: reloads the file, lets `change` edit the platform's table (absent when not
// stored; setting it creates the table) and saves when `change` returns true. Never call it across a
// network request. Errors: "读取远程接入配置失败: …", "保存远程接入配置失败: …", or `change`'s own.
util::Status update_platform_config(
    Platform platform, const std::function<util::Result<bool>(std::optional<RelayStoredConfig>&)>& change);

// Sets `last_connected_at` of the platform's table when the table exists; success without writing
// when it does not.
util::Status persist_last_connected_at(const std::string& time);
util::Status persist_dingtalk_last_connected_at(const std::string& time);

// The checks of the settings the page sends; the result is the trimmed text.
util::Result<std::string> normalize_app_id(const std::optional<std::string>& text);
util::Result<std::string> normalize_app_secret(const std::string& text);
util::Result<std::string> normalize_dingtalk_app_id(const std::optional<std::string>& text);
util::Result<std::string> normalize_dingtalk_app_secret(const std::string& text);
util::Result<std::string> normalize_open_base_url(const std::optional<std::string>& text);
util::Result<std::string> normalize_dingtalk_open_base_url(const std::optional<std::string>& text);

// "chat" for chat in any case with blanks around it; "agent" for everything else.
std::string normalize_relay_mode(const std::optional<std::string>& text);
std::string default_relay_mode();

// https://open.feishu.cn and https://api.dingtalk.com, or the address in VEXALO_FEISHU_OPEN_BASE_URL
// / VEXALO_DINGTALK_OPEN_BASE_URL when set (tests point them at loopback fakes).
std::string default_feishu_open_base_url();
std::string default_dingtalk_open_base_url();

// "feishu", "dingtalk" or nothing (trimmed, ASCII lower case, exact).
std::optional<std::string> normalize_remote_platform(std::string_view text);
// "dingtalk" for dingtalk in any ASCII case with blanks around it; "feishu" for everything else.
std::string normalize_conversation_platform(std::string_view text);

// Whether a table counts as configured: a non-blank app id and a stored secret.
bool is_configured(const std::optional<RelayStoredConfig>& config);

}  // namespace remote_chat
