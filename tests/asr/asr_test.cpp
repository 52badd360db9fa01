// Speech-recognition templates, schema, validation and settings commands.
#include <gtest/gtest.h>

#include "asr/asr.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace {

using app::Json;
using config::asr::AsrMode;
using config::asr::AsrProviderConfig;
using config::asr::AsrVendor;
using testing_rig::call;

std::filesystem::path asr_file() {
    return testing_rig::vexalo_root() / "settings" / "asr_providers.toml";
}

// Takes the raw text because ordered_json keeps the keys as written, while the default nlohmann
// object sorts them by name and would hide a change of order.
std::vector<std::string> keys_of(const std::string& raw_object) {
    std::vector<std::string> out;
    const auto parsed = nlohmann::ordered_json::parse(raw_object);
    for (const auto& [k, v] : parsed.items()) out.push_back(k);
    return out;
}

TEST(AsrTemplates, ListAndSchema) {
    auto t = call("list_asr_provider_templates_cmd");
    ASSERT_TRUE(t.resolved);
    ASSERT_TRUE(t.reply.is_array()) << t.body;
    std::vector<std::string> vendors;
    for (const auto& v : t.reply) vendors.push_back(v["vendor"]);
    // The order is part of what is checked, and the indexes below depend on it: 0 is tencent, 4 is
    // xfyun and 6 is custom.
    EXPECT_EQ(vendors, (std::vector<std::string>{"tencent", "aliyun", "baidu", "huawei", "xfyun",
                                                 "volcengine", "custom"}));
    // The reply is parsed again from its text so that the key order of each template can be seen.
    auto ordered = nlohmann::ordered_json::parse(t.body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : ordered[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"vendor", "label", "docs_url", "supported_modes", "auth_fields",
                                              "endpoint_mapping", "default_params"}));
    EXPECT_EQ(
        ordered[0]["auth_fields"][0].dump(),
        R"({"key":"app_id","label":"AppId","required":true,"sensitive":false,"placeholder":"例如：1250000000","description":"腾讯云语音识别应用 ID。"})");
    // Twelve bytes ending in eight x leave a prefix of four, of which only the length is checked.
    std::string ph = ordered[0]["auth_fields"][1]["placeholder"];
    EXPECT_EQ(ph.size(), 12u);
    EXPECT_TRUE(ph.ends_with("xxxxxxxx"));
    // `{app_id}` must reach the page unfilled: a template shows where the value belongs and holds
    // no value of its own.
    std::string realtime = ordered[0]["endpoint_mapping"][0]["default_url"];
    EXPECT_TRUE(realtime.starts_with("wss://") && realtime.ends_with("/asr/v2/{app_id}"));
    EXPECT_EQ(ordered[4]["label"], "讯飞开放平台");
    EXPECT_EQ(ordered[4]["supported_modes"], nlohmann::ordered_json({"realtime", "sentence"}));
    EXPECT_EQ(ordered[4]["endpoint_mapping"].size(), 2u);
    EXPECT_EQ(
        ordered[6]["auth_fields"].dump(),
        R"([{"key":"api_key","label":"API Key","required":false,"sensitive":true,"placeholder":"可选","description":"自定义服务可按需配置认证字段。"}])");

    auto s = call("get_asr_provider_schema_cmd");
    ASSERT_TRUE(s.reply.is_object()) << s.body;
    EXPECT_EQ(keys_of(s.body), (std::vector<std::string>{"$defs", "$id", "$schema", "description",
                                                         "properties", "required", "title", "type"}));
    EXPECT_EQ(s.reply["$schema"], "https://json-schema.org/draft/2020-12/schema");
    EXPECT_TRUE(s.reply["$id"].get<std::string>().ends_with("/schemas/asr-provider-config.schema.json"));
    EXPECT_EQ(s.reply["title"], "Vexalo ASR Provider Config");
    EXPECT_EQ(s.reply["required"], Json({"version", "providers"}));
    const auto& provider = s.reply["$defs"]["provider"];
    EXPECT_EQ(keys_of(provider.dump()),
              (std::vector<std::string>{"allOf", "properties", "required", "type"}));
    // Six conditional rules for seven vendors: the one auth field of custom is not required, so
    // there is nothing to demand of it. Each rule is picked by its position, so their order
    // matters to the checks below.
    ASSERT_EQ(provider["allOf"].size(), 6u);
    EXPECT_EQ(
        provider["allOf"][0].dump(),
        R"({"if":{"properties":{"vendor":{"const":"tencent"}}},"then":{"properties":{"auth":{"additionalProperties":{"type":"string"},"required":["app_id","secret_id","secret_key"],"type":"object"}}}})");
    EXPECT_EQ(provider["allOf"][3]["then"]["properties"]["auth"]["required"],
              Json({"ak", "sk", "project_id"}));
}

TEST(AsrTemplates, Validation) {
    // Only the vendor, modes and endpoints vary between the cases; the fixed id and name keep them
    // out of the results.
    auto make = [](AsrVendor v, std::vector<AsrMode> modes, config::asr::StringMap endpoints) {
        AsrProviderConfig p;
        p.id = "p";
        p.name = "P";
        p.vendor = v;
        p.supported_modes = std::move(modes);
        p.endpoints = std::move(endpoints);
        return p;
    };
    // mode is what the caller asks for and mode_out what the result reports. With no mode asked
    // for, the Tencent case reports its only supported mode, "sentence", and a provider with no
    // modes reports none.
    struct Case {
        AsrProviderConfig p;
        config::asr::StringMap auth;
        std::optional<AsrMode> mode;
        bool success;
        std::optional<std::string> mode_out;
        std::string message;
        std::vector<std::string> missing, warnings;
    };
    const config::asr::StringMap tencent_auth = {{"app_id", "1"}, {"secret_id", "i"}, {"secret_key", "k"}};
    // A warning alone is enough to make success false, with the general risk message. In the
    // Tencent failure secret_id holds two blanks and secret_key is absent: both count as missing,
    // and the message names them even though there is an endpoint warning too. The Xfyun case
    // fails because the vendor's template lacks file mode, although the provider enables it and
    // gives it an endpoint.
    std::vector<Case> cases = {
        {make(AsrVendor::Custom, {}, {}),
         {},
         std::nullopt,
         false,
         std::nullopt,
         "配置存在可用性风险，请根据提示修正",
         {},
         {"未配置 supported_modes，建议至少启用一个模式"}},
        {make(AsrVendor::Custom, {}, {}),
         {},
         AsrMode::Realtime,
         false,
         "realtime",
         "配置存在可用性风险，请根据提示修正",
         {},
         {"未配置 supported_modes，建议至少启用一个模式", "模式 realtime 未在供应商的 supported_modes 中启用",
          "模式 realtime 缺少 endpoint 配置"}},
        {make(AsrVendor::Xfyun, {AsrMode::File}, {{"file", "https://x"}}),
         {{"app_id", "a"}, {"api_key", "b"}, {"api_secret", "c"}},
         AsrMode::File,
         false,
         "file",
         "配置存在可用性风险，请根据提示修正",
         {},
         {"供应商模板 讯飞开放平台 不支持模式 file"}},
        {make(AsrVendor::Tencent, {AsrMode::Sentence}, {}),
         {{"app_id", "1"}, {"secret_id", "  "}},
         std::nullopt,
         false,
         "sentence",
         "配置缺少必填认证字段：secret_id, secret_key",
         {"secret_id", "secret_key"},
         {"模式 sentence 缺少 endpoint 配置"}},
        {make(AsrVendor::Tencent, {AsrMode::Sentence}, {{"sentence", "https://x"}}),
         tencent_auth,
         AsrMode::Sentence,
         true,
         "sentence",
         "配置校验通过，可用于语音输入",
         {},
         {}},
    };
    for (const auto& c : cases) {
        auto r = asr::validate_provider_config(c.p, c.auth, c.mode);
        EXPECT_EQ(r.success, c.success) << c.message;
        EXPECT_EQ(r.mode, c.mode_out);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.missing_fields, c.missing);
        EXPECT_EQ(r.warnings, c.warnings);
    }
}

// The steps form one chain over a single settings file: each upsert starts from what the one
// before it stored, so they can't be reordered or run alone.
TEST(AsrSettings, UpsertMasksAndRefusals) {
    // Asked before anything is saved, the settings read as an empty list with no active provider
    // instead of an error.
    auto empty = call("get_asr_settings");
    EXPECT_EQ(empty.body, R"({"ok":true,"data":{"active_provider_id":"","providers":[]},"error":null})");

    // The vendor is given with spaces, a capital and another name, yet must be stored as aliyun.
    // Modes, endpoints and the provider id are left out to see what the command fills in.
    Json req = {{"name", "阿里 ASR"},
                {"vendor", " Alibaba "},
                {"auth", {{"access_key_id", "AK1"}, {"access_key_secret", "SK1-secret"}, {"app_key", "APP"}}},
                {"headers", {{"Authorization", "Bearer hk-9-secret"}, {"X-Trace", "1"}}}};
    auto up = call("upsert_asr_provider_cmd", {{"req", req}});
    ASSERT_TRUE(up.ok()) << up.body;
    EXPECT_EQ(up.data(), "aliyun_asr");
    auto list = call("get_asr_settings");
    const auto& p = list.data()["providers"][0];
    // The first provider saved becomes the active one without a separate call.
    EXPECT_EQ(list.data()["active_provider_id"], "aliyun_asr");
    EXPECT_EQ(p["supported_modes"], Json({"realtime"}));
    // On the way out each auth value is masked, even the key id. Among the headers Authorization
    // is masked but X-Trace stays readable.
    EXPECT_EQ(
        p["auth"],
        Json({{"access_key_id", "********"}, {"access_key_secret", "********"}, {"app_key", "********"}}));
    EXPECT_EQ(p["headers"], Json({{"Authorization", "********"}, {"X-Trace", "1"}}));
    EXPECT_EQ(p["missing_auth_fields"], Json::array());
    EXPECT_EQ(p["warnings"], Json({"模式 realtime 缺少 endpoint 配置"}));
    // Complete credentials are not enough: no auth field is missing here, but realtime still has
    // no endpoint, and the provider is reported as not configured.
    EXPECT_EQ(p["configured"], false);
    std::string file = testing_rig::read_file(asr_file());
    EXPECT_NE(file.find("v2:"), std::string::npos);
    // Neither the auth secret nor the header secret may appear in the file as typed; the decrypt
    // calls below prove that they can still be recovered.
    EXPECT_EQ(file.find("SK1-secret"), std::string::npos);
    EXPECT_EQ(file.find("hk-9-secret"), std::string::npos);

    // The masks echoed keep the stored values; a blank removes a field, a new value replaces it.
    Json again = {{"provider_id", "aliyun_asr"},
                  {"name", "阿里 ASR"},
                  {"vendor", "aliyun"},
                  {"auth", p["auth"]},
                  {"headers", p["headers"]}};
    ASSERT_TRUE(call("upsert_asr_provider_cmd", {{"req", again}}).ok());
    auto store = config::asr::load_asr_provider_store();
    auto auth = config::asr::decrypt_asr_provider_auth(store->providers[0]);
    // The request sent only masks back, so finding the original secret shows that a mask was taken
    // as "unchanged" and not stored as the new value.
    EXPECT_EQ(auth->at("access_key_secret"), "SK1-secret");
    EXPECT_EQ(config::asr::decrypt_asr_provider_headers(store->providers[0])->at("Authorization"),
              "Bearer hk-9-secret");
    // One request now exercises all three rules: access_key_id is still the mask and is kept,
    // access_key_secret is blank and is removed, and app_key is replaced.
    again["auth"]["access_key_secret"] = "";
    again["auth"]["app_key"] = "APP2";
    ASSERT_TRUE(call("upsert_asr_provider_cmd", {{"req", again}}).ok());
    store = config::asr::load_asr_provider_store();
    auth = config::asr::decrypt_asr_provider_auth(store->providers[0]);
    EXPECT_EQ(auth->count("access_key_secret"), 0u);
    EXPECT_EQ(auth->at("app_key"), "APP2");
    EXPECT_EQ(auth->at("access_key_id"), "AK1");

    // Fields left out keep their stored values; under another vendor they are not carried over.
    Json typed = again;
    // Replaces the whole auth object, so access_key_id is absent rather than masked and must
    // survive. access_key_secret was removed in the step before and must not come back.
    typed["auth"] = {{"app_key", "APP3"}};
    ASSERT_TRUE(call("upsert_asr_provider_cmd", {{"req", typed}}).ok());
    store = config::asr::load_asr_provider_store();
    auth = config::asr::decrypt_asr_provider_auth(store->providers[0]);
    EXPECT_EQ(auth->at("access_key_id"), "AK1");
    EXPECT_EQ(auth->at("app_key"), "APP3");
    EXPECT_EQ(auth->count("access_key_secret"), 0u);
    typed["vendor"] = "baidu";
    typed["auth"] = {{"api_key", "BK"}};
    ASSERT_TRUE(call("upsert_asr_provider_cmd", {{"req", typed}}).ok());
    store = config::asr::load_asr_provider_store();
    auth = config::asr::decrypt_asr_provider_auth(store->providers[0]);
    // Compares the entire map: after the change of vendor only the new api_key may remain, with
    // none of the aliyun fields beside it.
    EXPECT_EQ(*auth, (config::asr::StringMap{{"api_key", "BK"}}));
    // Puts the aliyun record back, since the mode check and the edit of the vendor line further
    // down both need it.
    ASSERT_TRUE(call("upsert_asr_provider_cmd", {{"req", again}}).ok());

    // Taken after the last good save. Each refused call below must leave the file byte for byte as
    // it is here.
    const std::string before = testing_rig::read_file(asr_file());
    struct Case {
        std::string name;
        Json args;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {"upsert_asr_provider_cmd",
              {{"req", {{"name", "x"}, {"vendor", "google"}}}},
              "不支持的 ASR 供应商: google"},
             {"upsert_asr_provider_cmd",
              {{"req", {{"name", "x"}, {"vendor", "custom"}, {"supported_modes", {"stream", "bogus"}}}}},
              "不支持的 ASR 模式: bogus"},
             {"upsert_asr_provider_cmd",
              {{"req", {{"name", "x"}, {"vendor", "custom"}, {"endpoints", {{"file", "ftp://x"}}}}}},
              "Endpoint 必须以 http(s):// 或 ws(s):// 开头"},
             {"upsert_asr_provider_cmd",
              {{"req", {{"name", "x"}, {"vendor", "custom"}, {"endpoints", {{"file", "not a url"}}}}}},
              "Endpoint 格式无效"},
             {"delete_asr_provider_cmd", {{"providerId", "  "}}, "ASR 供应商 ID 不能为空"},
             {"delete_asr_provider_cmd", {{"providerId", "x"}}, "删除 ASR 供应商失败: ASR 供应商未找到: x"},
             {"set_active_asr_provider_cmd",
              {{"req", {{"provider_id", "x"}}}},
              "切换 ASR 供应商失败: ASR 供应商未找到: x"}}) {
        auto r = call(c.name, c.args);
        EXPECT_EQ(r.error(), c.error) << c.args.dump();
        EXPECT_EQ(testing_rig::read_file(asr_file()), before);
    }
    auto v =
        call("validate_asr_provider_cmd", {{"req", {{"provider_id", "aliyun_asr"}, {"mode", "Streaming"}}}});
    // "Streaming" is accepted as another spelling of realtime, whatever its case, and the answer
    // gives the stored name.
    EXPECT_EQ(v.data()["mode"], "realtime") << v.body;

    std::string broken = before;
    // 17 is the length of `vendor = "aliyun"`, so exactly that text is swapped. Requests may spell
    // a vendor loosely, but in the file the capital in "Tencent" is enough to make the whole store
    // unreadable.
    broken.replace(broken.find("vendor = \"aliyun\""), 17, "vendor = \"Tencent\"");
    testing_rig::write_file(asr_file(), broken);
    // The new provider is valid in itself; the save fails because the existing store can't be
    // parsed. The file must then stay as it was, since writing a fresh store over it would lose
    // the providers already in it.
    auto refused = call("upsert_asr_provider_cmd", {{"req", {{"name", "x"}, {"vendor", "custom"}}}});
    EXPECT_EQ(refused.error(), "保存 ASR 供应商失败: 解析 ASR 配置失败");
    EXPECT_EQ(testing_rig::read_file(asr_file()), broken);
}

}  // namespace
