// Bot onboarding against loopback fakes: what is stored and answered, secret reuse, refusals that
// leave the file untouched, network failures, and the argument reader's rejections.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "config/settings.hpp"
#include "home/home.hpp"
#include "fakes/dingtalk_fake.hpp"
#include "remote_chat/settings_store.hpp"
#include "support/ipc.hpp"

using testing_rig::call;

namespace {

// Only builds the path, so a test can ask whether the file exists without bringing it into being.
std::filesystem::path onboard_store_file() {
    return home::get_settings_dir() / "remote_chat.toml";
}

// A file that cannot be opened reads as an empty string, and two such reads would compare equal.
// The before-and-after comparisons therefore take their first copy only after an onboarding call
// has been asserted to succeed.
std::string onboard_slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The Feishu endpoint call answering with the fake stream's address.
struct FeishuOnboardFake {
    fakes::HttpServer http;
    fakes::WebSocketServer ws;
    // Declared after ws because its initializer calls ws.url, and members are built in declaration
    // order. The query holds two ids that the answer should show (D and 42) and two values,
    // K9secret and Q7secret, that belong to the connection alone.
    std::string ws_url = ws.url("/ws?device_id=D&service_id=42&access_key=K9secret&ticket=Q7secret");
    FeishuOnboardFake() {
        // The platform's base address points at this fake: only then is its loopback ws:// stream trusted.
        setenv("VEXALO_FEISHU_OPEN_BASE_URL", http.base_url().c_str(), 1);
        // The handler captures this and reads ws_url on each request, not when the route is set
        // up. A test can therefore assign another address later and the next call gets it. The
        // capture also means the fake must stay at one place in memory while its server runs.
        http.route("POST", "/callback/ws/endpoint", [this](const fakes::RecordedRequest&) {
            return fakes::Response::json(app::Json{{"code", 0}, {"msg", "ok"}, {"data", {{"URL", ws_url}}}}.dump());
        });
    }
};

// A complete, valid request wrapped under "req". Keys in extra replace those of the same name, so
// each test states only what differs. The slash added to open_base_url is deliberate: the saved
// and answered form is expected without it.
app::Json feishu_req(const FeishuOnboardFake& f, app::Json extra = app::Json::object()) {
    app::Json r{{"app_id", "cli_x"}, {"app_secret", "sec-9f"}, {"open_base_url", f.http.base_url() + "/"}};
    r.update(extra);
    return {{"req", r}};
}

}  // namespace

// The steps build on one another through the stored file: refused while nothing is stored, saved,
// saved again from stored values, refused for another app, then saved with an emptied list.
// Reordering them changes what a blank field can fall back on.
TEST(Onboarding, FeishuStoresVerifiedSettingsAndReusesTheSecret) {
    FeishuOnboardFake f;
    auto first_blank = call("onboard_feishu_websocket_cmd", feishu_req(f, {{"app_secret", ""}}));
    EXPECT_EQ(first_blank.error(), "请输入飞书 App Secret（首次接入必须填写）");
    EXPECT_FALSE(std::filesystem::exists(onboard_store_file()));

    // The sender list is cleaned before it is stored: " ou_a " is trimmed, the blank entry is
    // dropped, and the second ou_a is a duplicate. Four entries become ou_a and ou_b, in the order
    // they first appeared.
    auto r = call("onboard_feishu_websocket_cmd",
                  feishu_req(f, {{"allowed_sender_ids", {" ou_a ", "", "ou_a", "ou_b"}}}));
    ASSERT_TRUE(r.ok()) << r.body;
    const auto& d = r.data();
    EXPECT_EQ(d["message"], "飞书 WebSocket 握手校验成功，配置已保存（长连接将在启动远程处理后建立）");
    EXPECT_EQ(d["open_base_url"], f.http.base_url());
    EXPECT_EQ(d["relay_mode"], "agent");
    // The answer shows the stream address cut before its query. The ids come out of that query:
    // device_id=D becomes connection_id and service_id=42 becomes service_id.
    EXPECT_EQ(d["endpoint_url"], f.ws.url("/ws"));
    EXPECT_EQ(d["connection_id"], "D");
    EXPECT_EQ(d["service_id"], "42");
    // Searches the whole body rather than one field, so the access key may not leak through any
    // other key or message either.
    EXPECT_EQ(r.body.find("K9secret"), std::string::npos);
    const std::string stored = onboard_slurp(onboard_store_file());
    // The file has to hold the secret in its encrypted "v2:" form, and the plain text sec-9f must
    // appear nowhere in it.
    EXPECT_NE(stored.find("encrypted_app_secret = \"v2:"), std::string::npos);
    EXPECT_EQ(stored.find("sec-9f"), std::string::npos);
    EXPECT_EQ(call("get_feishu_websocket_config").data()["allowed_sender_ids"], app::Json({"ou_a", "ou_b"}));
    // Onboarding only tries the handshake, so the client is expected to close the connection
    // itself. The close frame reaches the fake on its own time, hence a wait instead of an
    // immediate check.
    EXPECT_TRUE(f.ws.wait_until([](const auto& rec) {
        return std::any_of(rec.begin(), rec.end(), [](auto& m) { return m.kind == fakes::WsReceived::Kind::Close; });
    }));

    // Puts a recognisable time into the stored table, so that the next onboarding can be shown to
    // carry it over instead of writing a new table from the request alone.
    ASSERT_TRUE(remote_chat::persist_last_connected_at("2030-01-01T00:00:00+00:00"));
    // A blank app_id and a blank secret both fall back on the stored values. The request has no
    // allowed_sender_ids key at all, which keeps the stored list.
    auto again = call("onboard_feishu_websocket_cmd", feishu_req(f, {{"app_id", " "}, {"app_secret", ""}}));
    ASSERT_TRUE(again.ok()) << again.body;
    const std::string restored = onboard_slurp(onboard_store_file());
    EXPECT_NE(restored, stored);
    EXPECT_NE(restored.find("2030-01-01T00:00:00+00:00"), std::string::npos);
    EXPECT_EQ(call("get_feishu_websocket_config").data()["allowed_sender_ids"], app::Json({"ou_a", "ou_b"}));

    // The stored secret belongs to cli_x. With cli_y a blank secret counts as a first onboarding
    // and is refused.
    auto other = call("onboard_feishu_websocket_cmd", feishu_req(f, {{"app_id", "cli_y"}, {"app_secret", ""}}));
    EXPECT_EQ(other.error(), "请输入飞书 App Secret（首次接入必须填写）");

    // An empty array is a real value and clears the list, unlike the absent key above, which keeps
    // it.
    ASSERT_TRUE(call("onboard_feishu_websocket_cmd", feishu_req(f, {{"allowed_sender_ids", app::Json::array()}})).ok());
    EXPECT_EQ(call("get_feishu_websocket_config").data()["allowed_sender_ids"], app::Json::array());
}

TEST(Onboarding, StoredSecretIsNotSentToANewAddress) {
    FeishuOnboardFake f;
    ASSERT_TRUE(call("onboard_feishu_websocket_cmd", feishu_req(f)).ok());
    fakes::DingtalkFake dt;
    setenv("VEXALO_DINGTALK_OPEN_BASE_URL", dt.base_url().c_str(), 1);
    dt.set_endpoint(dt.ws.url("/connect/abc?service_id=7"));
    app::Json ding = {{"app_id", "ding_x"}, {"app_secret", "sec-7d"}, {"open_base_url", dt.base_url()}};
    ASSERT_TRUE(call("onboard_dingtalk_stream_cmd", {{"req", ding}}).ok());
    const std::string before = onboard_slurp(onboard_store_file());

    // Another server listens at the new address: it must not see the stored secret.
    fakes::HttpServer other;
    // Answers whatever path is asked for, so a request sent by mistake would be served and
    // counted.
    other.fallback([](const fakes::RecordedRequest&) { return fakes::Response::json("{}"); });
    auto feishu = call("onboard_feishu_websocket_cmd",
                       feishu_req(f, {{"app_secret", ""}, {"open_base_url", other.base_url()}}));
    EXPECT_EQ(feishu.error(), "开放平台地址已变更，请重新输入飞书 App Secret（已保存的密钥不会发往新地址）");
    ding["app_secret"] = "";
    ding["open_base_url"] = other.base_url();
    auto dingtalk = call("onboard_dingtalk_stream_cmd", {{"req", ding}});
    EXPECT_EQ(dingtalk.error(),
              "开放平台地址已变更，请重新输入钉钉 AppSecret（Client Secret）（已保存的密钥不会发往新地址）");
    // One count covers both platforms: the refusal has to come before anything is sent, not after
    // a failed exchange.
    EXPECT_EQ(other.request_count(), 0u);
    EXPECT_EQ(onboard_slurp(onboard_store_file()), before);

    // The same address written another way (a trailing slash) is the same address.
    EXPECT_TRUE(call("onboard_feishu_websocket_cmd", feishu_req(f, {{"app_secret", ""}})).ok());
    unsetenv("VEXALO_DINGTALK_OPEN_BASE_URL");
}

TEST(Onboarding, RefusalsAndFailuresLeaveTheFileAlone) {
    FeishuOnboardFake f;
    fakes::DingtalkFake dt;
    setenv("VEXALO_DINGTALK_OPEN_BASE_URL", dt.base_url().c_str(), 1);
    ASSERT_TRUE(call("onboard_feishu_websocket_cmd", feishu_req(f)).ok());
    const std::string before = onboard_slurp(onboard_store_file());
    // 101 entries is one above the limit. They are filled with distinct names, u0 to u100, because
    // blanks and duplicates are dropped and equal entries would shrink to a single one.
    std::vector<std::string> many(101);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = "u" + std::to_string(i);
    struct Case {
        std::string command;
        app::Json req;
        std::string error_prefix;
    } cases[] = {
        {"onboard_feishu_websocket_cmd", feishu_req(f, {{"open_base_url", "http://example.com"}}),
         "飞书开放域名必须使用 https（仅 localhost 调试可使用 http）"},
        {"onboard_feishu_websocket_cmd", feishu_req(f, {{"open_base_url", "ftp://x"}}),
         "飞书开放域名必须以 https:// 开头（仅 localhost 调试可使用 http://）"},
        {"onboard_feishu_websocket_cmd", feishu_req(f, {{"app_id", std::string(129, 'a')}}), "App ID 过长，最多 128 字符"},
        {"onboard_feishu_websocket_cmd", feishu_req(f, {{"app_secret", std::string(257, 's')}}),
         "App Secret 过长，最多 256 字符"},
        {"onboard_feishu_websocket_cmd", feishu_req(f, {{"allowed_sender_ids", many}}), "允许的发送者最多 100 个"},
        {"onboard_feishu_websocket_cmd", feishu_req(f, {{"allowed_sender_ids", {std::string(129, 'x')}}}),
         "允许的发送者 ID 过长，最多 128 字符"},
        {"onboard_dingtalk_stream_cmd",
         {{"req", {{"app_id", std::string(129, 'a')}, {"app_secret", "s"}, {"open_base_url", dt.base_url()}}}},
         "钉钉 AppKey（Client ID）过长，最多 128 字符"},
    };
    // rfind with position 0 can match only at the start of the text, so this is a "starts with"
    // check that lets details follow the prefix.
    for (const auto& c : cases) {
        auto r = call(c.command, c.req);
        EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.body;
    }
    // The endpoint call still succeeds here and only the upgrade is refused, so the failure comes
    // from the second network step. The next case fails between the two, on the address itself.
    f.ws.refuse_upgrades(403);
    EXPECT_EQ(call("onboard_feishu_websocket_cmd", feishu_req(f)).error().rfind("WebSocket 握手失败: ", 0), 0u);
    f.ws_url = "not a url";
    EXPECT_EQ(call("onboard_feishu_websocket_cmd", feishu_req(f)).error(), "飞书返回的 WebSocket 地址格式无效");
    dt.ws.refuse_upgrades(403);
    auto refused = call("onboard_dingtalk_stream_cmd",
                        {{"req", {{"app_id", "ding_x"}, {"app_secret", "sec-7d"}, {"open_base_url", dt.base_url()}}}});
    EXPECT_EQ(refused.error().rfind("钉钉 Stream 握手失败: ", 0), 0u) << refused.body;
    // The failed handshake used an address with a ticket in it, and the error text must not repeat
    // that ticket.
    EXPECT_EQ(refused.body.find("ticket=T"), std::string::npos);
    // One comparison covers the seven refused requests and the three network failures above.
    EXPECT_EQ(onboard_slurp(onboard_store_file()), before);
    unsetenv("VEXALO_DINGTALK_OPEN_BASE_URL");
}

TEST(Onboarding, DingtalkAnswersTheEndpointWithoutItsTicket) {
    fakes::DingtalkFake dt;
    setenv("VEXALO_DINGTALK_OPEN_BASE_URL", dt.base_url().c_str(), 1);
    dt.set_endpoint(dt.ws.url("/connect/abc?service_id=7"));
    auto r = call("onboard_dingtalk_stream_cmd",
                  {{"req", {{"app_id", "ding_x"}, {"app_secret", "sec-7d"}, {"open_base_url", dt.base_url()}}}});
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(r.data()["message"], "钉钉 Stream 握手校验成功，配置已保存（长连接将在启动远程处理后建立）");
    // Here the connection id is the last part of the path, abc, and not a query value as with
    // Feishu; service_id still comes from the query.
    EXPECT_EQ(r.data()["endpoint_url"], dt.ws.url("/connect/abc"));
    EXPECT_EQ(r.data()["connection_id"], "abc");
    EXPECT_EQ(r.data()["service_id"], "7");
    // What went over the wire does carry the ticket. It is joined with "&" because the endpoint
    // already has a query.
    EXPECT_EQ(dt.ws.upgrades().at(0).target, "/connect/abc?service_id=7&ticket=T");
    auto store = remote_chat::load_remote_chat_store();
    ASSERT_TRUE(store && store->dingtalk_stream);
    EXPECT_FALSE(store->feishu_websocket);
    // The variable outlives the test, and later tests in the same process would otherwise get this
    // fake's address as their default.
    unsetenv("VEXALO_DINGTALK_OPEN_BASE_URL");
}

TEST(Onboarding, RelayCommandsAreInTheTable) {
    // resolved is weaker than ok: the command was found and its arguments could be read, whatever
    // the command then answered.
    for (const char* name : {"get_feishu_remote_relay_status", "get_dingtalk_remote_relay_status",
                             "stop_feishu_remote_relay_cmd", "stop_dingtalk_remote_relay_cmd",
                             "get_feishu_websocket_config", "get_dingtalk_stream_config"}) {
        auto r = call(name, app::Json::object());
        EXPECT_TRUE(r.resolved) << name << ": " << r.body;
    }
    for (const char* name : {"list_feishu_remote_logs", "list_dingtalk_remote_logs", "cleanup_feishu_remote_logs",
                             "cleanup_dingtalk_remote_logs", "start_feishu_remote_relay_cmd",
                             "start_dingtalk_remote_relay_cmd"}) {
        // An empty "req" is enough for these commands, and the unknown key x beside it is ignored.
        auto r = call(name, {{"req", app::Json::object()}, {"x", 1}});
        EXPECT_TRUE(r.resolved) << name << ": " << r.body;
    }
    EXPECT_EQ(call("start_dingtalk_remote_relay_cmd", {{"req", app::Json::object()}}).error(),
              "尚未完成钉钉 Stream 接入，请先在本页完成接入配置");
    // A missing required key or a missing record is the argument reader's rejection.
    EXPECT_FALSE(call("onboard_feishu_websocket_cmd", {{"req", app::Json::object()}}).resolved);
    EXPECT_FALSE(call("onboard_dingtalk_stream_cmd", app::Json::object()).resolved);
    EXPECT_FALSE(call("start_feishu_remote_relay_cmd", app::Json::object()).resolved);
}
