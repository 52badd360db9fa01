// Role resolution over the provider and role stores, and the calls the provider and role tests
// make (provider "my_provider" with key "k1" in front of the loopback provider).
#include <gtest/gtest.h>

#include <chrono>

#include "config/crypto.hpp"
#include "config/stores.hpp"
#include "fakes/http_proxy_fake.hpp"
#include "fakes/provider_fake.hpp"
#include "llm/llm.hpp"
#include "support/test_env.hpp"

namespace {

using config::types::ActiveConfig;
using config::types::ApiProtocol;
using config::types::ModelEntry;
using config::types::ModelRoleBinding;
using config::types::ProtocolEndpoint;
using config::types::ProviderConfig;
using config::types::ProviderStore;
using fakes::ProviderFake;
using fakes::Response;
using llm::ChatMessage;
using nlohmann::json;

// The first ProviderChecks test compares the complete request body, so this wording appears there
// a second time.
const std::vector<ChatMessage> kProbe = {ChatMessage::user("Hello, please respond with a single word: OK")};

// Builds the record by hand, which lets tests store combinations such as two providers with one
// id. The key is encrypted as the resolver expects, and the X-Provider header carries the id, so a
// test can tell whose headers it received.
ProviderConfig provider(std::string id, std::vector<ProtocolEndpoint> endpoints,
                        std::vector<std::string> models, std::string key = "k1") {
    ProviderConfig p;
    p.id = id;
    p.name = "Name of " + id;
    auto encrypted = config::crypto::encrypt_key(key);
    // EXPECT and not ASSERT: a fatal assertion needs a function that returns void. If encryption
    // fails, the test is marked as failed and goes on with an empty key.
    EXPECT_TRUE(encrypted.ok());
    p.encrypted_key = encrypted.value_or("");
    p.endpoints = std::move(endpoints);
    for (auto& m : models) p.models.push_back(ModelEntry{m});
    p.custom_headers = {{"X-Provider", id}};
    return p;
}

// Replaces both stores, so a test may call it repeatedly to move to the next setup. A failed
// ASSERT leaves only this helper; the calling test runs on.
void save(const ProviderStore& store, const ActiveConfig& active) {
    ASSERT_TRUE(config::settings::save_provider_store(store).ok());
    ASSERT_TRUE(config::settings::save_active_config(active).ok());
}

// general → p1/openai/m1, fast → p2/anthropic/f1, pro unbound.
void save_two_providers() {
    ProviderStore store{
        {provider("p1", {{ApiProtocol::OpenAI, "http://general/v1"}}, {"m1"}),
         provider("p2",
                  {{ApiProtocol::OpenAI, "http://fast-openai"}, {ApiProtocol::Anthropic, "http://fast"}},
                  {"f1"}, "k2")}};
    // A binding is a provider id, a protocol and a model id. It is usable only if the stored
    // provider has an endpoint for that protocol and lists that model.
    ActiveConfig active;
    active.general = {"p1", ApiProtocol::OpenAI, "m1"};
    active.fast = {"p2", ApiProtocol::Anthropic, "f1"};
    save(store, active);
}

TEST(RoleResolution, RoleWordsAndFallBack) {
    save_two_providers();
    // Words are trimmed and compared without regard to case. "strong" is another word for pro,
    // which is unbound here and so takes general's endpoint; empty and unknown words ask for
    // general itself. The last row begins with a space outside ASCII, and its literal is split
    // because the F of "Fast" would otherwise be read as part of the hex escape.
    struct Case {
        const char* word;
        const char* requested;
        const char* effective;
        const char* base_url;
    } cases[] = {
        {"  sTrOnG ", "pro", "general", "http://general/v1"},
        {"PRO", "pro", "general", "http://general/v1"},
        {"fast", "fast", "fast", "http://fast"},  // the endpoint of the binding's protocol, listed second
        {"", "general", "general", "http://general/v1"},
        {"turbo", "general", "general", "http://general/v1"},
        {"\xE3\x80\x80"
         "Fast\n",
         "fast", "fast", "http://fast"},
    };
    for (const auto& c : cases) {
        auto r = llm::resolve_role_endpoint(c.word);
        ASSERT_TRUE(r.ok()) << c.word << ": " << r.error();
        EXPECT_EQ(r->requested_role, c.requested) << c.word;
        EXPECT_EQ(r->effective_role, c.effective) << c.word;
        EXPECT_EQ(r->base_url, c.base_url) << c.word;
    }
    auto fast = llm::resolve_role_endpoint("fast");
    // The store holds this key encrypted; the resolver hands it out in plain form, ready for the
    // request.
    EXPECT_EQ(fast->api_key, "k2");
    EXPECT_EQ(fast->provider_name, "Name of p2");
    EXPECT_EQ(fast->protocol, ApiProtocol::Anthropic);
    EXPECT_EQ(fast->custom_headers, (llm::HeaderMap{{"X-Provider", "p2"}}));

    auto endpoint = llm::resolve_role_endpoint("fast");
    ASSERT_TRUE(endpoint.ok());
    EXPECT_EQ(endpoint->base_url, fast->base_url);
    EXPECT_EQ(endpoint->api_key, fast->api_key);
    EXPECT_EQ(endpoint->model_id, "f1");
    EXPECT_EQ(endpoint->custom_headers, fast->custom_headers);
    EXPECT_EQ(endpoint->protocol, fast->protocol);
    // Role resolution leaves the proxy scope at 0.
    EXPECT_EQ(endpoint->proxy_scope, 0);

    // The bound model leaves the provider's list: fast falls back to general.
    ASSERT_TRUE(config::settings::delete_model_from_provider("p2", "f1").ok());
    // switch_role accepts f1 although the provider no longer lists it. The binding therefore
    // exists, and it is the resolver that has to notice the missing model.
    ASSERT_TRUE(config::settings::switch_role("fast", "p2", ApiProtocol::Anthropic, "f1").ok());
    auto fallen = llm::resolve_role_endpoint("fast");
    ASSERT_TRUE(fallen.ok()) << fallen.error();
    // The requested role keeps what was asked for and only the effective role changes, so a caller
    // can tell that a fall-back took place.
    EXPECT_EQ(fallen->requested_role, "fast");
    EXPECT_EQ(fallen->effective_role, "general");
    EXPECT_EQ(fallen->base_url, "http://general/v1");
    EXPECT_EQ(fallen->model_id, "m1");
}

TEST(RoleResolution, UnusableBindings) {
    // No active.toml at all.
    for (const char* word : {"general", "fast", "pro", ""})
        EXPECT_EQ(llm::resolve_role_endpoint(word).error(), "未配置模型，请先在设置中选择模型") << word;

    // A model id with a leading space matches only the same stored text; pro unusable too.
    ActiveConfig active;
    // The provider lists "m1" without the space, so general matches nothing: model ids are
    // compared exactly, unlike role words.
    active.general = {"p1", ApiProtocol::OpenAI, " m1"};
    // p1 has no Gemini endpoint, so pro fails on the protocol although the model is listed. It
    // falls back to general, which is unusable too, and only then comes the "no model configured"
    // error.
    active.pro = {"p1", ApiProtocol::Gemini, "m1"};
    save(ProviderStore{{provider("p1", {{ApiProtocol::OpenAI, "http://a"}}, {"m1"})}}, active);
    EXPECT_EQ(llm::resolve_role_endpoint("pro").error(), "未配置模型，请先在设置中选择模型");
    // The active config is the same as before; only the listed model now has the leading space,
    // and that alone makes general resolvable.
    save(ProviderStore{{provider("p1", {{ApiProtocol::OpenAI, "http://a"}}, {" m1"})}}, active);
    EXPECT_TRUE(llm::resolve_role_endpoint("general").ok());

    // Two providers with one id: only the first counts.
    active.general = {"dup", ApiProtocol::OpenAI, "m2"};
    // The bound model m2 belongs to the second entry alone. The search stops at the first "dup",
    // which lists only m1, so the role stays unresolved.
    save(ProviderStore{{provider("dup", {{ApiProtocol::OpenAI, "http://first"}}, {"m1"}),
                        provider("dup", {{ApiProtocol::OpenAI, "http://second"}}, {"m2"})}},
         active);
    EXPECT_EQ(llm::resolve_role_endpoint("general").error(), "未配置模型，请先在设置中选择模型");
}

TEST(RoleResolution, BrokenStoresAndKeys) {
    save_two_providers();
    // The files are overwritten behind the settings functions, since those would write valid TOML.
    // A file that cannot be parsed must be reported as a read error and not pass for an empty
    // store.
    testing_rig::write_file(config::settings::provider_store_path(), "providers = [[[");
    EXPECT_EQ(llm::resolve_role_endpoint("general").error().rfind("读取供应商配置失败: ", 0), 0u);
    // The provider file is still broken at this point, yet the error is about the active config:
    // that file is read first.
    testing_rig::write_file(config::settings::active_config_path(), "general = 3");
    EXPECT_EQ(llm::resolve_role_endpoint("general").error().rfind("读取活动配置失败: ", 0), 0u);

    ProviderConfig p = provider("p1", {{ApiProtocol::OpenAI, "http://a"}}, {"m1"});
    // This stored value cannot be decrypted. Provider, endpoint and model all match, so resolution
    // gets as far as the key and fails there.
    p.encrypted_key = "v2:AAAA";
    ActiveConfig active;
    active.general = {"p1", ApiProtocol::OpenAI, "m1"};
    // Saving replaces both broken files with valid ones, so the key is the only fault left.
    save(ProviderStore{{p}}, active);
    EXPECT_EQ(llm::resolve_role_endpoint("general").error().rfind("解密 API Key 失败: ", 0), 0u);
}

// What the provider test runs: the stored provider's endpoint, its key and the probe question,
// under the provider-test scope.
util::Result<llm::LlmResponse> test_provider(std::string_view id, ApiProtocol protocol,
                                             std::string_view model) {
    auto store = config::settings::load_provider_store();
    EXPECT_TRUE(store.ok());
    for (const auto& p : store->providers) {
        if (p.id != id) continue;
        // The key is fetched through the settings, which decrypt it. If that fails, its own error
        // is returned and no request is made.
        auto key = config::settings::get_provider_api_key(id);
        if (!key) return key.take_error();
        // The first endpoint with the wanted protocol is used. The model is passed on without a
        // look at the provider's list, so a model can be tried without being listed.
        for (const auto& e : p.endpoints)
            if (e.protocol == protocol)
                return llm::call_llm(llm::ResolvedEndpoint{e.base_url, *key, std::string(model), p.custom_headers, protocol, 1},
                                     kProbe);
    }
    // Reached when the id is unknown or the provider has no endpoint for the protocol.
    return util::err("no such endpoint");
}

TEST(ProviderChecks, OpenAiResponsesGeminiAndAnthropicThroughTheStore) {
    ProviderFake fake;
    // The id is derived from the display name, "My Provider" becoming "my_provider", and every
    // later call uses it. The base URL already ends in "/v1", so the client adds just
    // "/chat/completions".
    auto id = config::settings::add_provider("My Provider", "k1", ApiProtocol::OpenAI,
                                             fake.base_url() + "/v1", {ModelEntry{"m1"}}, {});
    ASSERT_TRUE(id.ok()) << id.error();
    ASSERT_EQ(*id, "my_provider");

    fake.answer(Response::json(
        R"({"choices":[{"message":{"content":"OK"}}],"model":"m1","usage":{"prompt_tokens":3,"completion_tokens":1}})"));
    auto ok = test_provider("my_provider", ApiProtocol::OpenAI, "m1");
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->content, "OK");
    auto req = fake.only_request();
    EXPECT_EQ(req.path, "/v1/chat/completions");
    EXPECT_EQ(req.header("Authorization"), "Bearer k1");
    EXPECT_EQ(
        req.body,
        R"({"messages":[{"content":"Hello, please respond with a single word: OK","role":"user"}],"model":"m1"})");

    // With one server for each protocol, only_request() also proves that a call went to the
    // endpoint of its own protocol. The update below passes no new key, and the stored one stays
    // in use, as the Gemini query key=k1 shows.
    ProviderFake responses, gemini, anthropic;
    ASSERT_TRUE(
        config::settings::update_provider_basic("my_provider", "My Provider",
                                                {{ApiProtocol::OpenAIResponse, responses.base_url() + "/v1"},
                                                 {ApiProtocol::Gemini, gemini.base_url()},
                                                 {ApiProtocol::Anthropic, anthropic.base_url()}},
                                                std::nullopt)
            .ok());
    responses.answer(Response::json(
        R"({"output":[{"type":"message","content":[{"type":"output_text","text":"O"},{"type":"output_text","text":"K"}]}]})"));
    auto r = test_provider("my_provider", ApiProtocol::OpenAIResponse, "m1");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->content, "OK");
    EXPECT_EQ(responses.only_request().path, "/v1/responses");
    // only_request() does not use up the record, so the same request can be read for its path and
    // again for its body.
    json body = json::parse(responses.only_request().body);
    EXPECT_EQ(body.size(), 2u);
    EXPECT_TRUE(body.contains("input") && body.contains("model"));

    gemini.answer(Response::json(
        R"({"candidates":[{"content":{"parts":[{"text":"O"},{"functionCall":{"name":"x"}},{"text":"K"}]}}],"usageMetadata":{"promptTokenCount":2,"candidatesTokenCount":1}})"));
    auto g = test_provider("my_provider", ApiProtocol::Gemini, "m1");
    ASSERT_TRUE(g.ok()) << g.error();
    EXPECT_EQ(g->content, "OK");
    // The Gemini base URL has no version segment; the client puts "/v1beta" in front itself. The
    // OpenAI forms take "/v1" from the configured base.
    EXPECT_EQ(gemini.only_request().path, "/v1beta/models/m1:generateContent");
    EXPECT_EQ(gemini.only_request().query, "key=k1");

    anthropic.answer(Response::json(
        R"({"content":[{"type":"text","text":"O"},{"type":"tool_use","id":"t","name":"n","input":{}},{"type":"text","text":"K"}],"usage":{"input_tokens":5,"output_tokens":1}})"));
    auto a = test_provider("my_provider", ApiProtocol::Anthropic, "m1");
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->content, "OK");
    json abody = json::parse(anthropic.only_request().body);
    // Anthropic's token limit is filled in by the client. The probe is one user message sent as a
    // one-shot call, so neither stream nor system may appear.
    EXPECT_EQ(abody["max_tokens"], 8192);
    EXPECT_FALSE(abody.contains("stream"));
    EXPECT_FALSE(abody.contains("system"));

    // The Gemini endpoint moved to a closed port: the failure text never shows the key.
    ASSERT_TRUE(config::settings::update_provider_basic(
                    "my_provider", "My Provider",
                    {{ApiProtocol::Gemini, "http://127.0.0.1:" + std::to_string(fakes::closed_port())}},
                    std::nullopt)
                    .ok());
    // The key is in the URL of the failed request, which makes this the case where a transport
    // error could show it.
    auto closed = test_provider("my_provider", ApiProtocol::Gemini, "m1");
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().rfind("请求 Gemini API 失败: ", 0), 0u);
    EXPECT_EQ(closed.error().find("k1"), std::string::npos) << closed.error();
}

TEST(ProviderChecks, RoleCallsWithoutAndWithBindings) {
    ProviderFake fake;
    ASSERT_TRUE(config::settings::add_provider("My Provider", "k1", ApiProtocol::OpenAI, fake.base_url(),
                                               {ModelEntry{"m1"}}, {})
                    .ok());
    // A provider is stored but no role is bound to it, so the call has to stop at role resolution.
    // Counting connections is stricter than counting requests: not even an idle connection may be
    // opened.
    auto none = llm::call_llm("general", kProbe);
    EXPECT_EQ(none.error(), "未配置模型，请先在设置中选择模型");
    EXPECT_EQ(fake.connection_count(), 0u);

    ASSERT_TRUE(config::settings::switch_role("general", "my_provider", ApiProtocol::OpenAI, "m1").ok());
    // The word is trimmed and mapped to pro, which has no binding, so the new general binding
    // serves it.
    auto strong = llm::resolve_role_endpoint(" Strong ");
    ASSERT_TRUE(strong.ok()) << strong.error();
    EXPECT_EQ(strong->requested_role, "pro");
    EXPECT_EQ(strong->effective_role, "general");

    fake.answer(Response::json(R"({"choices":[{"message":{"content":"fine"}}],"model":"m1"})"));
    // This overload takes the role word, resolves it and sends the one-shot request, covering the
    // path from binding to answer in one call.
    auto answer = llm::call_llm(" Strong ", kProbe);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->content, "fine");
}

// The streamed entry takes the model-chat proxy switch of config.toml.
TEST(ProviderChecks, StreamsThroughTheConfiguredProxy) {
    ProviderFake fake;
    fakes::HttpProxyFake proxy;
    fake.answer(fakes::sse_split(fakes::openai_sse::text("via proxy") + fakes::openai_sse::kDone));
    // Writes the whole config.toml anew each time, so the second call below replaces the first
    // proxy address and does not add to it.
    auto write_proxy = [](const std::string& url) {
        testing_rig::write_file(testing_rig::vexalo_root() / "config.toml",
                                "[general.network_proxy]\nenabled = true\nproxy_url = \"" + url +
                                    "\"\nuse_for_llm_chat = true\n");
    };
    write_proxy(proxy.url());
    // The endpoint omits the last value that the one-shot helpers pass, so the default scope
    // applies, and that is the one ruled by use_for_llm_chat.
    auto r = llm::call_llm_stream(llm::ResolvedEndpoint{fake.base_url(), "k1", "m1", {}, ApiProtocol::OpenAI}, kProbe,
                                  [](const std::string&) {}, llm::CancelReceiver());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->content, "via proxy");
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    // For plain http a proxy receives the complete URL as the request target and not just the
    // path. Together with the forwarded flag this shows that the stream went through the proxy to
    // the provider.
    EXPECT_EQ(seen[0].target, fake.base_url() + "/chat/completions");
    EXPECT_TRUE(seen[0].forwarded);

    // The new address takes effect on the next call, so the proxy settings are not held from the
    // first one. A scheme other than http or https is refused.
    write_proxy("socks5://x");
    auto refused = llm::call_llm_stream(llm::ResolvedEndpoint{fake.base_url(), "k1", "m1", {}, ApiProtocol::OpenAI}, kProbe,
                                  [](const std::string&) {}, llm::CancelReceiver());
    EXPECT_EQ(refused.error(), "代理地址必须以 http:// 或 https:// 开头");
    // The count is still 1 from the first stream: a refused proxy address must not lead to a
    // direct connection to the provider.
    EXPECT_EQ(fake.requests().size(), 1u);
}

// A model-chat stream has no whole-time limit; through a plain-http proxy that accepts and never
// answers, it still ends at the 30-second connect time-out, with the proxy named as the cause.
TEST(ProviderChecks, ChatThroughASilentProxyEndsAtTheConnectTimeOut) {
    ProviderFake fake;
    fakes::HttpProxyFake proxy;
    // The proxy takes the connection and reads the request but sends nothing back, so a limit on
    // the TCP connect alone would never end this call.
    proxy.set_silent(true);
    testing_rig::write_file(testing_rig::vexalo_root() / "config.toml",
                            "[general.network_proxy]\nenabled = true\nproxy_url = \"http://u:pw@127.0.0.1:" +
                                std::to_string(proxy.port()) + "\"\nuse_for_llm_chat = true\n");
    // A steady clock is needed because a change of the system time during the wait would distort
    // the measured span.
    const auto started = std::chrono::steady_clock::now();
    auto r = llm::call_llm_stream(llm::ResolvedEndpoint{fake.base_url(), "k1", "m1", {}, ApiProtocol::OpenAI}, kProbe,
                                  [](const std::string&) {}, llm::CancelReceiver());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.ok());
    // The message names the proxy by host and port only. The user name and password from the
    // configured URL stay out, which the search for the password confirms.
    EXPECT_NE(r.error().find("代理 127.0.0.1:" + std::to_string(proxy.port()) + " 在 30 秒内没有应答"),
              std::string::npos)
        << r.error();
    EXPECT_EQ(r.error().find("pw"), std::string::npos) << r.error();
    // The lower bound shows that the call really waited for the limit and did not fail early; the
    // upper one leaves 15 seconds for a slow machine. This test therefore takes about half a
    // minute.
    EXPECT_GE(took, std::chrono::seconds(29));
    EXPECT_LT(took, std::chrono::seconds(45));
    // The request did reach the proxy, so the failure is the missing answer and not a refused
    // connection. The provider saw nothing, which rules out a direct retry around the proxy.
    EXPECT_EQ(proxy.requests().size(), 1u);
    EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
