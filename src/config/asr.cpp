/*
 * Reads, edits and writes the speech recognition providers kept as TOML, with their credentials
 * held inside it as encrypted JSON text. Loading runs from the file through parse_asr_store to the
 * record readers, and saving runs through write_asr_store to an atomic write. Upsert, delete and
 * set-active each hand a change function to update_store, which ties it to that load, that save
 * and one shared mutex. Upsert leans on most of the other helpers: it splits headers into plain
 * and credential ones, fills masked values from the stored record, encrypts, and then replaces or
 * appends the provider. Keys the readers do not know are kept as raw text and written back.
 */
#include "config/asr.hpp"
#include "home/home.hpp"

#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config/crypto.hpp"
#include "config/settings.hpp"
#include "config/toml_read.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"
#include "util/toml_writer.hpp"
#include "util/excerpt.hpp"

namespace fs = std::filesystem;

namespace config::asr {

namespace tr = config::toml_read;

namespace {

// The position of each word is the numeric value of its AsrVendor, and the code casts in both
// directions: "volcengine" is at index 5, as is AsrVendor::Volcengine. Reordering one without the
// other would silently change the vendor of stored providers.
constexpr std::string_view kVendors[] = {"tencent", "aliyun",     "baidu", "huawei",
                                         "xfyun",   "volcengine", "custom"};
// In the order of AsrMode, under the same rule as the vendors.
constexpr std::string_view kModes[] = {"realtime", "sentence", "file"};

// Held around a load-change-save of the ASR provider store, with the file lock across processes.
std::mutex& asr_update_mutex() {
    // A function-local static is built on first use, and the language makes that safe between
    // threads.
    static std::mutex m;
    return m;
}

// Offers only the words that write_asr_store produces, not the aliases parse_vendor takes from the
// page. The words are listed one by one, so a new vendor has to be added here as well as to the
// array and the enum.
util::Status read_vendor(const toml::node& n, AsrVendor& out) {
    std::size_t i = 0;
    if (auto s = tr::read_word(
            n, {kVendors[0], kVendors[1], kVendors[2], kVendors[3], kVendors[4], kVendors[5], kVendors[6]},
            i);
        !s)
        return s;
    out = static_cast<AsrVendor>(i);
    return {};
}

util::Status read_mode(const toml::node& n, AsrMode& out) {
    std::size_t i = 0;
    VX_TRY(tr::read_word(n, {kModes[0], kModes[1], kModes[2]}, i));
    out = static_cast<AsrMode>(i);
    return {};
}

util::Status read_provider_fields(const toml::node& n, AsrProviderConfig& p);

util::Status read_provider(const toml::node& n, AsrProviderConfig& p) {
    // Starts from the defaults, so a key missing in the file cannot inherit a value already in p.
    p = AsrProviderConfig{};
    VX_TRY(read_provider_fields(n, p));
    // This list has to name every key that write_asr_store writes for a provider. One left out
    // would be collected as unknown and then written twice, and TOML refuses a repeated key.
    p.unknown_keys = tr::unknown_entries(n, {"id", "name", "vendor", "enabled", "supported_modes", "endpoints",
                                             "encrypted_auth", "params", "headers", "updated_at",
                                             "encrypted_headers"});
    // Read apart, so that a file without the key reads as before.
    if (const toml::table* t = n.as_table()) {
        if (const toml::node* v = t->get("encrypted_headers")) return tr::read_string(*v, p.encrypted_headers);
    }
    return {};
}

// Packs a map into one encrypted text, which decrypt_string_map unpacks again. An empty map is
// encrypted too, as the object {}.
util::Result<std::string> encrypt_map(const StringMap& map) {
    std::string text;
    try {
        nlohmann::json obj = nlohmann::json::object();
        for (const auto& [k, v] : map) obj[k] = v;
        // dump throws when a text is not valid UTF-8, which is why building the object sits in a
        // try.
        text = obj.dump();
    } catch (const std::exception&) {
        return util::err("序列化 ASR 认证字段失败");
    }
    auto encrypted = config::crypto::encrypt_key(text);
    if (!encrypted) return util::err("加密 ASR 认证字段失败");
    return std::move(*encrypted);
}

util::Status read_provider_fields(const toml::node& n, AsrProviderConfig& p) {
    return tr::read_record(
        n, "AsrProviderConfig",
        {{"id", true, [&](const toml::node& v) { return tr::read_string(v, p.id); }},
         {"name", true, [&](const toml::node& v) { return tr::read_string(v, p.name); }},
         {"vendor", true, [&](const toml::node& v) { return read_vendor(v, p.vendor); }},
         {"enabled", false, [&](const toml::node& v) { return tr::read_bool(v, p.enabled); }},
         {"supported_modes", false,
          [&](const toml::node& v) { return tr::read_list(v, p.supported_modes, read_mode); }},
         {"endpoints", false, [&](const toml::node& v) { return tr::read_string_map(v, p.endpoints); }},
         {"encrypted_auth", false, [&](const toml::node& v) { return tr::read_string(v, p.encrypted_auth); }},
         {"params", false, [&](const toml::node& v) { return tr::read_string_map(v, p.params); }},
         {"headers", false, [&](const toml::node& v) { return tr::read_string_map(v, p.headers); }},
         {"updated_at", false, [&](const toml::node& v) {
              // Read into a local first, so a value of the wrong type leaves updated_at absent
              // rather than set to an empty text.
              std::string s;
              auto r = tr::read_string(v, s);
              if (r) p.updated_at = std::move(s);
              return r;
          }}});
}

std::string utc_now_text() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // gmtime_r fills the caller's own struct, where plain gmtime would share one buffer between
    // threads.
    gmtime_r(&t, &tm);
    char buf[32];
    // With a four-digit year the text is 20 characters and a terminator, well within the 32 bytes.
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The one way the operations below change the store. The change function receives the loaded store
// by reference and edits it in place.
util::Status update_store(const std::function<util::Status(AsrProviderStore&)>& change) {
    return config::settings::update_under_lock(asr_update_mutex(), asr_store_path(), load_asr_provider_store,
                                               save_asr_provider_store, change);
}

}  // namespace

// Indexes without a range check, so v has to be one of the declared vendors.
std::string_view vendor_text(AsrVendor v) {
    return kVendors[static_cast<std::size_t>(v)];
}
std::string_view mode_text(AsrMode m) {
    return kModes[static_cast<std::size_t>(m)];
}

// Maps several spellings to one vendor: " Alibaba " is trimmed and lowered to "alibaba", gives
// Aliyun, and is later stored as "aliyun". A word outside the table is an error, not Custom.
util::Result<AsrVendor> parse_vendor(std::string_view text) {
    std::string t = util::ascii_lower(util::trim(text));
    static const std::pair<std::string_view, AsrVendor> kAliases[] = {
        {"tencent", AsrVendor::Tencent},      {"tencent_cloud", AsrVendor::Tencent},
        {"aliyun", AsrVendor::Aliyun},        {"alibaba", AsrVendor::Aliyun},
        {"alicloud", AsrVendor::Aliyun},      {"baidu", AsrVendor::Baidu},
        {"huawei", AsrVendor::Huawei},        {"huaweicloud", AsrVendor::Huawei},
        {"xfyun", AsrVendor::Xfyun},          {"iflytek", AsrVendor::Xfyun},
        {"i_flytek", AsrVendor::Xfyun},       {"volcengine", AsrVendor::Volcengine},
        {"bytedance", AsrVendor::Volcengine}, {"custom", AsrVendor::Custom}};
    for (const auto& [word, v] : kAliases)
        if (t == word) return v;
    return util::err("不支持的 ASR 供应商: " + util::excerpt(t));
}

// Also used by the upsert on endpoint keys, so the aliases work there too.
util::Result<AsrMode> parse_mode(std::string_view text) {
    std::string t = util::ascii_lower(util::trim(text));
    static const std::pair<std::string_view, AsrMode> kAliases[] = {
        {"realtime", AsrMode::Realtime},       {"stream", AsrMode::Realtime},
        {"streaming", AsrMode::Realtime},      {"sentence", AsrMode::Sentence},
        {"short", AsrMode::Sentence},          {"oneshot", AsrMode::Sentence},
        {"short_sentence", AsrMode::Sentence}, {"file", AsrMode::File},
        {"recording_file", AsrMode::File},     {"file_transcribe", AsrMode::File}};
    for (const auto& [word, m] : kAliases)
        if (t == word) return m;
    return util::err("不支持的 ASR 模式: " + util::excerpt(t));
}

// Makes an id of lower-case ASCII letters, digits and single underscores. "My ASR (测试) 2" becomes
// "my_asr_2": the space, the brackets and the two Chinese characters form one run and give one
// underscore.
std::string normalize_id(std::string_view text) {
    std::string_view t = util::trim(text);
    std::string out;
    bool prev_sep = false;
    for (std::size_t p = 0; p < t.size();) {
        // Decoding moves p past the whole character, so the bytes of a multi-byte character are
        // never looked at one by one.
        char32_t c = util::decode_utf8(t, p);
        if (c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            prev_sep = false;
        } else {
            if (!prev_sep) out += '_';
            prev_sep = true;
        }
    }
    std::size_t b = out.find_first_not_of('_');
    // Nothing but separators, or no input at all, gives an empty id; generate_unique_id then falls
    // back to its own base.
    if (b == std::string::npos) return {};
    std::size_t e = out.find_last_not_of('_');
    return out.substr(b, e - b + 1);
}

// Returns the base when it is free, otherwise the first free numbered form: with "baidu" and
// "baidu_2" taken, the answer is "baidu_3". The result is unique only against the list passed in,
// so it has to be added before that list changes.
std::string generate_unique_id(const std::vector<AsrProviderConfig>& providers, std::string_view base_in) {
    std::string base = base_in.empty() ? std::string("asr_provider") : std::string(base_in);
    auto used = [&](const std::string& id) {
        for (const auto& p : providers)
            if (p.id == id) return true;
        return false;
    };
    if (!used(base)) return base;
    for (std::size_t n = 2;; ++n) {
        std::string candidate = base + "_" + std::to_string(n);
        if (!used(candidate)) return candidate;
    }
}

// Trims keys and values and drops each pair in which either is blank. This is what turns a blank
// credential from the page into a removal.
StringMap normalize_string_map(const StringMap& map) {
    StringMap out;
    for (const auto& [k, v] : map) {
        std::string key = util::trim_copy(k);
        std::string value = util::trim_copy(v);
        // Two keys may become equal once trimmed; the later one in map order wins. Of " id" and
        // "id" that is "id", since a space sorts before letters.
        if (!key.empty() && !value.empty()) out[key] = value;
    }
    return out;
}

fs::path asr_store_path() {
    return home::get_settings_dir() / "asr_providers.toml";
}

util::Result<AsrProviderStore> parse_asr_store(std::string_view text) {
    auto doc = VX_TRY(tr::parse_document(text));
    AsrProviderStore store;
    // Has to name the same top-level keys that write_asr_store writes, for the same reason as in
    // read_provider.
    store.unknown_keys = tr::unknown_entries(doc, {"version", "active_provider_id", "providers"});
    VX_TRY(tr::read_record(
        doc, "AsrProviderStore",
        {{"version", false, [&](const toml::node& v) { return tr::read_u32(v, store.version); }},
         {"active_provider_id", false,
          [&](const toml::node& v) { return tr::read_string(v, store.active_provider_id); }},
         {"providers", false,
          [&](const toml::node& v) { return tr::read_list(v, store.providers, read_provider); }}}));
    return store;
}

// The order of the writes matters, because in TOML a key belongs to the last table header above
// it.
std::string write_asr_store(const AsrProviderStore& store) {
    util::TomlWriter w;
    // Version 0 stands for a store without a file, so the first save writes 1.
    w.integer("version", store.version == 0 ? 1 : store.version);
    w.string("active_provider_id", store.active_provider_id);
    // Has to come before the first providers header, or these top-level keys would become part of
    // a provider.
    w.raw_values(store.unknown_keys);
    if (store.providers.empty()) w.empty_array("providers");
    for (const auto& p : store.providers) {
        // Opens a new array element; the three sub-tables below attach to this latest element.
        w.array_table({"providers"});
        w.string("id", p.id);
        w.string("name", p.name);
        w.string("vendor", vendor_text(p.vendor));
        w.boolean("enabled", p.enabled);
        std::vector<std::string> modes;
        for (auto m : p.supported_modes) modes.emplace_back(mode_text(m));
        w.string_array("supported_modes", modes);
        w.string("encrypted_auth", p.encrypted_auth);
        if (p.updated_at) w.string("updated_at", *p.updated_at);
        // Left out when empty, so a provider without credential headers gets no such key.
        if (!p.encrypted_headers.empty()) w.string("encrypted_headers", p.encrypted_headers);
        // Placed before the sub-tables, or the unknown keys would land inside endpoints, params or
        // headers.
        w.raw_values(p.unknown_keys);
        w.table({"providers", "endpoints"});
        w.string_pairs(p.endpoints);
        w.table({"providers", "params"});
        w.string_pairs(p.params);
        w.table({"providers", "headers"});
        w.string_pairs(p.headers);
    }
    return w.text();
}

util::Result<AsrProviderStore> load_asr_provider_store() {
    const fs::path path = asr_store_path();
    auto modified = config::settings::file_modified_at(path);
    // Version 0 is returned only from here, since a file that says 0 is raised to 1 further down.
    if (!modified || !modified->has_value()) return AsrProviderStore{0, {}, {}};
    auto text = util::read_file(path);
    if (!text) return util::err("读取 ASR 配置失败: " + path.string());
    auto parsed = parse_asr_store(*text);
    if (!parsed) return util::err("解析 ASR 配置失败");
    if (parsed->version == 0) parsed->version = 1;
    return parsed;
}

util::Status save_asr_provider_store(const AsrProviderStore& store) {
    return config::settings::atomic_write(asr_store_path(), write_asr_store(store));
}

// Creates or replaces a provider and returns the id it was stored under. That id can differ from
// the requested one, so callers have to go on with the returned value.
util::Result<std::string> upsert_asr_provider(const AsrProviderUpsert& input) {
    std::string name = util::trim_copy(input.name);
    if (name.empty()) return util::err("ASR 供应商名称不能为空");
    std::string result_id;
    // Everything that depends on the stored records happens inside this function; only the name is
    // checked beforehand. An error returned from within also ends the upsert, and result_id is
    // then never handed out.
    VX_TRY(update_store([&](AsrProviderStore& store) -> util::Status {
        std::vector<AsrMode> modes;
        // Drops repeated modes and keeps the order of first appearance. The list is short, so a
        // plain scan is enough.
        for (auto m : input.supported_modes) {
            bool seen = false;
            for (auto k : modes) seen = seen || k == m;
            if (!seen) modes.push_back(m);
        }
        // A provider is never stored by this path without a mode; realtime stands in for an empty
        // list.
        if (modes.empty()) modes.push_back(AsrMode::Realtime);
        StringMap endpoints;
        // Endpoint keys are stored in their canonical form, and entries with a blank URL or an
        // unknown mode are skipped. If both "realtime" and "stream" are given, both mean realtime,
        // and "stream" wins because it sorts later.
        for (const auto& [k, v] : input.endpoints) {
            std::string value = util::trim_copy(v);
            if (value.empty()) continue;
            auto mode = parse_mode(k);
            if (!mode) continue;
            endpoints[std::string(mode_text(*mode))] = value;
        }
        // An absent id and a blank one are treated alike: both ask for a new provider.
        std::string requested_id = input.provider_id ? util::trim_copy(*input.provider_id) : std::string();
        // The input is const and shared with the caller, while the masks have to be replaced, so
        // the work is done on copies.
        StringMap auth_in = input.auth;
        StringMap plain_headers, secret_headers;
        for (const auto& [k, v] : input.headers)
            (is_credential_header(k) ? secret_headers : plain_headers)[k] = v;
        if (input.restore_masks) {
            // Masks are restored from the record as it is now, under the same lock as the save.
            const AsrProviderConfig* stored = nullptr;
            for (const auto& p : store.providers)
                if (!requested_id.empty() && p.id == requested_id) stored = &p;
            StringMap stored_auth, stored_headers;
            if (stored != nullptr) {
                // A stored map that cannot be decrypted stops the update here, so the old
                // credentials are not overwritten by a partial set.
                stored_auth = VX_TRY(decrypt_asr_provider_auth(*stored));
                stored_headers = VX_TRY(decrypt_asr_provider_headers(*stored));
            }
            // Given {app: "1", secret: mask} and kept {secret: "s"}, the result is {app: "1",
            // secret: "s"}. Values other than the mask pass through untouched.
            auto restore = [](StringMap& given, const StringMap& kept) {
                for (auto it = given.begin(); it != given.end();) {
                    if (it->second != ASR_AUTH_MASK) {
                        ++it;
                        continue;
                    }
                    // Stored keys were trimmed when decrypted, so the given key is trimmed for the
                    // lookup to match.
                    auto k = kept.find(util::trim_copy(it->first));
                    if (k == kept.end()) {
                        // Kept, the asterisks would be encrypted as if they were the credential.
                        // erase returns the next entry, so the loop does not step again.
                        it = given.erase(it);
                    } else {
                        it->second = k->second;
                        ++it;
                    }
                }
            };
            // Both maps get their masks replaced, but only auth has its missing fields filled in
            // below. A stored credential header that the input leaves out is gone after the save.
            restore(auth_in, stored_auth);
            restore(secret_headers, stored_headers);
            // The page sends only the credentials the user typed: a field left out keeps its
            // stored value while the vendor stays the same (a blank value still removes it).
            if (stored != nullptr && stored->vendor == input.vendor)
                for (const auto& [k, v] : stored_auth) auth_in.try_emplace(k, v);
        }
        // Has to follow the fill-in above. A blank sent for a field keeps try_emplace from
        // restoring the stored value, and is then dropped here, which removes the field.
        StringMap auth = normalize_string_map(auth_in);
        auto encrypted = VX_TRY(encrypt_map(auth));
        std::string encrypted_headers;
        // With no credential headers the text stays empty instead of holding an encrypted empty
        // object, so the key is not written.
        if (StringMap secrets = normalize_string_map(secret_headers); !secrets.empty()) {
            encrypted_headers = VX_TRY(encrypt_map(secrets));
        }

        // The record is built anew and replaces the old one whole. A member added to
        // AsrProviderConfig has to be set here or carried over below, or each update resets it.
        AsrProviderConfig fresh;
        fresh.name = name;
        fresh.vendor = input.vendor;
        fresh.enabled = input.enabled;
        fresh.supported_modes = modes;
        fresh.endpoints = endpoints;
        fresh.encrypted_auth = encrypted;
        fresh.params = normalize_string_map(input.params);
        fresh.headers = normalize_string_map(plain_headers);
        fresh.encrypted_headers = encrypted_headers;
        fresh.updated_at = utc_now_text();

        const std::string& requested = requested_id;
        // Points into the vector, so it must not be used after the vector grows; the push_back
        // below runs only when it is null.
        AsrProviderConfig* existing = nullptr;
        if (!requested.empty()) {
            for (auto& p : store.providers)
                if (p.id == requested) {
                    existing = &p;
                    break;
                }
        }
        if (existing != nullptr) {
            fresh.id = existing->id;
            // The input has no place for these keys, so they are carried over from the stored
            // record.
            fresh.unknown_keys = existing->unknown_keys;
            *existing = fresh;
        } else {
            // An unknown requested id is not an error but the base for a new one: "My-ID" gives
            // "my_id". Without one, vendor and name are joined, so Tencent with "Main Line" gives
            // "tencent_main_line".
            std::string base = !requested.empty()
                                   ? normalize_id(requested)
                                   : normalize_id(std::string(vendor_text(input.vendor)) + "_" + name);
            fresh.id = generate_unique_id(store.providers, base);
            store.providers.push_back(fresh);
        }
        result_id = fresh.id;
        // An explicit request activates even a disabled provider; otherwise an enabled one takes
        // the place only when nothing is active.
        if (input.set_active || (store.active_provider_id.empty() && fresh.enabled))
            store.active_provider_id = result_id;
        return {};
    }));
    return result_id;
}

// Removes the provider and, if it was the active one, hands that role on.
util::Status delete_asr_provider(std::string_view provider_id) {
    std::string id = util::trim_copy(provider_id);
    if (id.empty()) return util::err("ASR 供应商 ID 不能为空");
    return update_store([&](AsrProviderStore& store) -> util::Status {
        // Removes every entry with this id, in case the file holds it more than once.
        auto removed = std::erase_if(store.providers, [&](const AsrProviderConfig& p) { return p.id == id; });
        if (removed == 0) return util::err("ASR 供应商未找到: " + id);
        if (store.active_provider_id == id) {
            // The first enabled provider in file order takes over. With none enabled the active id
            // stays empty.
            store.active_provider_id.clear();
            for (const auto& p : store.providers)
                if (p.enabled) {
                    store.active_provider_id = p.id;
                    break;
                }
        }
        return {};
    });
}

util::Status set_active_asr_provider(std::string_view provider_id) {
    std::string id = util::trim_copy(provider_id);
    if (id.empty()) return util::err("ASR 供应商 ID 不能为空");
    return update_store([&](AsrProviderStore& store) -> util::Status {
        // Only an id present in the store is accepted, enabled or not, so this call cannot leave
        // the active id pointing at nothing.
        bool found = false;
        for (const auto& p : store.providers) found = found || p.id == id;
        if (!found) return util::err("ASR 供应商未找到: " + id);
        store.active_provider_id = id;
        return {};
    });
}

namespace {
// Both encrypted maps of a provider (auth fields, credential headers) hold a JSON object of texts
// under one secret; the error texts name the auth fields for either, as they always have.
util::Result<StringMap> decrypt_string_map(const std::string& encrypted) {
    // A blank text means nothing was stored and gives an empty map, not an error.
    if (util::is_blank(encrypted)) return StringMap{};
    auto plain = config::crypto::decrypt_key(util::trim(encrypted));
    if (!plain) return util::err("解密 ASR 认证字段失败");
    // The last argument turns exceptions off, so malformed JSON comes back as a discarded value
    // that the next line tests.
    auto json = nlohmann::json::parse(*plain, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return util::err("解析 ASR 认证字段失败");
    StringMap out;
    for (auto it = json.begin(); it != json.end(); ++it) {
        // One value that is not a text fails the whole map, so a caller never works with half the
        // credentials.
        if (!it.value().is_string()) return util::err("解析 ASR 认证字段失败");
        out[it.key()] = it.value().get<std::string>();
    }
    return normalize_string_map(out);
}
}  // namespace

util::Result<StringMap> decrypt_asr_provider_auth(const AsrProviderConfig& provider) {
    return decrypt_string_map(provider.encrypted_auth);
}

// Decides in the upsert which headers are encrypted. The match is by substring and so reaches
// wide: "X-Keyboard" counts as a credential because it contains "key".
bool is_credential_header(std::string_view name) {
    std::string n = util::ascii_lower(util::trim(name));
    // Authorization, proxy-authorization and cookie contain none of the three words searched for
    // below, so they have to be named here.
    if (n == "authorization" || n == "proxy-authorization" || n == "cookie" || n == "x-api-key") return true;
    return n.find("token") != std::string::npos || n.find("secret") != std::string::npos ||
           n.find("key") != std::string::npos;
}

util::Result<StringMap> decrypt_asr_provider_headers(const AsrProviderConfig& provider) {
    return decrypt_string_map(provider.encrypted_headers);
}

}  // namespace config::asr
