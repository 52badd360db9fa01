/*
 * Loads, caches and saves config.toml as one VexaloConfig. Reading goes from the file's text
 * through parse_config_document and its record readers, then unseals the secrets; the result is
 * shared as an immutable value, kept with the file's modification time. Saving takes the
 * in-process mutex and then a file lock, seals the secrets in a copy, backs up an existing file
 * that does not parse, replaces it and refreshes the cache. Callers see secrets in the clear,
 * since sealing and unsealing happen at the file's edge. A missing or unusable file gives a
 * default-constructed configuration.
 */
#include "config/unified.hpp"
#include "home/home.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <tuple>

#include "config/pets.hpp"
#include "shell_rules/shell_rules.hpp"
#include "config/crypto.hpp"
#include "config/toml_read.hpp"
#include "util/guarded.hpp"
#include "util/secret_text.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"
#include "util/toml_writer.hpp"

#include "logging/logging.hpp"
#include "util/private_files.hpp"

namespace fs = std::filesystem;

namespace config::unified {

namespace tr = config::toml_read;
using settings::FileTime;

namespace {

// The members describe one version of the file and are replaced together under the cache's lock;
// updating one alone would pair a value with the wrong time or flag.
struct CachedGlobalConfig {
    std::shared_ptr<const VexaloConfig> value;  // replaced, never changed in place
    std::optional<FileTime> modified;
    bool unreadable = false;  // the cached version of the file could not be parsed
};

// Two locks with different spans: the one in `cached` is held just to read or swap the entry,
// update_mutex across a whole save. A save takes update_mutex first and the cache lock inside it,
// so code holding the cache lock must not start a save.
struct GlobalConfigCache {
    util::Guarded<CachedGlobalConfig> cached;
    // Held from the load to the save of a change of config.toml: it guards that sequence, not a
    // value of its own.
    std::mutex update_mutex;
};

GlobalConfigCache& global_config_cache() {
    // A function-local static is built at first use, and C++ makes that first use thread-safe, so
    // no start-up order has to be kept.
    static GlobalConfigCache cache;
    return cache;
}

// ---- reading

tr::Field str(std::string_view key, std::string& out) {
    // The reader holds `out` by reference, so a Field is usable only while the record it fills is
    // alive. The read_ functions below build their field lists inside the read_record call, which
    // keeps to that.
    return {key, false, [&out](const toml::node& v) { return tr::read_string(v, out); }};
}
tr::Field opt_str(std::string_view key, std::optional<std::string>& out) {
    return {key, false, [&out](const toml::node& v) {
                // Read into a local first, so `out` becomes engaged only on success: a failed read
                // leaves it as it was, while a key present with an empty text gives an engaged
                // empty string, distinct from no key.
                std::string s;
                auto r = tr::read_string(v, s);
                if (r) out = std::move(s);
                return r;
            }};
}
tr::Field boolean(std::string_view key, bool& out) {
    return {key, false, [&out](const toml::node& v) { return tr::read_bool(v, out); }};
}
tr::Field u32(std::string_view key, std::uint32_t& out) {
    return {key, false, [&out](const toml::node& v) { return tr::read_u32(v, out); }};
}
tr::Field u64(std::string_view key, std::uint64_t& out) {
    return {key, false, [&out](const toml::node& v) { return tr::read_u64(v, out); }};
}
tr::Field f64(std::string_view key, double& out) {
    return {key, false, [&out](const toml::node& v) { return tr::read_f64(v, out); }};
}
tr::Field strings(std::string_view key, std::vector<std::string>& out) {
    return {key, false, [&out](const toml::node& v) { return tr::read_string_list(v, out); }};
}

// Fills the caller's object in place. Keys outside this list go to m.unknown_keys, which
// write_config_document puts back, so a field added here needs its line in the writer as well.
util::Status read_memory_strategy(const toml::node& n, MemoryStrategyConfig& m) {
    return tr::read_record(
        n, "MemoryStrategyConfig",
        {f64("relevance_threshold", m.relevance_threshold), u32("max_prompt_entries", m.max_prompt_entries),
         u32("max_prompt_chars", m.max_prompt_chars), u32("procedural_quota", m.procedural_quota),
         u32("semantic_quota", m.semantic_quota), u32("episodic_quota", m.episodic_quota),
         f64("iteration_similarity_threshold", m.iteration_similarity_threshold),
         f64("iteration_conflict_overlap_threshold", m.iteration_conflict_overlap_threshold),
         boolean("auto_extract_enabled", m.auto_extract_enabled),
         f64("hotness_decay_days", m.hotness_decay_days),
         boolean("cold_archive_enabled", m.cold_archive_enabled),
         u32("cold_archive_min_age_days", m.cold_archive_min_age_days),
         f64("cold_archive_hotness_threshold", m.cold_archive_hotness_threshold),
         u32("max_entry_content_chars", m.max_entry_content_chars)},
        m.unknown_keys);
}

// The file's proxy_password lands in sealed_password still sealed. It is read_config_file that
// later opens it and moves it into proxy_url.
util::Status read_network_proxy(const toml::node& n, types::NetworkProxyConfig& p) {
    return tr::read_record(
        n, "NetworkProxyConfig",
        {boolean("enabled", p.enabled), str("proxy_url", p.proxy_url), str("no_proxy", p.no_proxy),
         boolean("use_for_llm_chat", p.use_for_llm_chat),
         boolean("use_for_provider_test", p.use_for_provider_test), boolean("use_for_tts", p.use_for_tts),
         boolean("use_for_asr", p.use_for_asr), boolean("use_for_remote_relay", p.use_for_remote_relay),
         str("proxy_password", p.sealed_password)},
        p.unknown_keys);
}

// The two subtables are fields whose reader is another record reader, and the status of that inner
// read is handed back as the status of the field.
util::Status read_general(const toml::node& n, GeneralConfig& g) {
    return tr::read_record(n, "GeneralConfig",
                           {str("approval_mode", g.approval_mode),
                            u32("approval_timeout_secs", g.approval_timeout_secs),
                            strings("default_allowed_commands", g.default_allowed_commands),
                            boolean("auto_allow_all_commands", g.auto_allow_all_commands),
                            str("log_level", g.log_level),
                            u32("max_steps", g.max_steps),
                            u32("log_retention_days", g.log_retention_days),
                            u64("max_context_tokens", g.max_context_tokens),
                            u32("max_output_tokens", g.max_output_tokens),
                            {"memory_strategy", false,
                             [&](const toml::node& v) { return read_memory_strategy(v, g.memory_strategy); }},
                            {"network_proxy", false,
                             [&](const toml::node& v) { return read_network_proxy(v, g.network_proxy); }},
                            boolean("web_search_enabled", g.web_search_enabled),
                            str("tavily_api_key", g.tavily_api_key),
                            str("jina_api_key", g.jina_api_key),
                            boolean("summarization_enabled", g.summarization_enabled),
                            u64("summarization_max_messages", g.summarization_max_messages),
                            u64("summarization_keep_recent", g.summarization_keep_recent),
                            boolean("sandbox_enabled", g.sandbox_enabled),
                            u64("sandbox_timeout_secs", g.sandbox_timeout_secs),
                            boolean("debug_trace_enabled", g.debug_trace_enabled)},
                           g.unknown_keys);
}

util::Status read_pet(const toml::node& n, PetAgentConfig& p) {
    // Starts from a fresh record, so nothing the list element held before can show through for
    // keys this table lacks.
    p = PetAgentConfig{};
    return tr::read_record(n, "PetAgentConfig",
                           {str("id", p.id), str("name", p.name), str("description", p.description),
                            str("system_prompt", p.system_prompt), boolean("enabled", p.enabled),
                            boolean("auto_route_enabled", p.auto_route_enabled),
                            strings("auto_route_task_types", p.auto_route_task_types),
                            str("model_provider_id", p.model_provider_id),
                            str("model_protocol", p.model_protocol), str("model_id", p.model_id)},
                           p.unknown_keys);
}

util::Status read_agent(const toml::node& n, AgentSection& a) {
    return tr::read_record(n, "AgentSection",
                           {opt_str("custom_prompt_file", a.custom_prompt_file),
                            {"max_concurrent_subagents", false,
                             [&](const toml::node& v) {
                                 // The same pattern as opt_str, for a number: the optional is set
                                 // only after a successful read, so 0 in the file stays distinct
                                 // from an absent key.
                                 std::uint64_t x = 0;
                                 auto r = tr::read_u64(v, x);
                                 if (r) a.max_concurrent_subagents = x;
                                 return r;
                             }},
                            opt_str("compaction_model", a.compaction_model),
                            str("persona_preset", a.persona_preset),
                            opt_str("persona_prompt", a.persona_prompt),
                            {"pet_agents", false,
                             [&](const toml::node& v) { return tr::read_list(v, a.pet_agents, read_pet); }}},
                           a.unknown_keys);
}

// A stored web-search key: "v2:" values are decrypted; anything else is the key itself. A value
// that no longer decrypts (the master key changed) reads as no key.
std::string reveal_secret(const std::string& stored) {
    // rfind with position 0 can match only at the start, so this is a prefix test: "v2:abc" goes
    // on to decryption, "abcv2:" is taken as a clear key.
    if (stored.rfind("v2:", 0) != 0) {
        util::secret_text::remember(stored);
        return stored;
    }
    auto plain = config::crypto::decrypt_key(stored);
    return plain ? std::move(*plain) : std::string();
}

// Takes the clear text. A value that is already sealed would be sealed again, and the single
// decryption on loading would then return sealed text. An empty key stays empty rather than
// becoming ciphertext, so an unset key still looks unset in the file.
util::Result<std::string> conceal_secret(const std::string& plain) {
    if (plain.empty()) return std::string();
    return config::crypto::encrypt_key(plain);
}

// The user-information part of a URL's authority: [begin, end) before the '@', npos when none.
std::pair<std::size_t, std::size_t> user_info(std::string_view url) {
    std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return {std::string_view::npos, 0};
    std::size_t begin = scheme + 3;
    // The authority ends at the first '/', '?' or '#', so an '@' in a path or query is not taken
    // for the end of the user information.
    std::size_t end = url.find_first_of("/?#", begin);
    if (end == std::string_view::npos) end = url.size();
    std::size_t at = url.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < begin) return {std::string_view::npos, 0};
    return {begin, at};
}

// The configuration the file holds (secrets in plain), or nothing when it cannot be used.
std::optional<VexaloConfig> read_config_file(const fs::path& path) {
    auto text = util::read_file(path);
    // Text that is not valid UTF-8 counts as unusable, just like text that does not parse;
    // back_up_unusable_file applies the same two tests, so what loads as unusable is also what
    // gets a backup.
    if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
    auto parsed = parse_config_document(*text);
    if (!parsed) return std::nullopt;
    parsed->general.tavily_api_key = reveal_secret(parsed->general.tavily_api_key);
    parsed->general.jina_api_key = reveal_secret(parsed->general.jina_api_key);
    // The proxy's password, sealed apart from its URL; an older file has it in the URL in the
    // clear, which the next save moves.
    auto& proxy = parsed->general.network_proxy;
    if (!proxy.sealed_password.empty()) {
        std::string password = reveal_secret(proxy.sealed_password);
        // From here on the password lives in proxy_url alone. Left set, the sealed copy would come
        // back after a user removes the password: save_unlocked overwrites this field only when
        // the URL has a password, and would otherwise write the old one again.
        proxy.sealed_password.clear();
        if (!password.empty())
            proxy.proxy_url = join_proxy_password(split_proxy_password(proxy.proxy_url).first, password);
    } else if (auto [bare, password] = split_proxy_password(proxy.proxy_url); !password.empty()) {
        util::secret_text::remember(password);
    }
    return std::move(*parsed);
}

// Keeps the text of an existing config.toml that does not read as a configuration beside it, so a
// save never silently replaces the user's broken hand edit.
util::Status back_up_unusable_file(const fs::path& path) {
    struct stat st {};
    // No file to stat means nothing to preserve, so a first save goes on. An existing file that
    // cannot be read is an error instead, and the save stops before replacing it.
    if (::stat(path.c_str(), &st) != 0) return {};
    auto text = VX_TRY_PREFIXED("备份无法解析的配置文件失败: ", util::read_file(path));
    if (util::is_valid_utf8(text) && parse_config_document(text)) return {};
    fs::path backup = path;
    // Appends to the whole name, giving config.toml.bak next to the original. The name is fixed,
    // so a later backup takes the place of an earlier one.
    backup += ".bak";
    VX_TRY_PREFIXED("备份无法解析的配置文件失败: ", settings::atomic_write(backup, text));
    return {};
}

// config.toml words each step of its replacement in its own texts.
util::Error config_write_error(const settings::ReplaceFailure& failure) {
    using settings::ReplaceStep;
    switch (failure.step) {
        case ReplaceStep::Folder: return util::err("创建配置目录失败: " + failure.cause);
        case ReplaceStep::CreateTemporary: return util::err("创建临时配置文件失败: " + failure.cause);
        case ReplaceStep::Write: return util::err("写入临时配置文件失败: " + failure.cause);
        case ReplaceStep::Sync: return util::err("同步临时配置文件失败: " + failure.cause);
        case ReplaceStep::Rename:
        // A failed rename and a failed folder sync share the general text below; the other steps
        // return their own.
        case ReplaceStep::SyncFolder: break;
    }
    return util::err("写入配置失败: " + failure.cause);
}

}  // namespace

std::pair<std::string, std::string> split_proxy_password(std::string_view url) {
    auto [begin, at] = user_info(url);
    if (begin == std::string_view::npos) return {std::string(url), ""};
    // The first colon after the scheme separates user from password, so a password may contain
    // colons. Cutting the text at '@' keeps the colon of a port out of the search.
    std::size_t colon = url.substr(0, at).find(':', begin);
    if (colon == std::string_view::npos) return {std::string(url), ""};
    std::string bare(url.substr(0, colon));
    bare += url.substr(at);
    return {bare, std::string(url.substr(colon + 1, at - colon - 1))};
}

std::string join_proxy_password(std::string_view url, std::string_view password) {
    auto [begin, at] = user_info(url);
    std::string bare = split_proxy_password(url).first;
    if (begin == std::string_view::npos) {
        std::size_t scheme = url.find("://");
        if (scheme == std::string_view::npos) return std::string(url);
        return std::string(url.substr(0, scheme + 3)) + ":" + std::string(password) + "@" +
               std::string(url.substr(scheme + 3));
    }
    std::tie(begin, at) = user_info(bare);
    return bare.substr(0, at) + ":" + std::string(password) + bare.substr(at);
}

namespace {

// Takes neither the mutex nor the file lock; save_global_config and modify_global_config hold them
// around the call. `config` comes with its secrets in the clear.
util::Status save_unlocked(const VexaloConfig& config) {
    const fs::path path = global_config_path();
    if (path.has_parent_path()) {
        std::error_code ec;
        util::create_private_directories(path.parent_path(), ec);
        if (ec) return util::err("创建配置目录失败: " + ec.message());
    }
    // The secrets are sealed in this copy alone. `config` itself stays in the clear because it is
    // what goes into the cache at the end.
    VexaloConfig stored = config;
    auto tavily = VX_TRY(conceal_secret(config.general.tavily_api_key));
    auto jina = VX_TRY(conceal_secret(config.general.jina_api_key));
    stored.general.tavily_api_key = std::move(tavily);
    stored.general.jina_api_key = std::move(jina);
    auto [bare_proxy, proxy_password] = split_proxy_password(config.general.network_proxy.proxy_url);
    if (!proxy_password.empty()) {
        stored.general.network_proxy.proxy_url = bare_proxy;
        stored.general.network_proxy.sealed_password = VX_TRY(conceal_secret(proxy_password));
    }
    // The whole text is produced before the file is touched, so a value that cannot be written
    // leaves the old config.toml in place.
    auto text = VX_TRY_PREFIXED("序列化配置失败: ", write_config_document(stored));
    // Must come before replace_file, after which the unusable text would be gone. If the backup
    // fails, the save fails too and the file stays as it was.
    VX_TRY(back_up_unusable_file(path));
    if (auto failure = settings::replace_file(path, text)) return config_write_error(*failure);

    // The time is taken after the replacement, so the next load finds a match and uses the entry
    // stored here instead of reading and decrypting the file again.
    auto modified = global_config_modified_at(path);
    auto& cache = global_config_cache();
    // The copy is made before the cache lock is taken, so readers wait only for the swap.
    auto shared = std::make_shared<const VexaloConfig>(config);
    auto cached = cache.cached.lock();
    cached->value = std::move(shared);
    cached->modified = modified;
    cached->unreadable = false;
    return {};
}

// ---- writing

void write_pet(util::TomlWriter& w, const PetAgentConfig& p) {
    // Each call opens a new [[agent.pet_agents]] element, and the keys that follow belong to it.
    // The caller must have written the agent table's own keys before the first pet.
    w.array_table({"agent", "pet_agents"});
    w.string("id", p.id);
    w.string("name", p.name);
    w.string("description", p.description);
    w.string("system_prompt", p.system_prompt);
    w.boolean("enabled", p.enabled);
    w.boolean("auto_route_enabled", p.auto_route_enabled);
    w.string_array("auto_route_task_types", p.auto_route_task_types, util::TomlWriter::ArrayLayout::Expanded);
    w.string("model_provider_id", p.model_provider_id);
    w.string("model_protocol", p.model_protocol);
    w.string("model_id", p.model_id);
    w.raw_values(p.unknown_keys);
}

}  // namespace

// Turns the built-in presets into configuration records of their own, in preset order, each
// enabled and open to automatic routing. The model fields stay as PetAgentConfig constructs them.
std::vector<PetAgentConfig> default_pet_agents() {
    std::vector<PetAgentConfig> out;
    for (const pets::PetPreset* preset : pets::all_presets()) {
        PetAgentConfig p;
        p.id = std::string(preset->id);
        p.name = std::string(preset->name);
        p.description = std::string(preset->description);
        p.system_prompt = std::string(preset->system_prompt);
        p.enabled = true;
        p.auto_route_enabled = true;
        for (std::string_view t : preset->task_types) p.auto_route_task_types.emplace_back(t);
        out.push_back(std::move(p));
    }
    return out;
}

fs::path global_config_path() {
    const char* home = std::getenv("HOME");
    // An unset or empty HOME falls back to the working directory: ./.vexalo/config.toml.
    fs::path base = home != nullptr && *home != '\0' ? fs::path(home) : fs::path(".");
    return base / ".vexalo" / "config.toml";
}

// A failure to get the time gives nothing, which load_shared_config treats as no file: it returns
// the defaults without the warning about an unreadable file.
std::optional<FileTime> global_config_modified_at(const fs::path& path) {
    auto t = settings::file_modified_at(path);
    if (!t) return std::nullopt;
    return *t;
}

// Secrets come out in the form the text holds them, so a "v2:" key is still sealed here and
// proxy_password is still apart from the URL; read_config_file does the unsealing. The first
// failing record ends the parse with its error.
util::Result<VexaloConfig> parse_config_document(std::string_view text) {
    auto doc = VX_TRY(tr::parse_document(text));
    VexaloConfig config;
    VX_TRY(tr::read_record(
        doc, "VexaloConfig",
        {{"general", false, [&](const toml::node& v) { return read_general(v, config.general); }},
         {"agent", false, [&](const toml::node& v) { return read_agent(v, config.agent); }}},
        config.unknown_keys));
    return config;
}

// Writes the secrets exactly as given, so a caller that produces the file must pass the sealed
// copy, as save_unlocked does. The order of the calls matters, because in TOML a key belongs to
// the table header last written.
util::Result<std::string> write_config_document(const VexaloConfig& config) {
    using Layout = util::TomlWriter::ArrayLayout;
    util::TomlWriter w;
    // Top-level keys come before the first table header, which would otherwise claim them.
    w.raw_values(config.unknown_keys);
    const GeneralConfig& g = config.general;
    w.table({"general"});
    w.string("approval_mode", g.approval_mode);
    w.integer("approval_timeout_secs", g.approval_timeout_secs);
    w.string_array("default_allowed_commands", g.default_allowed_commands, Layout::Expanded);
    w.boolean("auto_allow_all_commands", g.auto_allow_all_commands);
    w.string("log_level", g.log_level);
    w.integer("max_steps", g.max_steps);
    w.integer("log_retention_days", g.log_retention_days);
    // TOML integers are signed 64-bit, so the upper half of the uint64 range has no form in the
    // file. The 64-bit fields therefore use a call that can fail, and its error ends the write;
    // the 32-bit ones always fit.
    VX_TRY(w.unsigned_integer("max_context_tokens", g.max_context_tokens));
    w.integer("max_output_tokens", g.max_output_tokens);
    w.boolean("web_search_enabled", g.web_search_enabled);
    w.string("tavily_api_key", g.tavily_api_key);
    w.string("jina_api_key", g.jina_api_key);
    w.boolean("summarization_enabled", g.summarization_enabled);
    VX_TRY(w.unsigned_integer("summarization_max_messages", g.summarization_max_messages));
    VX_TRY(w.unsigned_integer("summarization_keep_recent", g.summarization_keep_recent));
    w.boolean("sandbox_enabled", g.sandbox_enabled);
    VX_TRY(w.unsigned_integer("sandbox_timeout_secs", g.sandbox_timeout_secs));
    w.boolean("debug_trace_enabled", g.debug_trace_enabled);
    // General's leftover keys must be written before the subtable header that follows, or they
    // would be read back as part of memory_strategy.
    w.raw_values(g.unknown_keys);

    const MemoryStrategyConfig& m = g.memory_strategy;
    w.table({"general", "memory_strategy"});
    w.floating("relevance_threshold", m.relevance_threshold);
    w.integer("max_prompt_entries", m.max_prompt_entries);
    w.integer("max_prompt_chars", m.max_prompt_chars);
    w.integer("procedural_quota", m.procedural_quota);
    w.integer("semantic_quota", m.semantic_quota);
    w.integer("episodic_quota", m.episodic_quota);
    w.floating("iteration_similarity_threshold", m.iteration_similarity_threshold);
    w.floating("iteration_conflict_overlap_threshold", m.iteration_conflict_overlap_threshold);
    w.boolean("auto_extract_enabled", m.auto_extract_enabled);
    w.floating("hotness_decay_days", m.hotness_decay_days);
    w.boolean("cold_archive_enabled", m.cold_archive_enabled);
    w.integer("cold_archive_min_age_days", m.cold_archive_min_age_days);
    w.floating("cold_archive_hotness_threshold", m.cold_archive_hotness_threshold);
    w.integer("max_entry_content_chars", m.max_entry_content_chars);
    w.raw_values(m.unknown_keys);

    const types::NetworkProxyConfig& p = g.network_proxy;
    w.table({"general", "network_proxy"});
    w.boolean("enabled", p.enabled);
    w.string("proxy_url", p.proxy_url);
    w.string("no_proxy", p.no_proxy);
    w.boolean("use_for_llm_chat", p.use_for_llm_chat);
    w.boolean("use_for_provider_test", p.use_for_provider_test);
    w.boolean("use_for_tts", p.use_for_tts);
    w.boolean("use_for_asr", p.use_for_asr);
    w.boolean("use_for_remote_relay", p.use_for_remote_relay);
    // The key appears only when there is a sealed password, so a proxy without one gets no empty
    // proxy_password entry.
    if (!p.sealed_password.empty()) w.string("proxy_password", p.sealed_password);
    w.raw_values(p.unknown_keys);

    const AgentSection& a = config.agent;
    w.table({"agent"});
    // Unset optionals are left out instead of written empty, because opt_str would read an empty
    // text back as a value that is set.
    if (a.custom_prompt_file) w.string("custom_prompt_file", *a.custom_prompt_file);
    if (a.max_concurrent_subagents) {
        VX_TRY(w.unsigned_integer("max_concurrent_subagents", *a.max_concurrent_subagents));
    }
    if (a.compaction_model) w.string("compaction_model", *a.compaction_model);
    w.string("persona_preset", a.persona_preset);
    if (a.persona_prompt) w.string("persona_prompt", *a.persona_prompt);
    // A list without pets has no [[agent.pet_agents]] table to show for it, so it is written as an
    // explicit empty array, which keeps "no pets" distinct from a missing key. The two forms
    // exclude each other, as TOML does not allow extending such an array with table headers.
    if (a.pet_agents.empty()) w.empty_array("pet_agents");
    // Before the pets, since after them these keys would belong to the last pet.
    w.raw_values(a.unknown_keys);
    for (const auto& pet : a.pet_agents) write_pet(w, pet);
    return w.text();
}

// Returns the cached value while the file's time is unchanged and reads the file otherwise. The
// pointer stays valid after later saves, which put a new object into the cache; its holder simply
// keeps the older settings.
std::shared_ptr<const VexaloConfig> load_shared_config() {
    const fs::path& path = settings::cached_store_path("config.toml", false);
    // Taken before the file is read. If the file is replaced in between, the entry carries the
    // older time, so the next call sees a mismatch and reads again; taken afterwards, old content
    // could be stored under the new time.
    const auto now = global_config_modified_at(path);
    auto& cache = global_config_cache();
    {
        auto cached = cache.cached.lock();
        // Both times are empty when there is no file, and they compare equal, so the defaults are
        // served from the cache as well.
        if (cached->value && cached->modified == now) return cached->value;
    }
    // Stays default-constructed when the file is missing or unusable. The cache lock is not held
    // while reading, so two threads may both load; the later one's entry remains.
    auto config = std::make_shared<VexaloConfig>();
    bool unreadable = false;
    if (now) {
        if (auto read = read_config_file(path)) {
            *config = std::move(*read);
        } else {
            unreadable = true;
            // Once per version of the file: the cache keeps it until the file changes.
            logging::warn("vexalo_work_lib::config::unified", std::string(kUnreadableConfigNotice),
                          {{"path", path.string()}});
        }
    }
    std::shared_ptr<const VexaloConfig> shared = std::move(config);
    auto cached = cache.cached.lock();
    cached->value = shared;
    cached->modified = now;
    cached->unreadable = unreadable;
    return shared;
}

VexaloConfig load_config() {
    // Hands out a copy, so a caller can change it without touching the value other threads share.
    return *load_shared_config();
}

// The lock of config.toml lives in the settings folder, which the agent's commands cannot see, so
// no command can hold it and stall every save.
namespace {
fs::path config_lock_anchor() {
    return home::get_settings_dir() / "config.toml";
}
}  // namespace

bool global_config_unreadable() {
    (void)load_shared_config();
    // The flag describes the version of the file last looked at, hence the load first. It is also
    // true of a file that could not be read at all, and a successful save clears it.
    return global_config_cache().cached.lock()->unreadable;
}

// Writes the given configuration whole, so changes made by others since the caller loaded it are
// lost. To change single settings use modify_global_config, which loads inside the lock.
util::Status save_global_config(const VexaloConfig& config) {
    std::lock_guard lock(global_config_cache().update_mutex);
    config::settings::StoreFileLock across(config_lock_anchor());
    // Without the file lock nothing is written and its error is returned.
    VX_TRY(across.held());
    return save_unlocked(config);
}

util::Status modify_global_config(const std::function<util::Status(VexaloConfig&)>& change) {
    // Passes save_unlocked, not save_global_config, because the latter would lock the same
    // non-recursive mutex a second time. The load function gives `change` a private copy to edit,
    // so the shared cached value is untouched until the save.
    return config::settings::update_under_lock(
        global_config_cache().update_mutex, config_lock_anchor(),
        []() -> util::Result<VexaloConfig> { return load_config(); }, save_unlocked, change);
}

std::vector<std::string> matching_allowed_command_rules(std::string_view command,
                                                        const std::vector<std::string>& rules) {
    // Returns the rules themselves, in list order and with duplicates kept; an empty result means
    // no rule matches the command.
    std::vector<std::string> out;
    for (const auto& rule : rules)
        if (shell_rules::command_matches_rule(command, rule)) out.push_back(rule);
    return out;
}

}  // namespace config::unified
