// remote_chat.toml: reading with the strict record reader (tables, inline tables, the array of
// values), writing in fixed key order, the locked load–change–save, and the setting checks.
#include "remote_chat/settings_store.hpp"
#include "home/home.hpp"

#include <cstdlib>
#include <mutex>

#include "config/settings.hpp"
#include "config/toml_read.hpp"
#include "remote_chat/file_lock.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"
#include "util/toml_writer.hpp"
#include "util/url.hpp"

namespace remote_chat {

namespace {

namespace tr = config::toml_read;

constexpr std::string_view kFeishuTable = "feishu_websocket";
constexpr std::string_view kDingtalkTable = "dingtalk_stream";

// Reads into a local first, so a failed read leaves `out` as it was. An empty string in the file
// gives a present but empty value, which is not the same as an absent key.
util::Status read_opt_string(const toml::node& node, std::optional<std::string>& out) {
    std::string value;
    VX_TRY(tr::read_string(node, value));
    out = std::move(value);
    return {};
}

// Resets `out` and fills the two defaults before reading, so a table without `open_base_url` or
// `relay_mode` keeps them. `default_base` is passed in because it differs between the platforms.
// Keys outside the list are collected in `unknown_keys`, so that a later save can write them back.
util::Status read_stored_config(const toml::node& node, RelayStoredConfig& out,
                                const std::string& default_base) {
    out = RelayStoredConfig{};
    out.open_base_url = default_base;
    out.relay_mode = default_relay_mode();
    return tr::read_record(
        node, "RelayStoredConfig",
        {
            {"app_id", true, [&](const toml::node& n) { return tr::read_string(n, out.app_id); }},
            {"encrypted_app_secret", true,
             [&](const toml::node& n) { return tr::read_string(n, out.encrypted_app_secret); }},
            {"open_base_url", false,
             [&](const toml::node& n) { return tr::read_string(n, out.open_base_url); }},
            {"relay_mode", false, [&](const toml::node& n) { return tr::read_string(n, out.relay_mode); }},
            {"updated_at", false, [&](const toml::node& n) { return read_opt_string(n, out.updated_at); }},
            {"last_connected_at", false,
             [&](const toml::node& n) { return read_opt_string(n, out.last_connected_at); }},
            {"allowed_sender_ids", false,
             [&](const toml::node& n) { return tr::read_string_list(n, out.allowed_sender_ids); }},
        },
        out.unknown_keys);
}

// Leaves out absent times and an empty sender list. The base URL and the mode are written in every
// case, so a default filled in while loading becomes a stored value at the next save. The unknown
// keys come last but before the next table header, which keeps them in this table.
void write_stored_config(util::TomlWriter& w, std::string_view name, const RelayStoredConfig& c) {
    w.table({name});
    w.string("app_id", c.app_id);
    w.string("encrypted_app_secret", c.encrypted_app_secret);
    w.string("open_base_url", c.open_base_url);
    w.string("relay_mode", c.relay_mode);
    if (c.updated_at) w.string("updated_at", *c.updated_at);
    if (c.last_connected_at) w.string("last_connected_at", *c.last_connected_at);
    if (!c.allowed_sender_ids.empty()) w.string_array("allowed_sender_ids", c.allowed_sender_ids);
    w.raw_values(c.unknown_keys);
}

// Serialises every load–change–save of the file, in this process and across processes.
std::mutex& store_mutex() {
    // A function-local static is created on first use, and C++ makes that creation thread-safe.
    static std::mutex m;
    return m;
}

// Reads the environment on each call. A blank variable counts as unset, and so does one made of
// slashes alone: "///" is stripped to nothing and gives the fallback. The fallback itself is
// returned unchanged.
std::string base_from_env(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || util::is_blank(value)) return std::string(fallback);
    std::string text = util::trim_copy(value);
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text.empty() ? std::string(fallback) : text;
}

// Shared check behind the four app id and secret normalisers. Absent and blank input give the same
// message; the limit is joined to `long_head`, so the number in the message is the one that was
// tested.
util::Result<std::string> normalize_credential(const std::optional<std::string>& text,
                                               const char* blank_message, std::size_t limit,
                                               const char* long_head) {
    if (!text || util::is_blank(*text)) return util::err(blank_message);
    std::string trimmed = util::trim_copy(*text);
    // Counts code points after trimming, so outer blanks do not use up the limit. With a limit of
    // 128, a text of 128 characters passes and one of 129 fails with "最多 128 字符" at the end of the
    // message.
    if (util::count_code_points(trimmed) > limit)
        return util::err(std::string(long_head) + std::to_string(limit) + " 字符");
    return trimmed;
}

// Blank input takes the fallback, which then goes through the same checks. A default overridden
// from the environment can therefore be refused here too, for example when it is plain http to a
// host that is not loopback.
util::Result<std::string> normalize_base(const std::optional<std::string>& text, const std::string& fallback,
                                         const std::string& name) {
    std::string value = (!text || util::is_blank(*text)) ? fallback : util::trim_copy(*text);
    while (!value.empty() && value.back() == '/') value.pop_back();
    // The parsed URL serves the checks alone. The caller gets the trimmed text without its
    // trailing slashes, not a URL rebuilt from its parts.
    auto url = util::url::parse(value);
    if (!url) return util::err(name + "开放域名格式无效");
    if (url->scheme == "https") return value;
    if (url->scheme == "http") {
        // Lower-cased because the comparison below is exact: "LOCALHOST" passes, while a longer
        // name that merely starts with localhost does not. A URL without a host becomes "" and is
        // refused.
        const std::string host = url->host ? util::ascii_lower(*url->host) : "";
        if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return value;
        return util::err(name + "开放域名必须使用 https（仅 localhost 调试可使用 http）");
    }
    return util::err(name + "开放域名必须以 https:// 开头（仅 localhost 调试可使用 http://）");
}

// Returns a reference into `store`, so whatever a caller sets or clears through it is part of the
// store that gets saved. The reference must not outlive `store`.
std::optional<RelayStoredConfig>& table_of(RemoteChatStore& store, Platform platform) {
    return platform == Platform::Feishu ? store.feishu_websocket : store.dingtalk_stream;
}

// Tests for the table inside the change, under the store lock. If the platform's settings were
// removed in the meantime, returning false skips the save and no table holding just a time is
// created.
util::Status persist_connected(Platform platform, const std::string& time) {
    return update_platform_config(platform,
                                  [&](std::optional<RelayStoredConfig>& table) -> util::Result<bool> {
                                      if (!table) return false;
                                      table->last_connected_at = time;
                                      return true;
                                  });
}

}  // namespace

std::filesystem::path remote_chat_store_path() {
    return home::get_settings_dir() / "remote_chat.toml";
}

// Succeeds or fails as a whole: one unreadable platform table fails the load for the other
// platform as well, so a save that follows a load cannot drop a table that failed to parse.
util::Result<RemoteChatStore> load_remote_chat_store() {
    const auto path = remote_chat_store_path();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return RemoteChatStore{};
    auto text = util::read_utf8_file(path);
    if (!text) return util::err("读取 remote_chat.toml 失败: " + path.string());
    auto doc = tr::parse_document(*text);
    if (!doc) return util::err("解析 remote_chat.toml 失败");
    RemoteChatStore store;
    // Keeps the top-level entries other than the two platform tables, so that saving the store
    // writes them back.
    store.unknown_keys = tr::unknown_entries(*doc, {kFeishuTable, kDingtalkTable});
    if (const toml::node* node = doc->get(kFeishuTable)) {
        RelayStoredConfig c;
        // Reads into a fresh local and moves it into the store after success. A platform whose
        // table is absent stays empty, which `update_platform_config` passes on to its change
        // function.
        if (!read_stored_config(*node, c, default_feishu_open_base_url()))
            return util::err("解析 remote_chat.toml 失败");
        store.feishu_websocket = std::move(c);
    }
    if (const toml::node* node = doc->get(kDingtalkTable)) {
        RelayStoredConfig c;
        if (!read_stored_config(*node, c, default_dingtalk_open_base_url()))
            return util::err("解析 remote_chat.toml 失败");
        store.dingtalk_stream = std::move(c);
    }
    return store;
}

std::string serialize_remote_chat_store(const RemoteChatStore& store) {
    util::TomlWriter w;
    // Top-level keys come before the first table header, which would otherwise claim them.
    w.raw_values(store.unknown_keys);
    if (store.feishu_websocket) write_stored_config(w, kFeishuTable, *store.feishu_websocket);
    if (store.dingtalk_stream) write_stored_config(w, kDingtalkTable, *store.dingtalk_stream);
    return w.text();
}

// Replaces the whole file and takes no lock itself. A caller that loads, edits and saves needs
// `update_platform_config` around all three steps, or it can overwrite another writer's change.
util::Status save_remote_chat_store(const RemoteChatStore& store) {
    return atomic_write(remote_chat_store_path(), serialize_remote_chat_store(store));
}

util::Status atomic_write(const std::filesystem::path& path, std::string_view bytes) {
    return config::settings::atomic_write(path, bytes);
}

// Returns a copy taken without the store lock; editing it does not touch the file. Errors are
// prefixed, so a parse failure reads "读取远程接入配置失败: 解析 remote_chat.toml 失败".
util::Result<std::optional<RelayStoredConfig>> load_saved_config(Platform platform) {
    auto store = VX_TRY_PREFIXED("读取远程接入配置失败: ", load_remote_chat_store());
    return platform == Platform::Feishu ? store.feishu_websocket : store.dingtalk_stream;
}

util::Result<std::optional<RelayStoredConfig>> load_saved_feishu_config() {
    return load_saved_config(Platform::Feishu);
}
util::Result<std::optional<RelayStoredConfig>> load_saved_dingtalk_config() {
    return load_saved_config(Platform::Dingtalk);
}

util::Status update_platform_config(
    Platform platform, const std::function<util::Result<bool>(std::optional<RelayStoredConfig>&)>& change) {
    // Taken before the load and held until return, so the save is covered too. Without that, two
    // writers could load the same state and the later save would undo the earlier one. `change`
    // runs under this lock and must not call this function again, as the mutex is not recursive.
    FileLock lock(store_mutex(), home::get_settings_dir() / ".remote_chat.toml.lock");
    auto store = VX_TRY_PREFIXED("读取远程接入配置失败: ", load_remote_chat_store());
    // An error from `change` returns here, before the save, and leaves the file untouched.
    auto changed = VX_TRY(change(table_of(store, platform)));
    // False discards the edits made to the loaded store as well, so a change that edits the table
    // must return true to keep them.
    if (!changed) return {};
    VX_TRY_PREFIXED("保存远程接入配置失败: ", save_remote_chat_store(store));
    return {};
}

util::Status persist_last_connected_at(const std::string& time) {
    return persist_connected(Platform::Feishu, time);
}
util::Status persist_dingtalk_last_connected_at(const std::string& time) {
    return persist_connected(Platform::Dingtalk, time);
}

util::Result<std::string> normalize_app_id(const std::optional<std::string>& text) {
    return normalize_credential(text, "请输入飞书 App ID", 128, "App ID 过长，最多 ");
}
// A plain string is always present once converted to the optional parameter, so the first message
// appears for blank text alone.
util::Result<std::string> normalize_app_secret(const std::string& text) {
    return normalize_credential(text, "请输入飞书 App Secret（首次接入必须填写）", 256,
                                "App Secret 过长，最多 ");
}
util::Result<std::string> normalize_dingtalk_app_id(const std::optional<std::string>& text) {
    return normalize_credential(text, "请输入钉钉 AppKey（Client ID）", 128,
                                "钉钉 AppKey（Client ID）过长，最多 ");
}
util::Result<std::string> normalize_dingtalk_app_secret(const std::string& text) {
    return normalize_credential(text, "请输入钉钉 AppSecret（Client Secret，首次接入必须填写）", 256,
                                "钉钉 AppSecret（Client Secret）过长，最多 ");
}
util::Result<std::string> normalize_open_base_url(const std::optional<std::string>& text) {
    return normalize_base(text, default_feishu_open_base_url(), "飞书");
}
util::Result<std::string> normalize_dingtalk_open_base_url(const std::optional<std::string>& text) {
    return normalize_base(text, default_dingtalk_open_base_url(), "钉钉");
}

std::string normalize_relay_mode(const std::optional<std::string>& text) {
    if (text && util::ascii_lower(util::trim(*text)) == "chat") return "chat";
    return "agent";
}
std::string default_relay_mode() {
    return "agent";
}

// Also the base URL given to a stored Feishu table that has no `open_base_url`, and the fallback
// for blank user input.
std::string default_feishu_open_base_url() {
    return base_from_env("VEXALO_FEISHU_OPEN_BASE_URL", "https://open.feishu.cn");
}
std::string default_dingtalk_open_base_url() {
    return base_from_env("VEXALO_DINGTALK_OPEN_BASE_URL", "https://api.dingtalk.com");
}

// Unknown names give nothing, so the caller can reject them; `normalize_conversation_platform`
// maps the same input to "feishu" instead.
std::optional<std::string> normalize_remote_platform(std::string_view text) {
    std::string p = util::ascii_lower(util::trim(text));
    if (p == "feishu" || p == "dingtalk") return p;
    return std::nullopt;
}

std::string normalize_conversation_platform(std::string_view text) {
    return util::ascii_lower(util::trim(text)) == "dingtalk" ? "dingtalk" : "feishu";
}

// Looks at presence alone. The secret is not decrypted, so a stored value that cannot be decrypted
// still counts as configured.
bool is_configured(const std::optional<RelayStoredConfig>& config) {
    return config && !util::is_blank(config->app_id) && !config->encrypted_app_secret.empty();
}

}  // namespace remote_chat
