/*
 * Keeps the speech provider settings: reads and writes their TOML file, fills in built-in vendors,
 * and stores credentials and credential-like headers encrypted. Loading parses the text, adds
 * vendors the file lacks and makes sure the active id names an existing provider. Changes go
 * through update_settings, which holds one mutex and a file lock around load, change and save, so
 * the public update functions only supply the change itself. Secrets are packed as a JSON object
 * before encryption and unpacked by the two decrypt functions.
 */
#include "config/tts_settings.hpp"
#include "home/home.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "config/crypto.hpp"
#include "config/tts_hosts.hpp"
#include "config/settings.hpp"
#include "config/toml_read.hpp"
#include "util/secret_text.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"
#include "util/toml_writer.hpp"

namespace fs = std::filesystem;

namespace config::settings {

using namespace config::types;
namespace tr = config::toml_read;

namespace {

// One row of the built-in vendor table. The views point at string literals, so they stay valid for
// the life of the program.
struct VendorDefaults {
    TtsProviderKind kind;
    std::string_view name;
    std::string_view endpoint;
    std::string_view voice;
    std::vector<std::string> required;  // credential keys, in the vendor's order
};

// Built on first use, which C++ makes thread-safe for a local static, and constant afterwards. The
// row order is the order of providers in the default settings, and tts_required_credentials takes
// its answer from the same rows.
const std::vector<VendorDefaults>& vendors() {
    static const std::vector<VendorDefaults> kVendors = {
        {TtsProviderKind::Aliyun,
         "阿里云智能语音交互",
         "wss://nls-gateway-cn-shanghai.aliyuncs.com/ws/v1",
         "xiaoyun",
         {"access_key_id", "access_key_secret", "app_key"}},
        {TtsProviderKind::Tencent,
         "腾讯云语音合成",
         "wss://tts.cloud.tencent.com/stream_ws",
         "101001",
         {"secret_id", "secret_key", "app_id"}},
        {TtsProviderKind::Xfyun,
         "讯飞开放平台在线语音合成",
         "wss://tts-api.xfyun.cn/v2/tts",
         "xiaoyan",
         {"app_id", "api_key", "api_secret"}},
        {TtsProviderKind::Huawei,
         "华为云 SIS 语音合成",
         "wss://sis-ext.cn-north-4.myhuaweicloud.com/v1",
         "chinese_female_meilinvyou_common",
         {"access_key", "secret_key", "project_id", "region"}},
        {TtsProviderKind::Volcengine,
         "火山引擎语音合成",
         "wss://openspeech.bytedance.com/api/v1/tts/ws_binary",
         "zh_female_wanwanxiaohe_moon_bigtts",
         {"app_id", "access_token"}},
        {TtsProviderKind::Baidu,
         "百度语音合成",
         "https://tsn.baidu.com/text2audio",
         "0",
         {"api_key", "secret_key"}},
    };
    return kVendors;
}

// Held around a load-change-save of the TTS settings, with the file lock across processes.
std::mutex& tts_update_mutex() {
    static std::mutex m;
    return m;
}

// Accepts the vendor as a plain word or as a table with exactly one key, where the key is the word
// and its value is not looked at: both "baidu" and { baidu = 1 } give Baidu.
util::Status read_kind(const toml::node& n, TtsProviderKind& out) {
    // The position of a word is cast straight to TtsProviderKind below, so this order must match
    // the numeric values of the enumerators. A new vendor needs its word at the matching place.
    const std::initializer_list<std::string_view> words = {"aliyun", "tencent",    "xfyun",
                                                           "huawei", "volcengine", "baidu"};
    std::size_t i = 0;
    if (const toml::table* t = n.as_table()) {
        if (t->size() != 1) return util::err("invalid type: map, expected one of the six vendor names");
        auto it = t->begin();
        std::string key(it->first.str());
        // The key is wrapped in a string node so that read_word can check it and report an unknown
        // name just as for the plain form.
        toml::value<std::string> word(key);
        if (auto s = tr::read_word(word, words, i); !s) return s;
    } else if (auto s = tr::read_word(n, words, i); !s) {
        return s;
    }
    out = static_cast<TtsProviderKind>(i);
    return {};
}

util::Status read_provider_fields(const toml::node& n, TtsProviderConfig& p);

util::Status read_tts_provider(const toml::node& n, TtsProviderConfig& p) {
    // Starts from a fresh config, so optional fields missing from the record keep the type's
    // initial values.
    p = TtsProviderConfig{};
    if (auto s = read_provider_fields(n, p); !s) return s;
    // This list must name each key that write_tts_settings writes for a provider. A key left out
    // would be kept as unknown and then written a second time beside the regular one, and TOML
    // rejects duplicate keys.
    p.unknown_keys = tr::unknown_entries(
        n, {"id", "provider", "name", "enabled", "endpoint", "encrypted_credentials", "custom_headers",
            "default_voice", "default_format", "sample_rate", "speed", "pitch", "volume",
            "encrypted_custom_headers"});
    // The optional key of later versions, read apart so the record's fixed field list stays.
    if (const toml::table* t = n.as_table()) {
        // Only the table form can carry this key; a provider given as an array leaves the field
        // empty.
        if (const toml::node* v = t->get("encrypted_custom_headers"))
            return tr::read_string(*v, p.encrypted_custom_headers);
    }
    return {};
}

// The built-in endpoint of a vendor: the public address, or the one derived from the vendor's
// host variable when that is set.
std::string builtin_endpoint(TtsProviderKind kind, std::string_view fallback) {
    namespace h = config::tts_hosts;
    switch (kind) {
        case TtsProviderKind::Aliyun:
            if (h::overridden("VEXALO_ALIYUN_TTS_BASE_URL")) return h::websocket_form(h::aliyun_tts_base()) + "/ws/v1";
            break;
        case TtsProviderKind::Tencent:
            if (h::overridden("VEXALO_TENCENT_TTS_BASE_URL"))
                return h::websocket_form(h::tencent_tts_base()) + "/stream_ws";
            break;
        case TtsProviderKind::Xfyun:
            if (h::overridden("VEXALO_XFYUN_TTS_BASE_URL")) return h::websocket_form(h::xfyun_tts_base()) + "/v2/tts";
            break;
        case TtsProviderKind::Huawei:
            // The region is fixed to the one in the vendor table, so an override containing the
            // region mark leads to the same region as the built-in endpoint.
            if (h::overridden("VEXALO_HUAWEI_SIS_BASE_URL"))
                return h::websocket_form(h::huawei_sis_base("cn-north-4")) + "/v1";
            break;
        case TtsProviderKind::Volcengine:
            if (h::overridden("VEXALO_VOLCENGINE_TTS_BASE_URL"))
                return h::websocket_form(h::volcengine_tts_base()) + "/api/v1/tts/ws_binary";
            break;
        case TtsProviderKind::Baidu:
            // This endpoint is plain HTTP, not a websocket, so the scheme is left as given.
            if (h::overridden("VEXALO_BAIDU_TTS_BASE_URL")) return h::baidu_tts_base() + "/text2audio";
            break;
    }
    return std::string(fallback);
}

util::Status read_provider_fields(const toml::node& n, TtsProviderConfig& p) {
    // The list order is also the index in the positional form, so moving or inserting a field
    // changes the meaning of existing arrays. The last required field, default_voice, has index 7,
    // so an array needs at least eight values. The lambdas hold p by reference, which is fine
    // because they run only during this call.
    return tr::read_record(
        n, "TtsProviderConfig",
        {{"id", true, [&](const toml::node& v) { return tr::read_string(v, p.id); }},
         {"provider", true, [&](const toml::node& v) { return read_kind(v, p.provider); }},
         {"name", true, [&](const toml::node& v) { return tr::read_string(v, p.name); }},
         {"enabled", false, [&](const toml::node& v) { return tr::read_bool(v, p.enabled); }},
         {"endpoint", true, [&](const toml::node& v) { return tr::read_string(v, p.endpoint); }},
         {"encrypted_credentials", false,
          [&](const toml::node& v) { return tr::read_string(v, p.encrypted_credentials); }},
         {"custom_headers", false,
          [&](const toml::node& v) { return tr::read_string_map(v, p.custom_headers); }},
         {"default_voice", true, [&](const toml::node& v) { return tr::read_string(v, p.default_voice); }},
         {"default_format", false, [&](const toml::node& v) { return tr::read_string(v, p.default_format); }},
         {"sample_rate", false, [&](const toml::node& v) { return tr::read_u32(v, p.sample_rate); }},
         {"speed", false, [&](const toml::node& v) { return tr::read_f32(v, p.speed); }},
         {"pitch", false, [&](const toml::node& v) { return tr::read_f32(v, p.pitch); }},
         {"volume", false, [&](const toml::node& v) { return tr::read_f32(v, p.volume); }}});
}

// Loads, completes, changes and saves under the store's lock.
util::Status update_settings(const std::function<util::Status(TtsSettings&)>& change) {
    // The loader adds missing vendors and also works without a file, so a change can address a
    // built-in provider that has not been stored yet.
    return config::settings::update_under_lock(tts_update_mutex(), tts_settings_path(), load_tts_settings,
                                               save_tts_settings, change);
}

}  // namespace

fs::path tts_settings_path() {
    return home::get_settings_dir() / "tts_providers.toml";
}

// Works on the text alone: it adds no vendors and does not check the active id, which is left to
// load_tts_settings. Both top-level keys are optional, so an empty document gives settings without
// providers.
util::Result<TtsSettings> parse_tts_settings(std::string_view text) {
    auto doc = VX_TRY(tr::parse_document(text));
    TtsSettings settings;
    settings.unknown_keys = tr::unknown_entries(doc, {"active_provider_id", "providers"});
    VX_TRY(tr::read_record(
        doc, "TtsSettings",
        {{"active_provider_id", false,
          [&](const toml::node& v) { return tr::read_string(v, settings.active_provider_id); }},
         {"providers", false,
          [&](const toml::node& v) { return tr::read_list(v, settings.providers, read_tts_provider); }}}));
    return settings;
}

std::string write_tts_settings(const TtsSettings& settings) {
    util::TomlWriter w;
    w.string("active_provider_id", settings.active_provider_id);
    // Top-level keys must come before the first providers header, since TOML assigns whatever
    // follows a header to that table. Unknown tables fit here because they were kept in inline
    // form and open no header of their own.
    w.raw_values(settings.unknown_keys);
    // With no providers the loop writes nothing, so the key is written explicitly as an empty
    // list.
    if (settings.providers.empty()) w.empty_array("providers");
    for (const auto& p : settings.providers) {
        w.array_table({"providers"});
        w.string("id", p.id);
        // The text must be one of the words read_kind accepts, or the saved file could not be
        // parsed again.
        w.string("provider", tts_kind_text(p.provider));
        w.string("name", p.name);
        w.boolean("enabled", p.enabled);
        w.string("endpoint", p.endpoint);
        w.string("encrypted_credentials", p.encrypted_credentials);
        w.string("default_voice", p.default_voice);
        w.string("default_format", p.default_format);
        w.integer("sample_rate", p.sample_rate);
        w.floating("speed", p.speed);
        w.floating("pitch", p.pitch);
        w.floating("volume", p.volume);
        if (!p.encrypted_custom_headers.empty()) w.string("encrypted_custom_headers", p.encrypted_custom_headers);
        // Has to stay above the custom_headers table, otherwise the unknown keys would be read
        // back as HTTP headers.
        w.raw_values(p.unknown_keys);
        // The header map is written as a sub-table after the plain keys (TOML puts a sub-table last).
        w.table({"providers", "custom_headers"});
        w.string_pairs(p.custom_headers);
    }
    return w.text();
}

// Sets only the five given values; the enabled flag, format, rate, speed and other fields keep the
// initial values of TtsProviderConfig.
TtsProviderConfig default_tts_provider(std::string_view id, TtsProviderKind provider, std::string_view name,
                                       std::string_view endpoint, std::string_view default_voice) {
    TtsProviderConfig p;
    p.id = std::string(id);
    p.provider = provider;
    p.name = std::string(name);
    p.endpoint = std::string(endpoint);
    p.default_voice = std::string(default_voice);
    return p;
}

TtsSettings default_tts_settings() {
    TtsSettings s;
    // The ids below come from tts_kind_text, so this literal must equal the text of one kind. When
    // there is no settings file, load_tts_settings returns these settings directly, without its
    // repair of an unmatched active id.
    s.active_provider_id = "aliyun";
    for (const auto& v : vendors())
        s.providers.push_back(
            default_tts_provider(tts_kind_text(v.kind), v.kind, v.name, builtin_endpoint(v.kind, v.endpoint),
                                 v.voice));
    return s;
}

util::Result<TtsSettings> load_tts_settings() {
    const fs::path path = tts_settings_path();
    auto modified = file_modified_at(path);
    // A failed lookup and an empty modification time both end here with the built-in settings;
    // nothing is written to disk.
    if (!modified || !modified->has_value()) return default_tts_settings();
    auto text = util::read_file(path);
    if (!text) return util::err("读取 tts_providers.toml 失败: " + path.string());
    auto parsed = parse_tts_settings(*text);
    // Damaged text is reported as an error and not replaced by defaults, so the caller can tell it
    // from a missing file. The parser's own message is dropped.
    if (!parsed) return util::err("解析 tts_providers.toml 失败");
    TtsSettings settings = std::move(*parsed);
    TtsSettings builtin = default_tts_settings();
    if (settings.providers.empty()) {
        settings.providers = std::move(builtin.providers);
    } else {
        // Providers are matched by id, and a stored one wins over the built-in with the same id. A
        // file holding two of the six built-in ids gains the other four at the end, so a built-in
        // removed from the file is back after the next load.
        for (auto& b : builtin.providers) {
            bool present = false;
            for (const auto& p : settings.providers) present = present || p.id == b.id;
            if (!present) settings.providers.push_back(std::move(b));
        }
    }
    bool active_found = false;
    for (const auto& p : settings.providers)
        active_found = active_found || p.id == settings.active_provider_id;
    // front() is valid here because an empty provider list was filled from the vendor table above.
    // The repaired id exists only in memory until something saves the settings.
    if (!active_found) settings.active_provider_id = settings.providers.front().id;
    return settings;
}

// Replaces the whole file and takes no lock itself. Code that loads, changes and saves should go
// through update_settings, or a change made in between by someone else is lost.
util::Status save_tts_settings(const TtsSettings& settings) {
    return atomic_write(tts_settings_path(), write_tts_settings(settings));
}

util::Result<std::map<std::string, std::string>> decrypt_tts_credentials(
    std::string_view encrypted_credentials) {
    std::map<std::string, std::string> out;
    // Blank text means that no credentials were entered yet, which is an empty map and not an
    // error.
    if (util::is_blank(encrypted_credentials)) return out;
    auto plain = VX_TRY(config::crypto::decrypt_key(encrypted_credentials));
    // The false argument turns off exceptions, so bad JSON comes back as a discarded value that
    // has to be tested before use.
    auto json = nlohmann::json::parse(plain, nullptr, false);
    if (json.is_discarded()) return util::err("解析凭证 JSON 失败");
    if (!json.is_object()) return util::err("凭证 JSON 结构无效");
    for (auto it = json.begin(); it != json.end(); ++it) {
        // Entries that are not strings, or are blank after trimming, are skipped without an error;
        // validate_tts_provider_credentials then lists such a key as missing.
        if (!it.value().is_string()) continue;
        std::string key = util::trim_copy(it.key());
        std::string value = util::trim_copy(it.value().get<std::string>());
        if (key.empty() || value.empty()) continue;
        util::secret_text::remember(value);  // each credential, not only the sealed whole
        out[key] = value;
    }
    return out;
}

// Returns a reference into static storage on both paths, so callers may hold on to it. A kind
// without a table row needs no credentials and gets the shared empty list.
const std::vector<std::string>& tts_required_credentials(TtsProviderKind kind) {
    for (const auto& v : vendors())
        if (v.kind == kind) return v.required;
    static const std::vector<std::string> kNone;
    return kNone;
}

// Separates two outcomes: an error means the stored text could not be decrypted or parsed, while a
// list names the required keys without a value, in the vendor's order. Nothing stored for Baidu
// gives api_key and secret_key; an empty list means complete.
util::Result<std::vector<std::string>> validate_tts_provider_credentials(const TtsProviderConfig& provider) {
    const auto creds = VX_TRY(decrypt_tts_credentials(provider.encrypted_credentials));
    std::vector<std::string> missing;
    for (const std::string& key : tts_required_credentials(provider.provider)) {
        auto it = creds.find(key);
        if (it == creds.end() || util::is_blank(it->second)) missing.push_back(key);
    }
    return missing;
}

util::Status update_tts_provider(std::string_view provider_id, const TtsProviderUpdate& update) {
    return update_settings([&](TtsSettings& settings) -> util::Status {
        TtsProviderConfig* p = nullptr;
        for (auto& candidate : settings.providers) {
            if (candidate.id == provider_id) {
                p = &candidate;
                break;
            }
        }
        if (p == nullptr) return util::err("TTS 服务商未找到: " + std::string(provider_id));
        // Changes are collected in a copy and assigned at the end, so an encryption or
        // serialization error partway leaves the provider as it was.
        TtsProviderConfig next = *p;
        // Text fields that are blank after trimming are ignored, so an update cannot empty the
        // name, endpoint, voice or format.
        if (update.name) {
            std::string v = util::trim_copy(*update.name);
            if (!v.empty()) next.name = v;
        }
        if (update.enabled) next.enabled = *update.enabled;
        if (update.endpoint) {
            std::string v = util::trim_copy(*update.endpoint);
            while (!v.empty() && v.back() == '/') v.pop_back();
            // Checked after the slashes are removed, so an endpoint of only "/" also counts as
            // blank and keeps the old one.
            if (!v.empty()) next.endpoint = v;
        }
        if (update.default_voice) {
            std::string v = util::trim_copy(*update.default_voice);
            if (!v.empty()) next.default_voice = v;
        }
        if (update.default_format) {
            std::string v = util::ascii_lower(util::trim(*update.default_format));
            if (!v.empty()) next.default_format = v;
        }
        if (update.sample_rate) next.sample_rate = *update.sample_rate;
        if (update.speed) next.speed = *update.speed;
        if (update.pitch) next.pitch = *update.pitch;
        if (update.volume) next.volume = *update.volume;
        if (update.custom_headers) {
            // Credential-like headers are kept encrypted; the mask sent back keeps a stored value.
            auto stored = decrypt_tts_custom_headers(*p);
            std::map<std::string, std::string> plain, secret;
            // The submitted map is the complete new set, so a header missing from it is deleted.
            // For example, X-Trace goes to plain, Authorization with the mask keeps its stored
            // value, and X-Token with new text replaces the old one.
            for (const auto& [k, v] : *update.custom_headers) {
                if (!is_credential_header(k)) {
                    plain[k] = v;
                } else if (v == kTtsHeaderMask) {
                    if (stored) {
                        // The lookup uses the exact name, including case, so a header renamed
                        // while its value is still masked finds nothing and is dropped.
                        if (auto it = stored->find(k); it != stored->end()) secret[k] = it->second;
                    }
                } else {
                    secret[k] = v;
                }
            }
            next.custom_headers = std::move(plain);
            // Clearing the text also makes write_tts_settings leave the key out of the file.
            if (secret.empty()) {
                next.encrypted_custom_headers.clear();
            } else {
                nlohmann::json obj(secret);
                next.encrypted_custom_headers = VX_TRY(config::crypto::encrypt_key(obj.dump()));
            }
        }
        if (update.credentials) {
            // Credentials that can no longer be decrypted (another master key, a damaged file)
            // are lost already: the page asks for them again, and what is entered replaces them.
            auto current = decrypt_tts_credentials(p->encrypted_credentials);
            if (!current) current = std::map<std::string, std::string>{};
            // Unlike the headers, credentials are merged: keys not mentioned stay, and a blank
            // value removes its key. Stored app_id and api_key with an update of api_key to " "
            // leave only app_id.
            for (const auto& [k, v] : *update.credentials) {
                std::string key = util::trim_copy(k);
                std::string value = util::trim_copy(v);
                if (key.empty()) continue;
                if (value.empty()) {
                    current->erase(key);
                } else {
                    (*current)[key] = value;
                }
            }
            // No credentials are stored as empty text, which decrypt_tts_credentials reads back as
            // an empty map.
            if (current->empty()) {
                next.encrypted_credentials.clear();
            } else {
                nlohmann::json obj = nlohmann::json::object();
                for (const auto& [k, v] : *current) obj[k] = v;
                std::string text;
                // dump throws when a string is not valid UTF-8, which entered text may be; the
                // exception becomes an error result here.
                try {
                    text = obj.dump();
                } catch (const std::exception&) {
                    return util::err("序列化 TTS 凭证失败");
                }
                next.encrypted_credentials = VX_TRY(config::crypto::encrypt_key(text));
            }
        }
        *p = std::move(next);
        return {};
    });
}

// The id is trimmed and must belong to a provider in the loaded settings, built-in ones included.
// The enabled flag is not consulted, so a disabled provider can be made active.
util::Status set_active_tts_provider(std::string_view provider_id) {
    return update_settings([&](TtsSettings& settings) -> util::Status {
        std::string id = util::trim_copy(provider_id);
        if (id.empty()) return util::err("TTS 服务商 ID 不能为空");
        bool found = false;
        for (const auto& p : settings.providers) found = found || p.id == id;
        if (!found) return util::err("TTS 服务商未找到: " + id);
        settings.active_provider_id = id;
        return {};
    });
}

// Decides whether update_tts_provider stores a header encrypted or plain. Case and outer spaces do
// not matter, and the substring tests are broad: "X-Auth-Token" and "Keyboard" both match. A
// change to these rules reaches stored headers only when a provider's headers are next updated.
bool is_credential_header(std::string_view name) {
    std::string n = util::ascii_lower(util::trim(name));
    if (n == "authorization" || n == "proxy-authorization" || n == "cookie" || n == "x-api-key") return true;
    return n.find("token") != std::string::npos || n.find("secret") != std::string::npos ||
           n.find("key") != std::string::npos;
}

// Names and values are returned exactly as stored, without the trimming that credentials get,
// because update_tts_provider finds masked headers by their exact name. Blank text gives an empty
// map, and values that are not strings are skipped.
util::Result<std::map<std::string, std::string>> decrypt_tts_custom_headers(const TtsProviderConfig& provider) {
    std::map<std::string, std::string> out;
    if (util::is_blank(provider.encrypted_custom_headers)) return out;
    auto plain = VX_TRY(config::crypto::decrypt_key(util::trim(provider.encrypted_custom_headers)));
    auto json = nlohmann::json::parse(plain, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return util::err("解析 Header JSON 失败");
    for (auto it = json.begin(); it != json.end(); ++it) {
        if (!it.value().is_string()) continue;
        out[it.key()] = it.value().get<std::string>();
        util::secret_text::remember(out[it.key()]);
    }
    return out;
}

}  // namespace config::settings
