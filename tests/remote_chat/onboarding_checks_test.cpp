// Bot onboarding's remaining edges: a connection time written by a worker during the check survives
// the save, a listener that never answers the upgrade fails the check at its limit, a running relay
// guards only its own table, and through the real driver: the argument reader's rejections exit 2,
// onboarding adds no relay log line and the program log carries no secret. Also the two platforms'
// log and status commands answering alike.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "config/crypto.hpp"
#include "home/home.hpp"
#include "config/settings.hpp"
#include "fakes/dingtalk_fake.hpp"
#include "fakes/http_server.hpp"
#include "fakes/websocket_server.hpp"
#include "remote_chat/relay_log.hpp"
#include "remote_chat/runtime.hpp"
#include "remote_chat/settings_store.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace onboarding_checks {

using testing_rig::call;

// The path is worked out at each call, so it follows the settings directory in force at that
// moment.
std::filesystem::path store_path() {
    return home::get_settings_dir() / "remote_chat.toml";
}

// Two local servers play one platform: the HTTP one answers the endpoint request with a WebSocket
// address on the second, so one onboarding goes through both. The route's handler captures this,
// so the object must stay at one address and must not be copied or moved while requests can
// arrive.
struct FeishuEndpoint {
    fakes::HttpServer http;
    fakes::WebSocketServer ws;
    FeishuEndpoint() {
        // The platform's base address points at this fake: only then is its loopback ws:// stream trusted.
        setenv("VEXALO_FEISHU_OPEN_BASE_URL", http.base_url().c_str(), 1);
        http.route("POST", "/callback/ws/endpoint", [this](const fakes::RecordedRequest&) {
            // The query carries recognisable key and ticket values, which later tests search for
            // in error texts and logs to show that the address does not leak.
            const std::string url =
                ws.url("/ws?device_id=D&service_id=42&access_key=K9secret&ticket=Q7secret");
            return fakes::Response::json(
                app::Json{{"code", 0}, {"msg", "ok"}, {"data", {{"URL", url}}}}.dump());
        });
    }
    // The default secret is one of the strings the driver test looks for in the logs, so a change
    // here must be made there too.
    app::Json req(const std::string& secret = "sec-9f") const {
        return {{"req", {{"app_id", "cli_x"}, {"app_secret", secret}, {"open_base_url", http.base_url()}}}};
    }
};

// Makes one shell word. Inside single quotes only the single quote itself is special, so each one
// closes the quoting, adds an escaped quote and reopens: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the command in a process of its own, which gives the exit status and separate output
// streams that call() does not show. The name goes in unquoted, so it must be a plain word; the
// JSON is quoted because it holds double quotes and braces.
testing_rig::ProcessResult driver(const std::string& name, const app::Json& args) {
    return testing_rig::run_process(quoted((testing_rig::bin_dir() / "vexalo-ipc").string()) + " " + name +
                                    " " + quoted(args.dump()));
}

// Joins the text of the regular files under dir. The newline after each file keeps the end of one
// and the start of the next from forming a false match. A missing directory sets ec, which ends
// the loop before it starts, and the result is empty.
std::string all_below(const std::filesystem::path& dir) {
    std::string out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec)) out += testing_rig::read_file(it->path()) + "\n";
    return out;
}

// The cases live in the namespace too: in a unity batch its helpers meet other files' helpers.

// A newer version's keys in remote_chat.toml (a table of its own at the top, a key in the
// platform's table) survive onboarding again, in place; secrets stay sealed.
TEST(OnboardingChecks, SaveKeepsTheKeysOfANewerVersion) {
    FeishuEndpoint f;
    ASSERT_TRUE(call("onboard_feishu_websocket_cmd", f.req("sec-old-value")).ok());
    const std::string today = testing_rig::read_file(store_path());
    const std::size_t stamp = today.find("updated_at = ");
    // The position found must be real, since the insertion below counts from this same key.
    ASSERT_NE(stamp, std::string::npos) << today;
    // The new key has to stand above the first table header: in TOML anything after a header
    // belongs to that table.
    std::string newer = "future_platform = { app_id = \"w\", enabled = false }\n\n" + today;
    // One past the line break that ends the stamp's line, so the inserted key becomes the next
    // line of the same table. The search is repeated in newer because the text put in front has
    // shifted every offset.
    const std::size_t end = newer.find('\n', newer.find("updated_at = ")) + 1;
    newer.insert(end, "card_style = \"compact\"\n");
    testing_rig::write_file(store_path(), newer);

    ASSERT_TRUE(call("onboard_feishu_websocket_cmd", f.req("sec-new-value")).ok());
    const std::string saved = testing_rig::read_file(store_path());
    // Cuts each of the two values from its key to the end of the line but leaves the line break,
    // so the line count and order still take part in the comparison.
    auto fresh = [](std::string text) {
        // The stamp and the sealed secret are made anew by each onboarding.
        for (const char* key : {"updated_at = ", "encrypted_app_secret = "}) {
            const std::size_t at = text.find(key);
            if (at != std::string::npos) text.erase(at, text.find('\n', at) - at);
        }
        return text;
    };
    // A comparison of the whole text, so a foreign key that moved, was reformatted or vanished
    // fails here.
    EXPECT_EQ(fresh(saved), fresh(newer));
    EXPECT_EQ(saved.find("sec-new-value"), std::string::npos) << saved;
    auto stored = remote_chat::load_saved_feishu_config();
    ASSERT_TRUE(stored.ok() && *stored);
    // The comparison above leaves the sealed secret out, so this is what shows that the second
    // onboarding really replaced it.
    EXPECT_EQ(config::crypto::decrypt_key((*stored)->encrypted_app_secret).value_or(""), "sec-new-value");
}

TEST(OnboardingChecks, SaveKeepsTheConnectionTimeWrittenDuringTheCheck) {
    FeishuEndpoint f;
    auto first = call("onboard_feishu_websocket_cmd", f.req("sec-old"));
    ASSERT_TRUE(first.ok()) << first.body;
    auto saved = remote_chat::load_saved_feishu_config();
    ASSERT_TRUE(saved.ok() && *saved);
    // The stamp must name its UTC offset explicitly.
    EXPECT_TRUE((*saved)->updated_at.value_or("").ends_with("+00:00")) << (*saved)->updated_at.value_or("");
    EXPECT_EQ(f.ws.upgrades().size(), 1u);

    // The platform holds the upgrade; meanwhile a worker records its connection time.
    f.ws.hold_upgrades(std::chrono::seconds(1));
    // The async policy is needed: a deferred call would start only at get(), and the loop below
    // would wait for an upgrade that never comes.
    auto onboarding = std::async(std::launch::async,
                                 [&] { return call("onboard_feishu_websocket_cmd", f.req("sec-new")); });
    // Waits at most 500 times 5 ms, 2.5 s, for the second upgrade. Its arrival proves that the
    // check is under way, so the write below falls between its start and the save.
    for (int i = 0; i < 500 && f.ws.upgrades().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(f.ws.upgrades().size(), 2u);
    ASSERT_TRUE(remote_chat::persist_last_connected_at("2030-01-01T00:00:00+00:00").ok());
    auto second = onboarding.get();
    ASSERT_TRUE(second.ok()) << second.body;

    saved = remote_chat::load_saved_feishu_config();
    ASSERT_TRUE(saved.ok() && *saved);
    // A save that wrote back a table read before the check would lose this time. The secret
    // checked next shows that the onboarding's own change was stored as well.
    EXPECT_EQ((*saved)->last_connected_at, "2030-01-01T00:00:00+00:00");
    auto secret = config::crypto::decrypt_key((*saved)->encrypted_app_secret);
    ASSERT_TRUE(secret.ok());
    EXPECT_EQ(*secret, "sec-new");
}

TEST(OnboardingChecks, SilentListenerFailsTheHandshakeAtItsLimit) {
    FeishuEndpoint f;
    f.ws.set_silent(true);
    const auto started = std::chrono::steady_clock::now();
    auto r = call("onboard_feishu_websocket_cmd", f.req());
    const auto took = std::chrono::steady_clock::now() - started;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().rfind("WebSocket 握手失败: ", 0), 0u) << r.body;
    EXPECT_NE(r.error().find("超时"), std::string::npos) << r.body;
    EXPECT_EQ(r.error().find("Q7secret"), std::string::npos);
    // Only a lower bound: it tells a real wait from a connection that failed at once. The test
    // therefore takes at least 14 seconds.
    EXPECT_GE(took, std::chrono::seconds(14));
    // A failed check must leave no settings behind, not even an empty file.
    EXPECT_FALSE(std::filesystem::exists(store_path()));
}

TEST(OnboardingChecks, RunningRelayGuardsOnlyItsOwnTable) {
    FeishuEndpoint f;
    fakes::DingtalkFake dt;
    setenv("VEXALO_DINGTALK_OPEN_BASE_URL", dt.base_url().c_str(), 1);
    ASSERT_TRUE(
        call("onboard_dingtalk_stream_cmd",
             {{"req", {{"app_id", "ding_x"}, {"app_secret", "sec-7d"}, {"open_base_url", dt.base_url()}}}})
            .ok());
    // Both tables now exist, and this is the one upgrade counted further down.
    ASSERT_TRUE(call("onboard_feishu_websocket_cmd", f.req()).ok());

    {
        auto [sender, receiver] = util::make_stop_watch();
        // No relay runs here; only the runtime's record says that one does, and that is what
        // onboarding consults.
        remote_chat::runtime_mark_started("chat", std::nullopt, "manual", "feishu", sender);
        const std::string before = testing_rig::read_file(store_path());
        EXPECT_EQ(call("onboard_feishu_websocket_cmd", f.req("sec-other")).error(),
                  "飞书远程处理运行中，请先停止后再更新接入配置");
        EXPECT_EQ(testing_rig::read_file(store_path()), before);
        EXPECT_EQ(f.ws.upgrades().size(), 1u);  // refused before any network check
        // The record outlives the block, so it is cleared before the next platform is marked.
        remote_chat::runtime_mark_stopped();
    }
    {
        auto [sender, receiver] = util::make_stop_watch();
        remote_chat::runtime_mark_started("chat", std::nullopt, "manual", "dingtalk", sender);
        auto dingtalk_before = remote_chat::load_remote_chat_store()->dingtalk_stream;
        auto r = call("onboard_feishu_websocket_cmd", f.req("sec-other"));
        ASSERT_TRUE(r.ok()) << r.body;
        // Onboarding one platform must not disturb the running mark of the other.
        EXPECT_EQ(remote_chat::current_running_relay_platform(), "dingtalk");
        auto after = remote_chat::load_remote_chat_store();
        ASSERT_TRUE(after.ok() && after->dingtalk_stream && dingtalk_before);
        EXPECT_EQ(after->dingtalk_stream->encrypted_app_secret, dingtalk_before->encrypted_app_secret);
        // The fallbacks differ on purpose: if both stamps were missing, the empty text and "x"
        // would compare unequal and the test would fail.
        EXPECT_EQ(after->dingtalk_stream->updated_at.value_or(""), dingtalk_before->updated_at.value_or("x"));
        EXPECT_EQ(after->dingtalk_stream->app_id, "ding_x");
        remote_chat::runtime_mark_stopped();
    }
    unsetenv("VEXALO_DINGTALK_OPEN_BASE_URL");
}

TEST(OnboardingChecks, DriverRejectsMissingKeysAndOnboardingLeavesNoTrace) {
    FeishuEndpoint f;
    fakes::DingtalkFake dt;
    setenv("VEXALO_DINGTALK_OPEN_BASE_URL", dt.base_url().c_str(), 1);

    struct Rejected {
        std::string name;
        app::Json args;
        std::string text;  // part of the argument reader's text
    } rejected[] = {
        {"onboard_feishu_websocket_cmd", {{"req", app::Json::object()}}, "missing field `app_id`"},
        {"onboard_dingtalk_stream_cmd", {{"req", {{"app_secret", "x"}}}}, "missing field `app_id`"},
        {"start_feishu_remote_relay_cmd", app::Json::object(), "req"},
        {"start_dingtalk_remote_relay_cmd", {{"req", 3}}, "StartDingtalkRemoteRelayRequest"},
        {"start_feishu_remote_relay_cmd", {{"req", "x"}}, "StartFeishuRemoteRelayRequest"},
    };
    for (const auto& c : rejected) {
        auto r = driver(c.name, c.args);
        // Exit status 2 goes with the reason on the error stream and nothing on standard output.
        EXPECT_EQ(r.status, 2) << c.name << " " << r.out;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << c.name << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // An extra key is ignored: the command answers.
    auto extra = driver("start_feishu_remote_relay_cmd", {{"req", app::Json::object()}, {"x", 1}});
    // Status 0 means that the command answered, not that it succeeded: the reply says that Feishu
    // is not onboarded yet. This must run before the onboarding below stores a configuration.
    EXPECT_EQ(extra.status, 0) << extra.err;
    EXPECT_NE(extra.out.find("尚未完成飞书 WebSocket 接入"), std::string::npos) << extra.out;

    auto feishu = driver("onboard_feishu_websocket_cmd", f.req());
    ASSERT_EQ(feishu.status, 0) << feishu.err;
    EXPECT_NE(feishu.out.find("\"ok\":true"), std::string::npos) << feishu.out;
    auto dingtalk =
        driver("onboard_dingtalk_stream_cmd",
               {{"req", {{"app_id", "ding_x"}, {"app_secret", "sec-7d"}, {"open_base_url", dt.base_url()}}}});
    ASSERT_EQ(dingtalk.status, 0) << dingtalk.err;
    EXPECT_NE(dingtalk.out.find("\"ok\":true"), std::string::npos) << dingtalk.out;
    // A refused handshake is run too, so that the log files searched below also cover a failure.
    f.ws.refuse_upgrades(403);
    EXPECT_NE(driver("onboard_feishu_websocket_cmd", f.req()).out.find("WebSocket 握手失败: "),
              std::string::npos);

    EXPECT_FALSE(std::filesystem::exists(remote_chat::remote_log_path()));
    const std::string logs = all_below(testing_rig::vexalo_root() / "logs") + feishu.out + feishu.err +
                             dingtalk.out + dingtalk.err;
    EXPECT_FALSE(logs.empty());
    // The list holds both app secrets and the address's query, by parameter name as well as by
    // value.
    for (const char* secret : {"sec-9f", "sec-7d", "access_key=", "ticket=", "K9secret", "Q7secret"})
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    unsetenv("VEXALO_DINGTALK_OPEN_BASE_URL");
}

TEST(OnboardingChecks, BothPlatformsListAndReportAlike) {
    for (int i = 0; i < 5; ++i) remote_chat::runtime_push_system_log("记录 " + std::to_string(i), "note");
    const app::Json req{{"req", {{"limit", 2}}}};
    auto feishu = call("list_feishu_remote_logs", req);
    auto dingtalk = call("list_dingtalk_remote_logs", req);
    ASSERT_TRUE(feishu.ok()) << feishu.body;
    EXPECT_EQ(feishu.data()["items"].size(), 2u) << feishu.body;
    // The whole bodies are compared, so item order and every field must agree.
    EXPECT_EQ(feishu.body, dingtalk.body);
    EXPECT_EQ(call("list_feishu_remote_logs", {{"req", {2}}}).body, feishu.body);  // the array form

    // Collects the key names under data in the order the body gives them, so the comparison below
    // covers order as well as names.
    auto keys = [](const std::string& body) {
        std::vector<std::string> out;
        auto reply = app::OrderedJson::parse(body);
        for (auto it = reply["data"].begin(); it != reply["data"].end(); ++it) out.push_back(it.key());
        return out;
    };
    auto a = keys(call("get_feishu_remote_relay_status").body);
    auto b = keys(call("get_dingtalk_remote_relay_status").body);
    // A field added to the status reply changes this count and must appear for both platforms.
    EXPECT_EQ(a.size(), 16u);
    EXPECT_EQ(a, b);
}

}  // namespace onboarding_checks
