/*
 * The provider store and the role bindings are driven here through real files under the test rig's
 * root, with checks on both the returned values and the exact text on disk. Many tests start by
 * adding the same provider, then edit, break or delete it and load again. Deleting a provider or a
 * model also resets role bindings that point at it, so those tests look at both stores. A test
 * that overwrites an already loaded file by hand must also move its modification time forward, so
 * that the next load takes the new text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "config/settings.hpp"
#include "home/home.hpp"
#include "config/stores.hpp"
#include "support/test_env.hpp"
#include "util/base64.hpp"

namespace fs = std::filesystem;
using namespace config::types;
using namespace config::settings;
using testing_rig::read_file;
using testing_rig::write_file;

namespace {

// The shift is relative to the file's own time. Three seconds exceeds a timestamp granularity of
// one or two seconds, so a rewrite straight after a load still shows a different time.
void bump_mtime_3s(const fs::path& p) {
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(3));
}

// Every regular file below .vexalo, read whole.
std::string all_files_text() {
    // The iterator throws when the root does not exist, so something must have been written before
    // this is called.
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(testing_rig::vexalo_root()))
        if (e.is_regular_file()) all += read_file(e.path());
    return all;
}

// The model names are deliberately untidy: padding, an empty name and a repeat, of which only m1
// and m2 should survive. A failed add is recorded without stopping the test, and the caller then
// gets an empty id.
std::string add_my_provider() {
    auto id = add_provider("My Provider", "k1", ApiProtocol::OpenAI, "http://127.0.0.1:18080/v1",
                           models_from_names({" m1 ", "", "m1", "m2"}), {});
    EXPECT_TRUE(id.ok()) << id.error();
    return id.ok() ? *id : "";
}

}  // namespace

TEST(ProviderStore, AddStoresKeyEncryptedAndListsWithoutIt) {
    // The id is derived from the display name: "My Provider" becomes "my_provider".
    EXPECT_EQ(add_my_provider(), "my_provider");
    // The URL and the models differ from the first add, but the name leads to the same id, and
    // that alone gets the second add refused.
    auto again = add_provider("My Provider", "k1", ApiProtocol::OpenAI, "u", {}, {});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "供应商已存在: my_provider");

    auto store = load_provider_store();
    ASSERT_TRUE(store.ok());
    auto items = provider_list_items(*store);
    ASSERT_EQ(items.size(), 1u);
    // Listed items carry the display word "OpenAI", while the file stores "openai"; the two
    // spellings are not interchangeable when reading.
    EXPECT_EQ(items[0].protocols, std::vector<std::string>{"OpenAI"});
    EXPECT_EQ(items[0].endpoints, (std::vector<EndpointInfo>{{"OpenAI", "http://127.0.0.1:18080/v1"}}));
    EXPECT_EQ(items[0].models, (std::vector<ModelItem>{{"m1", {"text"}}, {"m2", {"text"}}}));

    const std::string& key = store->providers[0].encrypted_key;
    ASSERT_EQ(key.rfind("v2:", 0), 0u);
    // Dropping the three characters of "v2:" leaves the Base64 payload. The 2 in the sum is the
    // length of "k1", so 30 bytes are expected in all, and a different test key would change only
    // that term.
    EXPECT_EQ(util::base64_decode(key.substr(3))->size(), 12u + 2 + 16);
    // The closing quote is part of the search because a bare "k1" could turn up by chance inside
    // Base64 text, whereas a key stored in the clear would end its quoted string this way.
    EXPECT_EQ(all_files_text().find("k1\""), std::string::npos);
    EXPECT_EQ(*get_provider_api_key("my_provider"), "k1");
    auto missing = get_provider_api_key("nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "供应商未找到: nope");

    // The add above is what created the master key file. Masking with 0777 drops the file type
    // bits, leaving just the permissions: read and write for the owner, nothing for others.
    struct stat st {};
    ASSERT_EQ(::stat((home::get_settings_dir() / "master_key.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ProviderStore, MasterKeyErrorsStopTheAdd) {
    // The value is valid Base64 of 31 bytes, one short of the required 32, so it is the length
    // check that fails and not the decoding.
    setenv("VEXALO_MASTER_KEY", util::base64_encode(std::string(31, 'x')).c_str(), 1);
    auto r = add_provider("P", "sk-1", ApiProtocol::OpenAI, "http://127.0.0.1:9/v1", {}, {});
    // Unset before the first ASSERT, since a failing ASSERT leaves the test at once and the bad
    // key would stay in the environment for later tests of the same process.
    unsetenv("VEXALO_MASTER_KEY");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "VEXALO_MASTER_KEY 必须是 32 字节（Base64 编码）");
    // A bad key must stop the add before anything reaches the disk: no replacement key file is
    // generated and no store is written.
    EXPECT_FALSE(fs::exists(home::get_settings_dir() / "master_key.bin"));
    EXPECT_FALSE(fs::exists(provider_store_path()));
}

TEST(ProviderStore, WrittenLayoutAndHandEdits) {
    ProviderStore store;
    // The key text "v2:x" is no real ciphertext; saving writes the field as it stands. In the
    // expected text, the empty models list comes before the endpoints table because in TOML a
    // plain key after that header would belong to the endpoint.
    store.providers.push_back({"p", "P", "v2:x", {{ApiProtocol::Gemini, "https://g"}}, {}, {}});
    ASSERT_TRUE(save_provider_store(store).ok());
    EXPECT_EQ(read_file(provider_store_path()),
              "[[providers]]\nid = \"p\"\nname = \"P\"\nencrypted_key = \"v2:x\"\nmodels = []\n\n"
              "[[providers.endpoints]]\nprotocol = \"gemini\"\nbase_url = \"https://g\"\n\n"
              "[providers.custom_headers]\n");
    // An empty store is written as an explicit empty list and not as an empty file.
    ASSERT_TRUE(save_provider_store(ProviderStore{}).ok());
    EXPECT_EQ(read_file(provider_store_path()), "providers = []\n");

    // A display name in place of the stored word makes the file unreadable until it is repaired.
    add_my_provider();
    std::string good = read_file(provider_store_path());
    std::string bad = good;
    // Both words are 8 characters long with their quotes, so the file keeps its size and the
    // modification time is what shows the change.
    bad.replace(bad.find("\"openai\""), 8, "\"OpenAI\"");
    write_file(provider_store_path(), bad);
    bump_mtime_3s(provider_store_path());
    auto broken = load_provider_store();
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error(), "解析 providers.toml 失败");
    write_file(provider_store_path(), good);
    // The earlier failure must not stick: once the good text is back with a new time, the next
    // load has to read it again.
    bump_mtime_3s(provider_store_path());
    ASSERT_TRUE(load_provider_store().ok());
}

TEST(ProviderStore, ReaderRules) {
    struct Case {
        const char* text;
        const char* error_part;  // empty: reads
    };
    // Records may also be given as positional arrays, but an endpoint needs both of its elements.
    // An unknown key such as extra is ignored, while a repeated key fails. The last row matches
    // only the stem "redefin", which leaves the rest of the parser's wording free.
    const Case cases[] = {
        {"[[providers]]\nid='a'\nname='A'\nencrypted_key=''\n", "missing field `endpoints`"},
        {"[[providers]]\nid='a'\nname='A'\nencrypted_key=''\nendpoints=[['openai']]\n",
         "invalid length 1, expected struct ProtocolEndpoint with 2 elements"},
        {"[[providers]]\nid='a'\nname='A'\nencrypted_key=''\nendpoints=[['openai','u']]\nmodels=[['m']]"
         "\nextra=1\n",
         ""},
        {"[[providers]]\nid='a'\nname='A'\nencrypted_key=''\nendpoints=[]\nmodels=[{id='m',capabilities=['"
         "Text']}]\n",
         "unknown variant `Text`, expected one of `text`, `image`, `video`"},
        {"providers=[]\nproviders=[]\n", "redefin"},
    };
    for (const auto& c : cases) {
        auto r = parse_provider_store(c.text);
        if (std::string(c.error_part).empty()) {
            ASSERT_TRUE(r.ok()) << r.error();
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
        }
    }
    // The model was given as ['m'] with no capabilities, and a missing list reads as text only.
    auto ok = parse_provider_store(cases[2].text);
    ASSERT_EQ(ok->providers[0].models.size(), 1u);
    EXPECT_EQ(ok->providers[0].models[0].capabilities, std::vector<ModelCapability>{ModelCapability::Text});
    // An explicitly empty list stays empty; the text default applies only when the list is
    // missing.
    auto empty_caps = parse_provider_store(
        "[[providers]]\nid='a'\nname='A'\nencrypted_key=''\nendpoints=[]\nmodels=[{id='m',capabilities=[]}]"
        "\n");
    EXPECT_TRUE(empty_caps->providers[0].models[0].capabilities.empty());
}

TEST(RoleBindings, DefaultsSwitchAndClear) {
    // Loading without a file gives the defaults and must not create the file as a side effect.
    auto initial = load_active_config();
    ASSERT_TRUE(initial.ok());
    EXPECT_EQ(*initial, ActiveConfig{});
    EXPECT_FALSE(fs::exists(active_config_path()));

    // No provider was added in this test, so a binding is stored without being checked against the
    // provider store. Changing one role writes out all three sections.
    ASSERT_TRUE(switch_role("fast", "my_provider", ApiProtocol::OpenAI, "m1").ok());
    EXPECT_EQ(read_file(active_config_path()),
              "[general]\nprovider_id = \"\"\nprotocol = \"openai\"\nmodel_id = \"\"\n\n"
              "[fast]\nprovider_id = \"my_provider\"\nprotocol = \"openai\"\nmodel_id = \"m1\"\n\n"
              "[pro]\nprovider_id = \"\"\nprotocol = \"openai\"\nmodel_id = \"\"\n");

    // "strong" is another name for pro. Role names are case-sensitive, and an unknown one such as
    // "Fast" lands on general, as the checks below show.
    ASSERT_TRUE(switch_role("strong", "p", ApiProtocol::Gemini, "g").ok());
    ASSERT_TRUE(switch_role("Fast", "x", ApiProtocol::Anthropic, "y").ok());
    auto c = load_active_config();
    EXPECT_EQ(c->pro.provider_id, "p");
    EXPECT_EQ(c->general.provider_id, "x");

    // The empty name also stands for general here, and general cannot be cleared.
    for (const char* role : {"general", ""}) {
        auto s = clear_role(role);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), "不支持清空 general 角色");
    }
    ASSERT_TRUE(clear_role("strong").ok());
    EXPECT_EQ(load_active_config()->pro, ModelRoleBinding{});
}

TEST(RoleBindings, FileRules) {
    // Only the general section is required. Missing roles read as default bindings and are written
    // out in full on the next save.
    write_file(active_config_path(), "[general]\nprovider_id='a'\nprotocol='openai'\nmodel_id='m'\n");
    auto only_general = load_active_config();
    ASSERT_TRUE(only_general.ok()) << only_general.error();
    EXPECT_EQ(only_general->fast, ModelRoleBinding{});
    ASSERT_TRUE(save_active_config(*only_general).ok());
    std::string written = read_file(active_config_path());
    EXPECT_NE(written.find("[fast]\nprovider_id = \"\"\nprotocol = \"openai\"\nmodel_id = \"\"\n"),
              std::string::npos);

    struct Case {
        const char* text;
        bool ok;
    };
    // A file without general fails, and a section that is present must be complete, so pro without
    // its protocol fails too. A positional array may carry surplus elements, and the protocol must
    // use the stored spelling.
    const Case cases[] = {
        {"[fast]\nprovider_id=''\nprotocol='openai'\nmodel_id=''\n", false},
        {"[general]\nprovider_id=''\nprotocol='openai'\nmodel_id=''\n[pro]\nprovider_id=''\nmodel_id=''\n",
         false},
        {"general = ['a', 'openai_response', 'm', 'ignored']\n", true},
        {"[general]\nprovider_id=''\nprotocol='OpenAI'\nmodel_id=''\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_active_config(c.text).ok(), c.ok) << c.text;

    // The file was loaded successfully before, yet a broken replacement must be reported as an
    // error instead of being hidden behind the earlier result or the defaults.
    write_file(active_config_path(), cases[0].text);
    bump_mtime_3s(active_config_path());
    EXPECT_FALSE(load_active_config().ok());
}

TEST(RoleBindings, DeletingProviderOrModelResetsBindings) {
    add_my_provider();
    ASSERT_TRUE(switch_role("general", "my_provider", ApiProtocol::OpenAI, "m1").ok());
    ASSERT_TRUE(switch_role("fast", "my_provider", ApiProtocol::OpenAI, "m1").ok());
    // The same model id under another provider: the reset has to match provider and model
    // together, or this binding would be lost as well.
    ASSERT_TRUE(switch_role("pro", "other", ApiProtocol::OpenAI, "m1").ok());

    ASSERT_TRUE(delete_model_from_provider("my_provider", "m1").ok());
    auto c = load_active_config();
    EXPECT_EQ(c->general, ModelRoleBinding{});
    EXPECT_EQ(c->fast, ModelRoleBinding{});
    EXPECT_EQ(c->pro.provider_id, "other");

    // No role uses m2, so deleting it must skip the write of the bindings file altogether; an
    // unchanged modification time shows that.
    auto before = file_modified_at(active_config_path());
    ASSERT_TRUE(delete_model_from_provider("my_provider", "m2").ok());
    EXPECT_EQ(*file_modified_at(active_config_path()), *before) << "nothing to reset: active.toml untouched";
    EXPECT_TRUE(load_provider_store()->providers[0].models.empty());

    auto unknown = delete_model_from_provider("nope", "m");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "供应商未找到: nope");

    // The provider has no model m9. Deleting the provider resets the binding on the provider id
    // alone.
    ASSERT_TRUE(switch_role("fast", "my_provider", ApiProtocol::OpenAI, "m9").ok());
    ASSERT_TRUE(delete_provider("my_provider").ok());
    EXPECT_EQ(load_active_config()->fast, ModelRoleBinding{});
    EXPECT_TRUE(load_provider_store()->providers.empty());
}

TEST(ProviderStore, EditsKeepWhatTheyDoNotChange) {
    add_my_provider();
    std::string key = load_provider_store()->providers[0].encrypted_key;
    // An empty key and an absent one both mean "keep the stored key". The ciphertext is compared
    // as text below, so encrypting the same key anew would also fail the test.
    ASSERT_TRUE(
        update_provider_basic("my_provider", "Renamed", {{ApiProtocol::Anthropic, "https://a"}}, "").ok());
    ASSERT_TRUE(
        update_provider_basic("my_provider", "Renamed", {{ApiProtocol::Anthropic, "https://a"}}, std::nullopt)
            .ok());
    auto p = load_provider_store()->providers[0];
    EXPECT_EQ(p.encrypted_key, key);
    EXPECT_EQ(p.name, "Renamed");
    EXPECT_EQ(p.models.size(), 2u);
    ASSERT_TRUE(update_provider_basic("my_provider", "Renamed", p.endpoints, "k2").ok());
    EXPECT_EQ(*get_provider_api_key("my_provider"), "k2");

    ASSERT_TRUE(update_provider_headers("my_provider", {{"X-A", "1"}}).ok());
    // Adding a model that is already there is an error, not a silent success.
    auto m = add_model_to_provider("my_provider", "m1");
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), "模型已存在: m1");
    EXPECT_FALSE(update_provider_headers("none", {}).ok());
}

// Each thread loads, changes and saves the same file. Unless one lock covers that whole sequence,
// a later save overwrites another thread's model. The two models from the start plus eight new
// ones make 10.
TEST(ProviderStore, ConcurrentChangesAreNotLost) {
    add_my_provider();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back(
            [i] { ASSERT_TRUE(add_model_to_provider("my_provider", "x" + std::to_string(i)).ok()); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(load_provider_store()->providers[0].models.size(), 10u);
}

TEST(Records, RoleFallback) {
    // Two providers share the id "dup", and only the second has model m. Lookup stops at the first
    // match, so the binding to dup/m counts as unavailable.
    ProviderStore store;
    store.providers.push_back({"dup", "first", "", {{ApiProtocol::OpenAI, "u"}}, {}, {}});
    store.providers.push_back(
        {"dup", "second", "", {{ApiProtocol::OpenAI, "u"}}, {{"m", {ModelCapability::Text}}}, {}});
    store.providers.push_back(
        {"p", "P", "", {{ApiProtocol::OpenAI, "u"}}, {{"m", {ModelCapability::Text}}}, {}});
    // general and pro hold equal values, which is why the checks compare addresses: only those
    // tell which binding was returned. fast has a blank provider id and so falls back to general.
    ActiveConfig c;
    c.general = {"p", ApiProtocol::OpenAI, "m"};
    c.pro = {"p", ApiProtocol::OpenAI, "m"};
    c.fast = {"  ", ApiProtocol::OpenAI, "m"};
    EXPECT_EQ(&c.get_role_with_store("strong", store), &c.pro);
    EXPECT_EQ(&c.get_role_with_store("pro", store), &c.pro);
    for (const char* role : {"Pro", " pro", "", "fast", "general"})
        EXPECT_EQ(&c.get_role_with_store(role, store), &c.general) << role;

    struct Case {
        ModelRoleBinding binding;
        bool available;
    };
    // Protocol and model id must both match exactly; the trailing space in "m " is not trimmed
    // away.
    const Case cases[] = {
        {{"p", ApiProtocol::OpenAI, "m"}, true},  {{"dup", ApiProtocol::OpenAI, "m"}, false},
        {{"p", ApiProtocol::Gemini, "m"}, false}, {{"p", ApiProtocol::OpenAI, "m "}, false},
        {{"", ApiProtocol::OpenAI, ""}, false},
    };
    for (const auto& k : cases)
        EXPECT_EQ(k.binding.is_available(store), k.available)
            << k.binding.provider_id << "/" << k.binding.model_id;
}
