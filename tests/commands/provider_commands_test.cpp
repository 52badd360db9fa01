// Provider and role commands through the real command table, against the loopback provider.
#include <gtest/gtest.h>

#include "config/stores.hpp"
#include "fakes/provider_fake.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace {

using app::Json;
using testing_rig::call;

// The message content "OK" is what the connection and role tests later expect back as
// `response_text`.
const char* kOkReply = R"({"choices":[{"message":{"content":"OK"}}],"model":"m1"})";

std::filesystem::path providers_file() {
    return testing_rig::vexalo_root() / "settings" / "providers.toml";
}
std::filesystem::path active_file() {
    return testing_rig::vexalo_root() / "settings" / "active.toml";
}

// `models` goes in as raw JSON so that a test can pass blanks, padding and duplicates. A braced
// list of plain strings such as {"m1", "m2"} becomes a JSON array, because the library builds an
// object only when every element is itself a pair starting with a string.
Json add_request(const std::string& name, const std::string& key, const std::string& protocol,
                 const std::string& base_url, Json models = Json::array({"m1"})) {
    return {{"req",
             {{"name", name},
              {"api_key", key},
              {"protocol", protocol},
              {"base_url", base_url},
              {"models", models}}}};
}

// "My Provider" (id my_provider) with models m1 and m2 at `base_url`.
void add_my_provider(const std::string& base_url, const std::string& key = "sk-test-secret-1") {
    auto r = call("add_provider_cmd", add_request("My Provider", key, "openai", base_url, {"m1", "m2"}));
    // An ASSERT in a void helper leaves only the helper. The calling test runs on after a failure
    // here, so its later errors may just follow from this one.
    ASSERT_TRUE(r.ok()) << r.body;
}

// The provider id is fixed to the one `add_my_provider` creates, so tests add that provider first.
// As there, a failed ASSERT ends the helper and not the test.
void bind(const std::string& role, const std::string& model) {
    auto r = call(
        "switch_role_cmd",
        {{"req",
          {{"role", role}, {"provider_id", "my_provider"}, {"protocol", "openai"}, {"model_id", model}}}});
    ASSERT_TRUE(r.ok()) << r.body;
}

TEST(ProviderCommands, AddNormalisesAndRefusesDuplicates) {
    // Each value needs cleaning: the URL has outer spaces and three trailing slashes, and the
    // model list has a padded id, an empty one and a repeat. Trimmed, " gpt-4o " equals the third
    // entry, so four entries end up as two, gpt-4o and o1, in the order given.
    Json req = add_request("My Provider", "sk-plain-key-42", "openai", "  https://h/api/// ",
                           {" gpt-4o ", "", "gpt-4o", "o1"});
    auto r = call("add_provider_cmd", req);
    ASSERT_TRUE(r.ok()) << r.body;
    // The answer is the id derived from the display name: lower case, with the space turned into
    // an underscore. Later commands address the provider by this id.
    EXPECT_EQ(r.data(), "my_provider");

    // The store is loaded directly because the command answers with the id alone. `p` below refers
    // into it, so `store` has to outlive those checks.
    auto store = config::settings::load_provider_store();
    ASSERT_TRUE(store.ok());
    ASSERT_EQ(store->providers.size(), 1u);
    const auto& p = store->providers[0];
    ASSERT_EQ(p.endpoints.size(), 1u);
    EXPECT_EQ(p.endpoints[0].base_url, "https://h/api");
    ASSERT_EQ(p.models.size(), 2u);
    EXPECT_EQ(p.models[0].id, "gpt-4o");
    EXPECT_EQ(p.models[1].id, "o1");
    // The request names no capabilities, so a new model starts with Text only.
    EXPECT_EQ(p.models[1].capabilities, (std::vector{config::types::ModelCapability::Text}));
    // `rfind` with position 0 can match only at the start, which makes this a prefix test: the
    // stored key must begin with its "v2:" marker.
    EXPECT_EQ(p.encrypted_key.rfind("v2:", 0), 0u);
    std::string file = testing_rig::read_file(providers_file());
    // The whole file is searched, so the plain key turning up under some other field would fail as
    // well.
    EXPECT_EQ(file.find("sk-plain-key-42"), std::string::npos);

    // The same name gives the same id, and that clash is what gets refused. The file text taken
    // before the second call shows that the refusal wrote nothing.
    auto again = call("add_provider_cmd", req);
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "添加供应商失败: 供应商已存在: my_provider");
    EXPECT_EQ(testing_rig::read_file(providers_file()), file);
}

TEST(ProviderCommands, AddChecksInOrder) {
    struct Case {
        Json req;
        const char* error;  // nullptr: accepted
    };
    // Several rows carry two faults, and the expected text shows which check comes first. Row one
    // has a blank name and a blank key and must report the name; row two has a blank key and a bad
    // URL and must report the key; the row with protocol "nope" has only blank models and must
    // report the models. Reordering the checks in the command breaks these rows.
    const Case cases[] = {
        {add_request(" ", " ", "openai", "https://h"), "供应商名称不能为空"},
        {add_request("P", " ", "openai", "not a url"), "API Key 不能为空"},
        {add_request("P", "k", "openai", "  "), "Base URL 不能为空"},
        {add_request("P", "k", "openai", "h/api"), "Base URL 格式无效"},
        {add_request("P", "k", "openai", "ftp://h"), "Base URL 必须以 http:// 或 https:// 开头"},
        {add_request("P", "k", "nope", "https://h", {" ", ""}), "请至少填写一个模型 ID"},
        {add_request("P", "k", " openai", "https://h"), "不支持的协议:  openai"},
        {add_request("P", "k", "claude", "https://h"), "不支持的协议: claude"},
        {add_request("P1", "k", "OpenAI Response", "https://h"), nullptr},
        {add_request("P2", "k", "ANTHROPIC", "https://h"), nullptr},
        {add_request("P3", "k", "openai response", "https://h"), nullptr},
    };
    for (const auto& c : cases) {
        auto r = call("add_provider_cmd", c.req);
        // `resolved` means that the command itself gave an answer, even an error one. The rows
        // below test the command's own checks, so a rejection by the argument reader would be the
        // wrong kind of failure.
        ASSERT_TRUE(r.resolved) << r.body;
        if (c.error == nullptr) {
            EXPECT_TRUE(r.ok()) << c.req.dump() << " → " << r.body;
        } else {
            // Messages are compared in full. The one for " openai" has two spaces after the colon:
            // the protocol is not trimmed and is echoed as sent, although case is ignored, as the
            // ANTHROPIC row shows.
            EXPECT_EQ(r.error(), c.error) << c.req.dump();
        }
    }
    auto list = call("list_providers");
    // Three rows are accepted, so three providers prove that no refused request left a record
    // behind. They are listed in the order they were added.
    ASSERT_EQ(list.data().size(), 3u);
    EXPECT_EQ(list.data()[0]["protocols"], Json::array({"OpenAI Response"}));
    // The list shows the canonical display name, not the spelling sent: "ANTHROPIC" comes back as
    // "Anthropic".
    EXPECT_EQ(list.data()[1]["protocols"], Json::array({"Anthropic"}));

    // A record without a required field is rejected by the argument reader, not answered.
    auto missing = call("add_provider_cmd", {{"req", {{"name", "x"}}}});
    // Only `name` is present, so reading the record fails before any check from the table above
    // can run. The text is looked for in the raw body because there is no command error to read.
    EXPECT_FALSE(missing.resolved);
    EXPECT_NE(missing.body.find("missing field `api_key`"), std::string::npos) << missing.body;
}

TEST(ProviderCommands, ListShowsNoKeyAndDeletesAreForgiving) {
    // This expects an empty array, so the test depends on starting with no providers left over
    // from other tests.
    EXPECT_EQ(call("list_providers").data(), Json::array());
    add_my_provider("http://127.0.0.1:18080/v1/");
    auto list = call("list_providers");
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list.data().size(), 1u);
    const Json& item = list.data()[0];
    std::vector<std::string> keys;
    for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
    // Sorting makes the comparison independent of the order in which the object keeps its fields.
    // The set must match exactly, so any field newly exposed by the list has to be added here on
    // purpose.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"custom_headers", "endpoints", "id", "models", "name", "protocols"}));
    EXPECT_EQ(item["protocols"], Json::array({"OpenAI"}));
    // The request said "openai" and ended the URL with a slash; the list gives the display name
    // and the trimmed URL.
    EXPECT_EQ(item["endpoints"],
              Json::parse(R"([{"protocol":"OpenAI","base_url":"http://127.0.0.1:18080/v1"}])"));
    EXPECT_EQ(item["models"],
              Json::parse(R"([{"id":"m1","capabilities":["text"]},{"id":"m2","capabilities":["text"]}])"));
    EXPECT_EQ(list.body.find("sk-test-secret-1"), std::string::npos);
    EXPECT_EQ(list.body.find("encrypted_key"), std::string::npos);

    // Deleting an id that does not exist succeeds and leaves the one real provider in place.
    EXPECT_TRUE(call("delete_provider_cmd", {{"providerId", "nobody"}}).ok());
    EXPECT_EQ(call("list_providers").data().size(), 1u);

    // A hand edit that breaks the file is reported, and the repaired file is read again at once.
    std::string good = testing_rig::read_file(providers_file());
    std::string broken = good;
    // The file stores the protocol in lower case, and the store's parser refuses the display
    // spelling that the commands accept. Both quoted words are 8 characters long, so the file size
    // stays the same. If the stored spelling changed, `find` would give npos and `replace` would
    // throw.
    broken.replace(broken.find("\"openai\""), 8, "\"OpenAI\"");
    testing_rig::write_file(providers_file(), broken);
    // Moving the time forward gives this edit a modification time different from the earlier
    // write, even when both fall within one clock tick.
    std::filesystem::last_write_time(
        providers_file(), std::filesystem::last_write_time(providers_file()) + std::chrono::seconds(2));
    auto failed = call("list_providers");
    EXPECT_FALSE(failed.ok());
    // Only the start is compared, since the parser's own description of the problem follows it.
    EXPECT_EQ(failed.error().rfind("加载供应商列表失败: 解析 providers.toml 失败", 0), 0u) << failed.error();
    testing_rig::write_file(providers_file(), good);
    // Four seconds puts the repaired file later than the broken one, which was already set two
    // seconds ahead.
    std::filesystem::last_write_time(
        providers_file(), std::filesystem::last_write_time(providers_file()) + std::chrono::seconds(4));
    EXPECT_TRUE(call("list_providers").ok());
}

TEST(ProviderCommands, UpdateBasicKeepsKeyAndChecksEveryEndpoint) {
    fakes::ProviderFake fake;
    fake.answer(fakes::Response::json(kOkReply));
    add_my_provider("https://old.example/v1");
    // `key` absent: the field is left out of the request.
    auto update = [](std::optional<Json> key, Json endpoints) {
        Json req = {{"provider_id", "my_provider"}, {"name", " Renamed "}, {"endpoints", endpoints}};
        // An empty optional leaves the field out, while `Json(nullptr)` is a present value and
        // sends an explicit null. The two have to stay distinct for the calls below to cover both.
        if (key) req["api_key"] = *key;
        return call("update_provider_basic_cmd", {{"req", req}});
    };
    Json good = Json::array({{{"protocol", "openai"}, {"base_url", fake.base_url() + "/"}}});
    // A blank key, a null key and no key all mean "keep the stored one". The key is read back
    // after all three, so any one of them overwriting it would show.
    ASSERT_TRUE(update("   ", good).ok());
    ASSERT_TRUE(update(Json(nullptr), good).ok());
    ASSERT_TRUE(update(std::nullopt, good).ok());
    // The lookup still uses my_provider: renaming changes the display name and leaves the id
    // alone, so role bindings stay valid.
    auto key = config::settings::get_provider_api_key("my_provider");
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(*key, "sk-test-secret-1");
    EXPECT_EQ(call("list_providers").data()[0]["name"], "Renamed");

    std::string before = testing_rig::read_file(providers_file());
    // The first endpoint is good and the second is not, so checking only the first would let this
    // through. "gemini" is a known protocol, which leaves the URL scheme as the only fault.
    Json second_bad = good;
    second_bad.push_back({{"protocol", "gemini"}, {"base_url", "ftp://h"}});
    auto refused = update(std::nullopt, second_bad);
    EXPECT_EQ(refused.error(), "Base URL 必须以 http:// 或 https:// 开头");
    EXPECT_EQ(update(std::nullopt, Json::array()).error(), "供应商至少需要一个端点");
    // One comparison covers both refusals: neither the bad second endpoint nor the empty list may
    // have changed the file.
    EXPECT_EQ(testing_rig::read_file(providers_file()), before);

    auto unknown = call("update_provider_basic_cmd",
                        {{"req", {{"provider_id", "ghost"}, {"name", "x"}, {"endpoints", good}}}});
    // The endpoints are valid here, so the request passes those checks and fails on the provider
    // lookup. That error carries the "更新供应商失败" prefix, which the endpoint errors above lack.
    EXPECT_EQ(unknown.error(), "更新供应商失败: 供应商未找到: ghost");
}

TEST(ProviderCommands, HeadersAndModels) {
    add_my_provider("https://h/v1");
    ASSERT_TRUE(call("update_provider_headers_cmd",
                     {{"req", {{"provider_id", "my_provider"}, {"headers", {{"X-A", "1"}, {"x-b", ""}}}}}})
                    .ok());
    // Header names keep their case, and a header with an empty value is kept, not dropped.
    EXPECT_EQ(call("list_providers").data()[0]["custom_headers"], Json::parse(R"({"X-A":"1","x-b":""})"));
    EXPECT_EQ(call("update_provider_headers_cmd",
                   {{"req", {{"provider_id", "ghost"}, {"headers", Json::object()}}}})
                  .error(),
              "更新 Headers 失败: 供应商未找到: ghost");

    EXPECT_EQ(call("add_model_to_provider_cmd", {{"providerId", "my_provider"}, {"modelId", "  "}}).error(),
              "模型 ID 不能为空");
    // The id is trimmed before it is stored, which is why the plain "m3" in the next call counts
    // as a duplicate.
    EXPECT_TRUE(call("add_model_to_provider_cmd", {{"providerId", "my_provider"}, {"modelId", " m3 "}}).ok());
    EXPECT_EQ(call("add_model_to_provider_cmd", {{"providerId", "my_provider"}, {"modelId", "m3"}}).error(),
              "添加模型失败: 模型已存在: m3");
    EXPECT_EQ(call("add_model_to_provider_cmd", {{"providerId", "ghost"}, {"modelId", "m3"}}).error(),
              "添加模型失败: 供应商未找到: ghost");
    // m1 and m2 from the helper plus m3: the refused calls added nothing.
    EXPECT_EQ(call("list_providers").data()[0]["models"].size(), 3u);
}

TEST(ProviderCommands, DeletingABoundModelResetsItsRoles) {
    add_my_provider("https://h/v1");
    // Two roles share m1, so clearing only the first match would leave `fast` pointing at a
    // deleted model.
    bind("general", "m1");
    bind("fast", "m1");
    ASSERT_TRUE(
        call("delete_model_from_provider_cmd", {{"providerId", "my_provider"}, {"modelId", "m1"}}).ok());
    auto active = call("get_active_config");
    for (const char* role : {"general", "fast"}) {
        EXPECT_EQ(active.data()[role]["provider_id"], "") << role;
        EXPECT_EQ(active.data()[role]["model_id"], "") << role;
    }
    // Nobody is bound to m2: active.toml is not rewritten.
    auto mtime = std::filesystem::last_write_time(active_file());
    std::string text = testing_rig::read_file(active_file());
    ASSERT_TRUE(
        call("delete_model_from_provider_cmd", {{"providerId", "my_provider"}, {"modelId", "m2"}}).ok());
    EXPECT_EQ(std::filesystem::last_write_time(active_file()), mtime);
    EXPECT_EQ(testing_rig::read_file(active_file()), text);
}

TEST(ProviderCommands, ConnectionTest) {
    fakes::ProviderFake fake;
    fake.answer(fakes::Response::json(kOkReply));
    add_my_provider(fake.base_url());
    // The display name "OpenAI" must find the endpoint that was added as "openai".
    Json req = {{"req", {{"provider_id", "my_provider"}, {"protocol", "OpenAI"}, {"model_id", "m1"}}}};
    auto ok = call("test_provider_cmd", req);
    ASSERT_TRUE(ok.ok()) << ok.body;
    // Comparing the raw body fixes the field order and the explicit nulls, which a comparison of
    // parsed values could miss.
    EXPECT_EQ(
        ok.body,
        R"({"ok":true,"data":{"success":true,"message":"连接成功","response_text":"OK","error_detail":null},"error":null})");
    auto sent = fake.only_request();
    // The key sits encrypted in the store, so the plain value in this header shows that it was
    // decrypted for the request.
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-test-secret-1");
    EXPECT_NE(sent.body.find("Hello, please respond with a single word: OK"), std::string::npos);

    EXPECT_EQ(call("test_provider_cmd",
                   {{"req", {{"provider_id", "ghost"}, {"protocol", "openai"}, {"model_id", "m"}}}})
                  .error(),
              "供应商未找到: ghost");
    // "gemini" is a known protocol without an endpoint on this provider, while "x" in the next
    // call is no protocol at all. The two get different messages, and both are command errors, not
    // a payload with `success` false.
    EXPECT_EQ(call("test_provider_cmd",
                   {{"req", {{"provider_id", "my_provider"}, {"protocol", "gemini"}, {"model_id", "m"}}}})
                  .error(),
              "该供应商未配置此协议的端点");
    EXPECT_EQ(call("test_provider_cmd",
                   {{"req", {{"provider_id", "my_provider"}, {"protocol", "x"}, {"model_id", "m"}}}})
                  .error(),
              "不支持的协议: x");
}

TEST(ProviderCommands, ConnectionTestFailureIsAPayload) {
    // Adding a provider does not try to reach it, so an address where nothing listens is accepted
    // here and fails only when tested.
    add_my_provider("http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/v1");
    auto r = call("test_provider_cmd",
                  {{"req", {{"provider_id", "my_provider"}, {"protocol", "openai"}, {"model_id", "m1"}}}});
    // The command itself succeeds; the failed connection is reported inside `data`. Callers must
    // read `success` and not rely on `ok` alone.
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(r.data()["success"], false);
    EXPECT_EQ(r.data()["message"], "连接失败");
    EXPECT_TRUE(r.data()["response_text"].is_null());
    ASSERT_TRUE(r.data()["error_detail"].is_string());
    EXPECT_FALSE(r.data()["error_detail"].get<std::string>().empty());

    // A server that echoes the key back never gets it into the answer.
    fakes::ProviderFake echo;
    // The reply repeats the exact key the helper stored, as an upstream error message might.
    echo.answer(fakes::Response::json(R"({"error":{"message":"bad key sk-test-secret-1"}})", 401));
    Json endpoints = Json::array({{{"protocol", "openai"}, {"base_url", echo.base_url()}}});
    // No `api_key` is sent, so the stored key stays in use while the endpoint moves to the echoing
    // server.
    ASSERT_TRUE(
        call("update_provider_basic_cmd",
             {{"req", {{"provider_id", "my_provider"}, {"name", "My Provider"}, {"endpoints", endpoints}}}})
            .ok());
    auto echoed =
        call("test_provider_cmd",
             {{"req", {{"provider_id", "my_provider"}, {"protocol", "openai"}, {"model_id", "m1"}}}});
    ASSERT_TRUE(echoed.ok());
    EXPECT_EQ(echoed.data()["success"], false);
    EXPECT_EQ(echoed.body.find("sk-test-secret-1"), std::string::npos) << echoed.body;
}

TEST(RoleCommands, SwitchAndClear) {
    add_my_provider("https://h/v1");
    auto empty = call("get_active_config");
    ASSERT_TRUE(empty.ok());
    // Reading the configuration with nothing bound must not create active.toml.
    EXPECT_FALSE(std::filesystem::exists(active_file()));

    bind("fast", "m1");
    std::string text = testing_rig::read_file(active_file());
    // Only `fast` was bound, yet a [general] section has to come before it. If that section were
    // missing, `find` would return npos, the largest possible value, and the comparison would
    // fail.
    EXPECT_LT(text.find("[general]"), text.find("[fast]"));
    EXPECT_LT(text.find("[fast]"), text.find("[pro]"));
    auto shown = call("get_active_config");
    EXPECT_EQ(
        shown.data()["fast"],
        Json::parse(
            R"({"provider_id":"my_provider","protocol":"OpenAI","model_id":"m1","is_configured":true})"));
    EXPECT_EQ(shown.data()["general"]["is_configured"], false);

    // A blank provider id together with an empty model id clears the role. The " " is stored as an
    // empty string, as the next check shows.
    auto cleared =
        call("switch_role_cmd",
             {{"req", {{"role", "fast"}, {"provider_id", " "}, {"protocol", "openai"}, {"model_id", ""}}}});
    ASSERT_TRUE(cleared.ok()) << cleared.body;
    EXPECT_NE(call("get_active_config")
                  .body.find(
                      R"("fast":{"provider_id":"","protocol":"OpenAI","model_id":"","is_configured":false})"),
              std::string::npos);

    // `general` cannot be cleared; it is the role that an unbound `fast` falls back to in
    // RoleTest.
    EXPECT_EQ(
        call("switch_role_cmd",
             {{"req", {{"role", "general"}, {"provider_id", ""}, {"protocol", "openai"}, {"model_id", ""}}}})
            .error(),
        "清空角色失败: 不支持清空 general 角色");
    EXPECT_EQ(
        call("switch_role_cmd",
             {{"req",
               {{"role", "pro"}, {"provider_id", "my_provider"}, {"protocol", "bad"}, {"model_id", "m1"}}}})
            .error(),
        "不支持的协议: bad");

    // "strong" sets pro; an unknown role word sets general; the display name is accepted back.
    ASSERT_TRUE(call("switch_role_cmd", {{"req",
                                          {{"role", "strong"},
                                           {"provider_id", "my_provider"},
                                           {"protocol", "OpenAI Response"},
                                           {"model_id", "m2"}}}})
                    .ok());
    ASSERT_TRUE(call("switch_role_cmd", {{"req",
                                          {{"role", "something"},
                                           {"provider_id", "my_provider"},
                                           {"protocol", "openai"},
                                           {"model_id", "m2"}}}})
                    .ok());
    auto after = call("get_active_config");
    // The binding is accepted and stored even though the provider cannot serve this protocol;
    // `is_configured` is where that shows.
    EXPECT_EQ(after.data()["pro"]["protocol"], "OpenAI Response");
    EXPECT_EQ(after.data()["pro"]["is_configured"], false);  // the provider has no Responses endpoint
    EXPECT_EQ(after.data()["general"]["model_id"], "m2");
    EXPECT_EQ(after.data()["general"]["is_configured"], true);

    // A binding that names a deleted provider is shown as stored, unusable.
    ASSERT_TRUE(call("delete_provider_cmd", {{"providerId", "my_provider"}}).ok());
    EXPECT_EQ(call("get_active_config").data()["general"]["is_configured"], false);
}

TEST(RoleCommands, RoleTest) {
    fakes::ProviderFake fake;
    fake.answer(fakes::Response::json(kOkReply));
    add_my_provider(fake.base_url());
    bind("general", "m1");

    // Only `general` is bound, so testing `fast` uses its model m1, and the message has to say
    // that it fell back.
    auto fast = call("test_role_cmd", {{"req", {{"role", "fast"}}}});
    ASSERT_TRUE(fast.ok()) << fast.body;
    EXPECT_EQ(fast.data()["success"], true);
    EXPECT_EQ(fast.data()["message"],
              "Fast 连接成功（Fast 未单独配置，已回退到 General） · My Provider / m1");
    EXPECT_EQ(fast.data()["response_text"], "OK");

    auto general = call("test_role_cmd", {{"req", {{"role", "general"}}}});
    EXPECT_EQ(general.data()["message"], "General 连接成功 · My Provider / m1");

    // `pro` gets m2 so that the message shows its own binding in use and not the fallback to m1.
    bind("pro", "m2");
    // The role word is trimmed, matched without regard to case, and "strong" stands for pro.
    auto pro = call("test_role_cmd", {{"req", {{"role", " STRONG "}}}});
    EXPECT_EQ(pro.data()["message"], "Pro 连接成功 · My Provider / m2");

    // Testing is stricter than switching: `switch_role_cmd` takes an unknown word as general,
    // while this command refuses it.
    EXPECT_EQ(call("test_role_cmd", {{"req", {{"role", "turbo"}}}}).error(), "不支持的角色: turbo");

    fakes::ProviderFake down;
    down.answer(fakes::Response::json(R"({"error":"down"})", 500));
    Json endpoints = Json::array({{{"protocol", "openai"}, {"base_url", down.base_url()}}});
    // A binding holds the provider id and not the URL, so replacing the endpoint sends `pro` to
    // the failing server without binding it again.
    ASSERT_TRUE(
        call("update_provider_basic_cmd",
             {{"req", {{"provider_id", "my_provider"}, {"name", "My Provider"}, {"endpoints", endpoints}}}})
            .ok());
    auto failed = call("test_role_cmd", {{"req", {{"role", "pro"}}}});
    ASSERT_TRUE(failed.ok());
    EXPECT_EQ(failed.data()["success"], false);
    EXPECT_EQ(failed.data()["message"], "Pro 连接失败 · My Provider / m2");
    EXPECT_TRUE(failed.data()["error_detail"].is_string());
}

TEST(RoleCommands, RoleTestWithoutAnyModel) {
    // With nothing bound there is no model to call, even by fallback, so this is a command error
    // and not a payload with `success` false.
    auto r = call("test_role_cmd", {{"req", {{"role", "general"}}}});
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "未配置模型，请先在设置中选择模型");
}

}  // namespace
