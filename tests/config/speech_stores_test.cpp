/*
 * Covers the two speech provider stores, text-to-speech and speech recognition, from TOML text to
 * loaded records and back. Tests either write a store file by hand or change it through the update
 * calls, then load it again and compare. Credentials pass through config::crypto on the way, so
 * the file holds ciphertext and a decrypt call gives the map back. The stores differ when no file
 * exists: the TTS load fills in built-in providers, while the ASR load starts at version 0.
 */
#include <gtest/gtest.h>

#include "config/asr.hpp"
#include "config/crypto.hpp"
#include "config/tts_settings.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace config::types;
using namespace config::settings;
using namespace config::asr;
using testing_rig::read_file;
using testing_rig::write_file;

namespace {
// Keeps the store's order, so comparing the result also checks where completed providers are
// placed.
std::vector<std::string> ids(const TtsSettings& s) {
    std::vector<std::string> out;
    for (const auto& p : s.providers) out.push_back(p.id);
    return out;
}
}  // namespace

TEST(TtsStore, RecordRules) {
    // A record may also be a plain list in field order. This one gives id, provider and name;
    // enabled has a default, so the first field that cannot be filled is endpoint at zero-based
    // position 4, and that is the length the error reports.
    auto three = parse_tts_settings("providers = [['x', 'aliyun', 'X']]\n");
    ASSERT_FALSE(three.ok());
    EXPECT_NE(three.error().find("invalid length 4, expected struct TtsProviderConfig with 13 elements"),
              std::string::npos)
        << three.error();

    // Holds the fields that have no default, plus an unknown key x.
    auto minimal = parse_tts_settings(
        "[[providers]]\nid='a'\nprovider='baidu'\nname='A'\nendpoint='https://e'\ndefault_voice='v'\nx=1\n");
    ASSERT_TRUE(minimal.ok()) << minimal.error();
    const auto& p = minimal->providers[0];
    EXPECT_TRUE(p.enabled);
    EXPECT_EQ(p.default_format, "mp3");
    EXPECT_EQ(p.sample_rate, 24000u);
    // The unknown key has to come before [providers.custom_headers], because in TOML a key after
    // that header would belong to the headers table.
    EXPECT_EQ(
        write_tts_settings(*minimal),
        "active_provider_id = \"\"\n\n[[providers]]\nid = \"a\"\nprovider = \"baidu\"\nname = \"A\"\n"
        "enabled = true\nendpoint = \"https://e\"\nencrypted_credentials = \"\"\ndefault_voice = \"v\"\n"
        "default_format = \"mp3\"\nsample_rate = 24000\nspeed = 1.0\npitch = 1.0\nvolume = 1.0\n"
        // The key this version does not know is kept after the known ones.
        "x = 1\n\n[providers.custom_headers]\n");
    EXPECT_EQ(*parse_tts_settings(write_tts_settings(*minimal)), *minimal);

    // In turn: a kind name with a capital letter, a missing default_voice, and a negative sample
    // rate.
    for (const char* bad :
         {"[[providers]]\nid='a'\nprovider='Baidu'\nname='A'\nendpoint='e'\ndefault_voice='v'\n",
          "[[providers]]\nid='a'\nprovider='baidu'\nname='A'\nendpoint='e'\n",
          "[[providers]]\nid='a'\nprovider='baidu'\nname='A'\nendpoint='e'\ndefault_voice='v'\n"
          "sample_rate=-1\n"})
        EXPECT_FALSE(parse_tts_settings(bad).ok()) << bad;
    // The kind may also be written as a table with one key, so {huawei={}} means the same as
    // 'huawei'.
    auto table_kind = parse_tts_settings(
        "[[providers]]\nid='a'\nprovider={huawei={}}\nname='A'\nendpoint='e'\ndefault_voice='v'\n");
    ASSERT_TRUE(table_kind.ok()) << table_kind.error();
    EXPECT_EQ(table_kind->providers[0].provider, TtsProviderKind::Huawei);
}

TEST(TtsStore, LoadCompletesAndUpdatesMerge) {
    // With no file, the built-in providers exist in memory only; loading must not write them out.
    auto none = load_tts_settings();
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->active_provider_id, "aliyun");
    EXPECT_EQ(ids(*none),
              (std::vector<std::string>{"aliyun", "tencent", "xfyun", "huawei", "volcengine", "baidu"}));
    EXPECT_FALSE(fs::exists(tts_settings_path()));

    // The active id zz names no provider, and the single entry is of kind baidu under an id of its
    // own.
    write_file(tts_settings_path(),
               "active_provider_id='zz'\n[[providers]]\nid='mine'\nprovider='baidu'\nname='M'\n"
               "endpoint='https://m'\ndefault_voice='1'\n");
    auto completed = load_tts_settings();
    ASSERT_TRUE(completed.ok());
    // Completion goes by id and not by kind: the built-in baidu is added although mine has that
    // kind. The user's entry stays first, and the active id falls back to it.
    EXPECT_EQ(ids(*completed), (std::vector<std::string>{"mine", "aliyun", "tencent", "xfyun", "huawei",
                                                         "volcengine", "baidu"}));
    EXPECT_EQ(completed->active_provider_id, "mine");

    // The endpoint loses its outer blanks and trailing slashes, the format is trimmed and
    // lower-cased, and a blank name leaves the old one in place.
    TtsProviderUpdate u;
    u.endpoint = "  https://new///  ";
    u.name = "   ";
    u.default_format = " WAV ";
    u.credentials = std::map<std::string, std::string>{{"secret_key", "s"}};
    ASSERT_TRUE(update_tts_provider("mine", u).ok());
    TtsProviderUpdate u2;
    // Credentials merge into the stored map key by key: api_key is added trimmed, the blank key is
    // ignored, and the empty value deletes the secret_key saved before. What remains is {api_key:
    // a1}.
    u2.credentials = std::map<std::string, std::string>{{"api_key", "  a1 "}, {" ", "x"}, {"secret_key", ""}};
    ASSERT_TRUE(update_tts_provider("mine", u2).ok());
    auto after = load_tts_settings();
    const auto& mine = after->providers[0];
    EXPECT_EQ(mine.endpoint, "https://new");
    EXPECT_EQ(mine.name, "M");
    EXPECT_EQ(mine.default_format, "wav");
    EXPECT_EQ(*decrypt_tts_credentials(mine.encrypted_credentials),
              (std::map<std::string, std::string>{{"api_key", "a1"}}));
    // Quoted: the key's Base64 ciphertext may hold the two letters by chance, never a quote.
    EXPECT_EQ(read_file(tts_settings_path()).find("\"a1\""), std::string::npos);
    // Returns the names of the required credentials that are missing. This entry has its api_key,
    // so secret_key is left.
    EXPECT_EQ(*validate_tts_provider_credentials(mine), std::vector<std::string>{"secret_key"});
    // Index 4 is huawei, since mine comes first and moves the built-in entries down by one. It has
    // no credentials, so its whole required list comes back.
    EXPECT_EQ(*validate_tts_provider_credentials(after->providers[4]),
              (std::vector<std::string>{"access_key", "secret_key", "project_id", "region"}));

    TtsProviderUpdate clear;
    clear.credentials = std::map<std::string, std::string>{{"api_key", " "}};
    ASSERT_TRUE(update_tts_provider("mine", clear).ok());
    // Removing the last credential empties the field instead of storing an encrypted empty map.
    EXPECT_TRUE(load_tts_settings()->providers[0].encrypted_credentials.empty());

    auto missing = update_tts_provider("nope", {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "TTS 服务商未找到: nope");
    ASSERT_TRUE(set_active_tts_provider(" tencent ").ok());
    EXPECT_EQ(load_tts_settings()->active_provider_id, "tencent");
    EXPECT_EQ(set_active_tts_provider("  ").error(), "TTS 服务商 ID 不能为空");

    // The decrypted text must be a JSON object; a list is refused even though it decrypts well.
    EXPECT_EQ(decrypt_tts_credentials(*config::crypto::encrypt_key("[1]")).error(), "凭证 JSON 结构无效");
    // Values that are not strings are dropped without an error, so a disappears and b stays.
    EXPECT_EQ(*decrypt_tts_credentials(*config::crypto::encrypt_key("{\"a\":1,\"b\":\"x\"}")),
              (std::map<std::string, std::string>{{"b", "x"}}));

    // The record lacks endpoint. Loading reports one fixed message, without the parser's details.
    write_file(tts_settings_path(), "[[providers]]\nid='a'\nprovider='baidu'\nname='A'\ndefault_voice='v'\n");
    EXPECT_EQ(load_tts_settings().error(), "解析 tts_providers.toml 失败");
}

TEST(AsrStore, IdsAndParsers) {
    // ASCII letters are lower-cased, and runs of other characters shrink to one underscore that is
    // dropped at either end. A name with no usable character gives an empty id.
    EXPECT_EQ(normalize_id("Tencent ASR-主力"), "tencent_asr");
    EXPECT_EQ(normalize_id("主力！"), "");
    EXPECT_EQ(normalize_id("__a__b__"), "a_b");
    // Blanks, case and alternative spellings are accepted here, and the error texts quote the
    // value in lower case: Foo is reported as foo.
    EXPECT_EQ(*parse_vendor(" I_FLYTEK "), AsrVendor::Xfyun);
    EXPECT_EQ(parse_vendor("Foo").error(), "不支持的 ASR 供应商: foo");
    EXPECT_EQ(*parse_mode("Stream"), AsrMode::Realtime);
    EXPECT_EQ(parse_mode("x").error(), "不支持的 ASR 模式: x");
}

TEST(AsrStore, UpsertDeleteActivate) {
    auto empty = load_asr_provider_store();
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->version, 0u);

    AsrProviderUpsert in;
    in.name = "腾讯 ASR";
    in.vendor = AsrVendor::Tencent;
    in.enabled = false;
    // The repeated File is dropped, and the order of first appearance is kept.
    in.supported_modes = {AsrMode::File, AsrMode::Realtime, AsrMode::File};
    // Endpoint keys are read as modes, so Stream is stored as realtime; an unknown mode or a blank
    // address is left out.
    in.endpoints = {{"Stream", "  wss://x  "}, {"bogus", "y"}, {"file", " "}};
    in.auth = {{"k", " "}};
    // Without a provider_id the call makes one up. Repeating it with the same name below adds a
    // second provider with the suffix _2 rather than replacing the first.
    EXPECT_EQ(*upsert_asr_provider(in), "tencent_asr");
    in.enabled = true;
    EXPECT_EQ(*upsert_asr_provider(in), "tencent_asr_2");
    auto store = load_asr_provider_store();
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_EQ(store->version, 1u);
    EXPECT_EQ(store->active_provider_id, "tencent_asr_2") << "a disabled provider is not activated by itself";
    const auto& p = store->providers[0];
    EXPECT_EQ(p.supported_modes, (std::vector<AsrMode>{AsrMode::File, AsrMode::Realtime}));
    EXPECT_EQ(p.endpoints, (StringMap{{"realtime", "wss://x"}}));
    // The single auth value was blank, so nothing was kept and the map is empty.
    EXPECT_TRUE(decrypt_asr_provider_auth(p)->empty());
    ASSERT_TRUE(p.updated_at.has_value());
    EXPECT_EQ(p.updated_at->size(), 20u);

    // With an id given, the call changes that record in place: the new name does not lead to a new
    // id. This also enables the provider, as in.enabled is still true.
    in.provider_id = "tencent_asr";
    in.name = "Renamed";
    in.auth = {{"secret", "s3cr3t"}};
    EXPECT_EQ(*upsert_asr_provider(in), "tencent_asr");
    EXPECT_EQ(load_asr_provider_store()->providers[0].name, "Renamed");
    EXPECT_EQ(read_file(asr_store_path()).find("s3cr3t"), std::string::npos);
    EXPECT_EQ(*decrypt_asr_provider_auth(load_asr_provider_store()->providers[0]),
              (StringMap{{"secret", "s3cr3t"}}));

    EXPECT_EQ(upsert_asr_provider(AsrProviderUpsert{}).error(), "ASR 供应商名称不能为空");
    EXPECT_EQ(delete_asr_provider(" ").error(), "ASR 供应商 ID 不能为空");
    EXPECT_EQ(delete_asr_provider("gone").error(), "ASR 供应商未找到: gone");
    // This removes the active provider, so the remaining one has to take over.
    ASSERT_TRUE(delete_asr_provider("tencent_asr_2").ok());
    EXPECT_EQ(load_asr_provider_store()->active_provider_id, "tencent_asr");
    ASSERT_TRUE(set_active_asr_provider("tencent_asr").ok());

    write_file(asr_store_path(), "[[providers]]\nid='a'\nname='A'\nvendor='Tencent'\n");
    EXPECT_EQ(load_asr_provider_store().error(), "解析 ASR 配置失败");
    // Version 0 in a file is raised to 1 on loading, and a missing enabled reads as true.
    write_file(asr_store_path(), "version = 0\n[[providers]]\nid='a'\nname='A'\nvendor='custom'\n");
    auto v = load_asr_provider_store();
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->version, 1u);
    EXPECT_TRUE(v->providers[0].enabled);
}
