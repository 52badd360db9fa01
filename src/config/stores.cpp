/*
 * Reads, edits and writes two TOML stores: the model providers with their encrypted keys, and the
 * three role bindings that refer to them by id. Loads and saves share one process-wide cache per
 * store. An edit is a lambda handed to update_provider_store or update_active_config, which loads
 * a copy, runs the lambda and saves when it answers true, so an error leaves file and cache as
 * they were. Two of the deletions nest the binding update inside the provider update. Keys the
 * parsers do not know travel in the records and are written back, so a load and save does not lose
 * them.
 */
#include "config/stores.hpp"
#include "home/home.hpp"

#include "config/crypto.hpp"
#include "config/settings.hpp"
#include "config/toml_read.hpp"
#include "util/text.hpp"
#include "util/toml_writer.hpp"

namespace fs = std::filesystem;

namespace config::settings {

using namespace config::types;
namespace tr = config::toml_read;

namespace {

// Built on first use and shared by load, save and update of the provider store. The save refreshes
// the entry the next load compares with, and update_mutex serialises the edits.
ConfigCache<ProviderStore>& provider_store_cache() {
    static ConfigCache<ProviderStore> cache;
    return cache;
}

ConfigCache<ActiveConfig>& active_config_cache() {
    static ConfigCache<ActiveConfig> cache;
    return cache;
}

// read_word gives the position of the matched word, which is cast straight to the enum. The words
// must therefore stay in the order of the ApiProtocol enumerators: "openai" is position 1 and
// becomes the enumerator with value 1. A new protocol needs its word at the matching place.
util::Status read_protocol(const toml::node& n, ApiProtocol& out) {
    std::size_t i = 0;
    VX_TRY(tr::read_word(n, {"anthropic", "openai", "openai_response", "gemini"}, i));
    out = static_cast<ApiProtocol>(i);
    return {};
}

// Works by position like read_protocol, so the word list and ModelCapability must keep the same
// order.
util::Status read_capability(const toml::node& n, ModelCapability& out) {
    std::size_t i = 0;
    VX_TRY(tr::read_word(n, {"text", "image", "video"}, i));
    out = static_cast<ModelCapability>(i);
    return {};
}

// Gathers the keys outside the known list before the fields are read, and write_provider_store
// puts them back. A new field must be added to both lists here, or it would also be kept as
// unknown and written twice.
util::Status read_endpoint(const toml::node& n, ProtocolEndpoint& e) {
    e.unknown_keys = tr::unknown_entries(n, {"protocol", "base_url"});
    return tr::read_record(
        n, "ProtocolEndpoint",
        {{"protocol", true, [&](const toml::node& v) { return read_protocol(v, e.protocol); }},
         {"base_url", true, [&](const toml::node& v) { return tr::read_string(v, e.base_url); }}});
}

util::Status read_model(const toml::node& n, ModelEntry& m) {
    // Set before the record is read, so a model stored without a capabilities key counts as text
    // only.
    m.capabilities = {ModelCapability::Text};
    m.unknown_keys = tr::unknown_entries(n, {"id", "capabilities"});
    return tr::read_record(n, "ModelEntry",
                           {{"id", true, [&](const toml::node& v) { return tr::read_string(v, m.id); }},
                            {"capabilities", false, [&](const toml::node& v) {
                                 return tr::read_list(v, m.capabilities, read_capability);
                             }}});
}

util::Status read_provider(const toml::node& n, ProviderConfig& p) {
    // The known list must name the nested tables too: leaving out "models", for example, would
    // store the models a second time as raw values.
    p.unknown_keys =
        tr::unknown_entries(n, {"id", "name", "encrypted_key", "endpoints", "models", "custom_headers"});
    return tr::read_record(
        n, "ProviderConfig",
        {{"id", true, [&](const toml::node& v) { return tr::read_string(v, p.id); }},
         {"name", true, [&](const toml::node& v) { return tr::read_string(v, p.name); }},
         {"encrypted_key", true, [&](const toml::node& v) { return tr::read_string(v, p.encrypted_key); }},
         {"endpoints", true,
          [&](const toml::node& v) { return tr::read_list(v, p.endpoints, read_endpoint); }},
         {"models", false, [&](const toml::node& v) { return tr::read_list(v, p.models, read_model); }},
         {"custom_headers", false,
          [&](const toml::node& v) { return tr::read_string_map(v, p.custom_headers); }}});
}

// Collects no unknown keys itself. parse_active_config keeps those per role in the config, because
// a binding is replaced as a whole when a role is switched or reset.
util::Status read_binding(const toml::node& n, ModelRoleBinding& b) {
    return tr::read_record(
        n, "ModelRoleBinding",
        {{"provider_id", true, [&](const toml::node& v) { return tr::read_string(v, b.provider_id); }},
         {"protocol", true, [&](const toml::node& v) { return read_protocol(v, b.protocol); }},
         {"model_id", true, [&](const toml::node& v) { return tr::read_string(v, b.model_id); }}});
}

// Compares ids exactly and gives the first match, or null. The pointer leads into store.providers,
// so it holds only until that vector is changed or the store goes away.
ProviderConfig* find_provider(ProviderStore& store, std::string_view id) {
    for (auto& p : store.providers)
        if (p.id == id) return &p;
    return nullptr;
}

util::Error provider_not_found(std::string_view id) {
    return util::err("供应商未找到: " + std::string(id));
}

// Resets the bindings that `matches` selects; true when one changed.
bool reset_bindings(ActiveConfig& config, const std::function<bool(const ModelRoleBinding&)>& matches) {
    bool changed = false;
    // The result doubles as the save answer for update_active_config: when no role matches,
    // active.toml is not rewritten. Only the binding is replaced; the role's entry in
    // role_unknown_keys stays.
    for (ModelRoleBinding* b : {&config.general, &config.fast, &config.pro}) {
        if (matches(*b)) {
            *b = ModelRoleBinding{};
            changed = true;
        }
    }
    return changed;
}

}  // namespace

// Saves and the update lock use this path, while loads use cached_store_path. Both must name the
// same file, since a save caches the file stamp that the next load checks.
fs::path provider_store_path() {
    return home::get_settings_dir() / "providers.toml";
}
fs::path active_config_path() {
    return home::get_settings_dir() / "active.toml";
}

// ---------------------------------------------------------------- TOML forms

util::Result<ProviderStore> parse_provider_store(std::string_view text) {
    // A text without a providers key gives an empty store, not an error.
    auto doc = VX_TRY(tr::parse_document(text));
    ProviderStore store;
    store.unknown_keys = tr::unknown_entries(doc, {"providers"});
    VX_TRY(tr::read_record(doc, "ProviderStore", {{"providers", false, [&](const toml::node& v) {
                                                       return tr::read_list(v, store.providers,
                                                                            read_provider);
                                                   }}}));
    return store;
}

// The order of the writes matters, because in TOML a key belongs to the last header before it. A
// provider with two endpoints and no models comes out as [[providers]], its own keys with models =
// [], two [[providers.endpoints]] tables and then [providers.custom_headers].
std::string write_provider_store(const ProviderStore& store) {
    util::TomlWriter w;
    // Top-level keys come before the first table header, which would otherwise claim them.
    w.raw_values(store.unknown_keys);
    if (store.providers.empty()) {
        w.empty_array("providers");
        return w.text();
    }
    for (const auto& p : store.providers) {
        w.array_table({"providers"});
        w.string("id", p.id);
        w.string("name", p.name);
        w.string("encrypted_key", p.encrypted_key);
        // An empty list has no table of its own to show it, so it is written as a key. For
        // endpoints this is needed to read the file again, as read_provider requires that key.
        // These lines and the provider's unknown keys must precede the nested tables.
        if (p.endpoints.empty()) w.empty_array("endpoints");
        if (p.models.empty()) w.empty_array("models");
        w.raw_values(p.unknown_keys);
        for (const auto& e : p.endpoints) {
            w.array_table({"providers", "endpoints"});
            w.string("protocol", protocol_stored_text(e.protocol));
            w.string("base_url", e.base_url);
            w.raw_values(e.unknown_keys);
        }
        for (const auto& m : p.models) {
            w.array_table({"providers", "models"});
            w.string("id", m.id);
            std::vector<std::string> caps;
            for (auto c : m.capabilities) caps.emplace_back(capability_stored_text(c));
            w.string_array("capabilities", caps);
            w.raw_values(m.unknown_keys);
        }
        // Written even when there are no headers, as an empty table.
        w.table({"providers", "custom_headers"});
        w.string_pairs(p.custom_headers);
    }
    return w.text();
}

// The general table is required, while fast and pro may be absent and then keep their default
// binding. A file that lacks general is a parse error; a missing file is not, as
// load_active_config then gives a default config.
util::Result<ActiveConfig> parse_active_config(std::string_view text) {
    auto doc = VX_TRY(tr::parse_document(text));
    ActiveConfig config;
    config.unknown_keys = tr::unknown_entries(doc, {"general", "fast", "pro"});
    for (const char* role : {"general", "fast", "pro"}) {
        if (const toml::node* n = doc.get(role)) {
            // Kept under the role's name outside the binding, so they survive switch_role and
            // clear_role. Roles without extra keys get no entry in the map.
            auto keys = tr::unknown_entries(*n, {"provider_id", "protocol", "model_id"});
            if (!keys.empty()) config.role_unknown_keys[role] = std::move(keys);
        }
    }
    VX_TRY(tr::read_record(
        doc, "ActiveConfig",
        {{"general", true, [&](const toml::node& v) { return read_binding(v, config.general); }},
         {"fast", false, [&](const toml::node& v) { return read_binding(v, config.fast); }},
         {"pro", false, [&](const toml::node& v) { return read_binding(v, config.pro); }}}));
    return config;
}

std::string write_active_config(const ActiveConfig& config) {
    util::TomlWriter w;
    w.raw_values(config.unknown_keys);
    // Writes one role as a table: the three binding fields, then the extra keys kept for that
    // role. All three roles are written, also when unbound. The top-level unknown keys go out
    // before the first call, or they would fall into the general table.
    auto binding = [&](std::string_view name, const ModelRoleBinding& b) {
        w.table({name});
        w.string("provider_id", b.provider_id);
        w.string("protocol", protocol_stored_text(b.protocol));
        w.string("model_id", b.model_id);
        if (auto it = config.role_unknown_keys.find(std::string(name)); it != config.role_unknown_keys.end())
            w.raw_values(it->second);
    };
    binding("general", config.general);
    binding("fast", config.fast);
    binding("pro", config.pro);
    return w.text();
}

// ---------------------------------------------------------------- provider store

util::Result<ProviderStore> load_provider_store() {
    const fs::path& path = cached_store_path("providers.toml");
    return read_cached_config<ProviderStore>(
        provider_store_cache(), path, ProviderStore{},
        [](const std::string& text) -> util::Result<ProviderStore> {
            auto parsed = parse_provider_store(text);
            // The parser's message is replaced by this fixed text, unlike in load_active_config,
            // which passes it on.
            if (!parsed) return util::err("解析 providers.toml 失败");
            return parsed;
        },
        [&](const std::string&) { return "读取 providers.toml 失败: " + path.string(); });
}

// Takes no update lock itself. A caller that loads, edits and saves must go through
// update_provider_store, or a concurrent change between its load and save is lost.
util::Status save_provider_store(const ProviderStore& store) {
    return save_cached_config<ProviderStore>(
        provider_store_cache(), provider_store_path(), store,
        [](const ProviderStore& s) -> util::Result<std::string> { return write_provider_store(s); });
}

// The mutex is not recursive, so `change` must not call this function or another provider edit. It
// may call update_active_config, but a role-binding change must not call back here, as two threads
// taking the locks in opposite orders could block each other.
util::Status update_provider_store(const std::function<util::Result<bool>(ProviderStore&)>& change) {
    return config::settings::update_under_lock(provider_store_cache().update_mutex, provider_store_path(),
                                               load_provider_store, save_provider_store, change);
}

util::Result<std::string> add_provider(std::string_view name, std::string_view api_key, ApiProtocol protocol,
                                       std::string_view base_url, std::vector<ModelEntry> models,
                                       std::map<std::string, std::string> custom_headers) {
    // For example "My API" becomes "my_api". A later "my api" gives the same id and is refused as
    // a duplicate, although the names differ.
    std::string id = util::unicode_lower(name);
    for (char& c : id)
        if (c == ' ') c = '_';
    VX_TRY(update_provider_store([&](ProviderStore& store) -> util::Result<bool> {
        // Checked under the update lock, so two concurrent adds of one id cannot both pass.
        if (find_provider(store, id) != nullptr) return util::err("供应商已存在: " + id);
        // Encrypted before the provider is built, so a failure returns here and nothing is saved.
        auto encrypted = VX_TRY(config::crypto::encrypt_key(api_key));
        ProviderConfig p;
        p.id = id;
        p.name = std::string(name);
        p.encrypted_key = std::move(encrypted);
        p.endpoints = {ProtocolEndpoint{protocol, std::string(base_url)}};
        p.models = std::move(models);
        p.custom_headers = std::move(custom_headers);
        store.providers.push_back(std::move(p));
        return true;
    }));
    return id;
}

util::Status delete_provider(std::string_view provider_id) {
    return update_provider_store([&](ProviderStore& store) -> util::Result<bool> {
        // An unknown id removes nothing and is no error: bindings that still name it are reset and
        // the provider file is saved again.
        std::erase_if(store.providers, [&](const ProviderConfig& p) { return p.id == provider_id; });
        // The bindings are written before the provider list: a binding never outlives its
        // provider on disk, even when the second write fails.
        VX_TRY(update_active_config([&](ActiveConfig& config) -> util::Result<bool> {
            return reset_bindings(config,
                                  [&](const ModelRoleBinding& b) { return b.provider_id == provider_id; });
        }));
        return true;
    });
}

util::Status update_provider_basic(std::string_view provider_id, std::string_view name,
                                   std::vector<ProtocolEndpoint> endpoints,
                                   const std::optional<std::string>& api_key) {
    // The id is left alone when the name changes, so role bindings stay valid. A provider added as
    // "My API" and renamed to "Other" is still "my_api".
    return update_provider_store([&](ProviderStore& store) -> util::Result<bool> {
        ProviderConfig* p = find_provider(store, provider_id);
        if (p == nullptr) return provider_not_found(provider_id);
        std::string encrypted = p->encrypted_key;
        if (api_key && !api_key->empty()) {
            encrypted = VX_TRY(config::crypto::encrypt_key(*api_key));
        }
        p->name = std::string(name);
        // An endpoint edited in the page keeps what a newer version stored beside its protocol.
        for (auto& e : endpoints) {
            // Must run before the old list is overwritten below. Matching is by protocol: with old
            // openai and gemini endpoints and a new list of openai only, openai keeps its extra
            // keys and those of gemini go with it. Keys the caller supplied are not replaced.
            for (const auto& old : p->endpoints)
                if (old.protocol == e.protocol && e.unknown_keys.empty()) e.unknown_keys = old.unknown_keys;
        }
        p->endpoints = std::move(endpoints);
        p->encrypted_key = std::move(encrypted);
        return true;
    });
}

util::Status update_provider_headers(std::string_view provider_id,
                                     std::map<std::string, std::string> custom_headers) {
    return update_provider_store([&](ProviderStore& store) -> util::Result<bool> {
        ProviderConfig* p = find_provider(store, provider_id);
        if (p == nullptr) return provider_not_found(provider_id);
        // Replaces the whole map rather than merging, so an empty map removes all custom headers.
        p->custom_headers = std::move(custom_headers);
        return true;
    });
}

util::Status add_model_to_provider(std::string_view provider_id, std::string_view model_id) {
    return update_provider_store([&](ProviderStore& store) -> util::Result<bool> {
        ProviderConfig* p = find_provider(store, provider_id);
        if (p == nullptr) return provider_not_found(provider_id);
        // The id is compared and stored exactly as given, without the trimming that
        // models_from_names does. " a" and "a" would be two models.
        for (const auto& m : p->models)
            if (m.id == model_id) return util::err("模型已存在: " + std::string(model_id));
        p->models.push_back(ModelEntry{std::string(model_id), {ModelCapability::Text}});
        return true;
    });
}

// Follows delete_provider: the bindings are written first, inside the provider update. An unknown
// provider is an error here, while an unknown model id removes nothing and still succeeds.
util::Status delete_model_from_provider(std::string_view provider_id, std::string_view model_id) {
    return update_provider_store([&](ProviderStore& store) -> util::Result<bool> {
        ProviderConfig* p = find_provider(store, provider_id);
        if (p == nullptr) return provider_not_found(provider_id);
        std::erase_if(p->models, [&](const ModelEntry& m) { return m.id == model_id; });
        VX_TRY(update_active_config([&](ActiveConfig& config) -> util::Result<bool> {
            return reset_bindings(config, [&](const ModelRoleBinding& b) {
                // Both must match, since two providers can offer the same model id, and roles
                // bound to another model of this provider are kept.
                return b.provider_id == provider_id && b.model_id == model_id;
            });
        }));
        return true;
    });
}

util::Result<std::string> get_provider_api_key(std::string_view provider_id) {
    // A copy of the cached store, so `p` below points into this local and must not outlive the
    // call. The result is the key in plain text.
    auto store = VX_TRY(load_provider_store());
    const ProviderConfig* p = find_provider(store, provider_id);
    if (p == nullptr) return provider_not_found(provider_id);
    return config::crypto::decrypt_key(p->encrypted_key);
}

std::vector<ProviderListItem> provider_list_items(const ProviderStore& store) {
    std::vector<ProviderListItem> items;
    items.reserve(store.providers.size());
    for (const auto& p : store.providers) {
        ProviderListItem item;
        item.id = p.id;
        item.name = p.name;
        // Fills protocols and endpoints in step, so the same index means the same endpoint in
        // both. Two endpoints of one protocol show its label twice.
        for (const auto& e : p.endpoints) {
            item.protocols.emplace_back(protocol_label(e.protocol));
            item.endpoints.push_back(EndpointInfo{std::string(protocol_label(e.protocol)), e.base_url});
        }
        for (const auto& m : p.models) {
            ModelItem mi{m.id, {}};
            for (auto c : m.capabilities) mi.capabilities.emplace_back(capability_stored_text(c));
            item.models.push_back(std::move(mi));
        }
        item.custom_headers = p.custom_headers;
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<ModelEntry> models_from_names(const std::vector<std::string>& names) {
    std::vector<ModelEntry> out;
    for (const auto& raw : names) {
        std::string name = util::trim_copy(raw);
        if (name.empty()) continue;
        bool seen = false;
        // Compares the trimmed name with those already taken, case included: " a ", "", "b", "a"
        // gives a, b, while "A" would be kept beside "a".
        for (const auto& m : out) seen = seen || m.id == name;
        if (!seen) out.push_back(ModelEntry{std::move(name), {ModelCapability::Text}});
    }
    return out;
}

// ---------------------------------------------------------------- role bindings

util::Result<ActiveConfig> load_active_config() {
    return read_cached_config<ActiveConfig>(
        active_config_cache(), cached_store_path("active.toml"), ActiveConfig{},
        [](const std::string& text) { return parse_active_config(text); });
}

util::Status save_active_config(const ActiveConfig& config) {
    return save_cached_config<ActiveConfig>(
        active_config_cache(), active_config_path(), config,
        [](const ActiveConfig& c) -> util::Result<std::string> { return write_active_config(c); });
}

// Keeps its own mutex and file lock, which is why delete_provider can call it while holding those
// of the provider store. `change` must not call it again.
util::Status update_active_config(const std::function<util::Result<bool>(ActiveConfig&)>& change) {
    return config::settings::update_under_lock(active_config_cache().update_mutex, active_config_path(),
                                               load_active_config, save_active_config, change);
}

util::Status switch_role(std::string_view role, std::string_view provider_id, ApiProtocol protocol,
                         std::string_view model_id) {
    return update_active_config([&](ActiveConfig& config) -> util::Result<bool> {
        // Starts at general, so a role name not matched below changes that binding. The provider
        // and model are not looked up in the provider store.
        ModelRoleBinding* b = &config.general;
        if (role == "fast") {
            b = &config.fast;
        } else if (role == "pro" || role == "strong") {
            b = &config.pro;
        }
        *b = ModelRoleBinding{std::string(provider_id), protocol, std::string(model_id)};
        return true;
    });
}

util::Status clear_role(std::string_view role) {
    return update_active_config([&](ActiveConfig& config) -> util::Result<bool> {
        if (role == "fast") {
            config.fast = ModelRoleBinding{};
        } else if (role == "pro" || role == "strong") {
            config.pro = ModelRoleBinding{};
        } else {
            // Reached for every other name, not just general, so an unknown role is refused here,
            // whereas switch_role takes it as general. The error also keeps active.toml from being
            // written.
            return util::err("不支持清空 general 角色");
        }
        return true;
    });
}

}  // namespace config::settings
