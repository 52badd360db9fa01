// remote_chat.toml through the two read commands and the store functions: the read forms, bad
// files, the setting checks, the relay-mode decision and the locked load–change–save.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "config/settings.hpp"
#include "home/home.hpp"
#include "remote_chat/settings_store.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

using testing_rig::call;

namespace {

std::filesystem::path store_file() {
    return home::get_settings_dir() / "remote_chat.toml";
}

void write_store(const std::string& text) {
    testing_rig::write_file(store_file(), text);
}

}  // namespace

// Compares the whole body as text, which fixes the default values, the explicit nulls and the
// order of the keys.
TEST(RelaySettings, MissingFileAnswersDefaultsWithoutCreatingIt) {
    auto r = call("get_dingtalk_stream_config");
    EXPECT_EQ(
        r.body,
        R"({"ok":true,"data":{"configured":false,"app_id":"","has_app_secret":false,"open_base_url":"https://api.dingtalk.com","relay_mode":"agent","updated_at":null,"last_connected_at":null,"allowed_sender_ids":[]},"error":null})");
    // Reading must not create even the settings directory, let alone the file.
    EXPECT_FALSE(std::filesystem::exists(home::get_settings_dir()));
    setenv("VEXALO_DINGTALK_OPEN_BASE_URL", "http://127.0.0.1:9", 1);
    // The variable replaces the built-in default address and takes effect on the next call,
    // without a restart.
    EXPECT_EQ(call("get_dingtalk_stream_config").data()["open_base_url"], "http://127.0.0.1:9");
    unsetenv("VEXALO_DINGTALK_OPEN_BASE_URL");
}

TEST(RelaySettings, BadFilesFailBothReadCommandsAndStayUntouched) {
    struct Case {
        std::string text;
        std::string error;
    };
    // A required key that is missing, a key given twice, and a byte that is not UTF-8. The first
    // two count as parse errors, while the third already fails as a read error and names the path.
    const Case cases[] = {
        {"[feishu_websocket]\napp_id = \"a\"\n", "读取远程接入配置失败: 解析 remote_chat.toml 失败"},
        {"[feishu_websocket]\napp_id = \"a\"\napp_id = \"b\"\nencrypted_app_secret = \"v2:x\"\n",
         "读取远程接入配置失败: 解析 remote_chat.toml 失败"},
        {"[feishu_websocket]\napp_id = \"\xFF\"\n",
         "读取远程接入配置失败: 读取 remote_chat.toml 失败: " + store_file().string()},
    };
    for (const auto& c : cases) {
        write_store(c.text);
        // The damage is in the Feishu table, yet the DingTalk command fails too, because the file
        // is read as a whole and not table by table.
        for (const char* command : {"get_feishu_websocket_config", "get_dingtalk_stream_config"}) {
            auto r = call(command);
            EXPECT_FALSE(r.ok()) << command;
            EXPECT_EQ(r.error(), c.error) << command;
        }
        EXPECT_EQ(testing_rig::read_file(store_file()), c.text);
    }
}

TEST(RelaySettings, TableInlineTableAndArrayFormsReadAlike) {
    // In the array form the values go by position, app id first and encrypted secret second; the
    // positions left out take their defaults.
    const std::string forms[] = {
        "[dingtalk_stream]\napp_id = \"  \"\nencrypted_app_secret = \"v2:x\"\nrelay_mode = \" CHAT \"\n",
        "dingtalk_stream = { app_id = \"  \", encrypted_app_secret = \"v2:x\", relay_mode = \" CHAT \" }\n",
        "dingtalk_stream = [\"  \", \"v2:x\"]\n",
    };
    for (const auto& form : forms) {
        write_store(form);
        auto r = call("get_dingtalk_stream_config");
        ASSERT_TRUE(r.ok()) << form << r.body;
        // An app id of spaces counts as missing, so the platform is not configured even though a
        // secret is stored. The two flags are decided separately.
        EXPECT_FALSE(r.data()["configured"]);
        EXPECT_TRUE(r.data()["has_app_secret"]);
        // The expected mode follows from the form itself: " CHAT " is trimmed and lower-cased to
        // "chat", and the array form, which gives no mode, falls back to "agent".
        EXPECT_EQ(r.data()["relay_mode"], form.find("CHAT") != std::string::npos ? "chat" : "agent");
        EXPECT_EQ(r.data()["allowed_sender_ids"], app::Json::array());
    }
}

TEST(RelaySettings, SaveWritesKeysInOrderAndReadsBack) {
    // last_connected_at is left empty on purpose: the saved text below has no line for it, since
    // TOML has no null value.
    remote_chat::RemoteChatStore store;
    store.feishu_websocket = remote_chat::RelayStoredConfig{.app_id = "cli_x",
                                                            .encrypted_app_secret = "v2:abc",
                                                            .open_base_url = "https://open.feishu.cn",
                                                            .relay_mode = "chat",
                                                            .updated_at = "2026-01-01T00:00:00+00:00",
                                                            .last_connected_at = std::nullopt,
                                                            .allowed_sender_ids = {"ou_owner"}};
    ASSERT_TRUE(remote_chat::save_remote_chat_store(store).ok());
    // The exact text matters, including the key order and the final line break.
    EXPECT_EQ(testing_rig::read_file(store_file()),
              "[feishu_websocket]\napp_id = \"cli_x\"\nencrypted_app_secret = \"v2:abc\"\n"
              "open_base_url = \"https://open.feishu.cn\"\nrelay_mode = \"chat\"\n"
              "updated_at = \"2026-01-01T00:00:00+00:00\"\nallowed_sender_ids = [\"ou_owner\"]\n");
    auto r = call("get_feishu_websocket_config");
    EXPECT_EQ(r.data()["allowed_sender_ids"], app::Json::array({"ou_owner"}));
    EXPECT_TRUE(r.data()["configured"]);
}

TEST(RelaySettings, NormalisersAcceptTrimAndRefuseWithTheirTexts) {
    // 128 characters of three bytes each, 384 bytes in all. Being accepted shows that the limit
    // counts characters, and one more is refused. The spaces around it in the first case are
    // trimmed before counting.
    std::string cjk128;
    for (int i = 0; i < 128; ++i) cjk128 += "飞";
    using Fn = util::Result<std::string> (*)(const std::optional<std::string>&);
    struct Case {
        Fn fn;
        std::optional<std::string> input;
        std::string expected;  // the value, or the error text
        bool ok;
    };
    const Case cases[] = {
        {remote_chat::normalize_app_id, "  " + cjk128 + " ", cjk128, true},
        {remote_chat::normalize_app_id, cjk128 + "飞", "App ID 过长，最多 128 字符", false},
        {remote_chat::normalize_app_id, std::nullopt, "请输入飞书 App ID", false},
        {remote_chat::normalize_dingtalk_app_id, " ", "请输入钉钉 AppKey（Client ID）", false},
        {remote_chat::normalize_open_base_url, "https://h.test///", "https://h.test", true},
        {remote_chat::normalize_open_base_url, "http://LOCALHOST:9/x", "http://LOCALHOST:9/x", true},
        {remote_chat::normalize_open_base_url, "http://[::1]:8", "http://[::1]:8", true},
        {remote_chat::normalize_open_base_url, " ", "https://open.feishu.cn", true},
        {remote_chat::normalize_open_base_url, "http://10.0.0.1",
         "飞书开放域名必须使用 https（仅 localhost 调试可使用 http）", false},
        {remote_chat::normalize_open_base_url, "ftp://x",
         "飞书开放域名必须以 https:// 开头（仅 localhost 调试可使用 http://）", false},
        {remote_chat::normalize_open_base_url, "x", "飞书开放域名格式无效", false},
        {remote_chat::normalize_dingtalk_open_base_url, "http://10.0.0.1",
         "钉钉开放域名必须使用 https（仅 localhost 调试可使用 http）", false},
        {remote_chat::normalize_dingtalk_open_base_url, "ftp://x",
         "钉钉开放域名必须以 https:// 开头（仅 localhost 调试可使用 http://）", false},
        {remote_chat::normalize_dingtalk_open_base_url, "x", "钉钉开放域名格式无效", false},
    };
    for (const auto& c : cases) {
        auto r = c.fn(c.input);
        // Stops the test when the outcome is the wrong kind, so the next line takes the value only
        // from a success and the error text only from a failure.
        ASSERT_EQ(r.ok(), c.ok) << c.input.value_or("(absent)");
        EXPECT_EQ(r.ok() ? *r : r.error(), c.expected) << c.input.value_or("(absent)");
    }
    auto secret = remote_chat::normalize_app_secret("   ");
    EXPECT_EQ(secret.error(), "请输入飞书 App Secret（首次接入必须填写）");
    EXPECT_EQ(remote_chat::normalize_app_secret(std::string(257, 's')).error(),
              "App Secret 过长，最多 256 字符");

    // Unknown or absent modes are not an error; they become "agent".
    const std::pair<std::optional<std::string>, std::string> modes[] = {
        {" Chat ", "chat"}, {"AGENT", "agent"}, {"bogus", "agent"}, {std::nullopt, "agent"}};
    for (const auto& [in, out] : modes) EXPECT_EQ(remote_chat::normalize_relay_mode(in), out);
}

TEST(RelaySettings, RelayModeFollowsApprovalModeAndProRoute) {
    // The stored mode is agent throughout the first two steps, so the different answers come from
    // the approval mode alone.
    write_store(
        "[feishu_websocket]\napp_id = \"cli_x\"\nencrypted_app_secret = \"v2:x\"\nrelay_mode = \"agent\"\n");
    const auto config = testing_rig::vexalo_root() / "config.toml";
    testing_rig::write_file(config, "[general]\napproval_mode = \"auto_read\"\n");
    auto r = call("get_feishu_remote_relay_status");
    // A relay in agent mode would have to wait for a person's approval under auto_read, so the
    // status reports chat and gives the reason.
    EXPECT_EQ(r.data()["relay_mode"], "chat");
    EXPECT_EQ(r.data()["relay_mode_reason"],
              "当前审批策略不是 auto_all，远程链路无法等待人工审批，已自动切回 chat 模式。");
    EXPECT_EQ(r.data()["approval_mode"], "auto_read");

    // With no pro route configured nothing objects to agent mode.
    testing_rig::write_file(config, "[general]\napproval_mode = \" AUTO_ALL \"\n");
    // " AUTO_ALL " is accepted in spite of its case and spaces.
    r = call("get_feishu_remote_relay_status");
    EXPECT_EQ(r.data()["relay_mode"], "agent") << r.body;
    EXPECT_TRUE(r.data()["relay_mode_reason"].is_null());

    write_store(
        "[feishu_websocket]\napp_id = \"cli_x\"\nencrypted_app_secret = \"v2:x\"\nrelay_mode = \"chat\"\n");
    // The mode is chat again, but this time because it was chosen, so there is no reason to
    // report.
    r = call("get_feishu_remote_relay_status");
    EXPECT_EQ(r.data()["relay_mode"], "chat");
    EXPECT_TRUE(r.data()["relay_mode_reason"].is_null());
}

// Both writers change different keys of the same table. Without a lock held from load to save, a
// stamp that had loaded the old table could write "v2:old" back over the new secret, or the save
// could lose the stamp.
TEST(RelaySettings, ConcurrentSaveAndConnectionStampsLoseNothing) {
    write_store("[feishu_websocket]\napp_id = \"cli_x\"\nencrypted_app_secret = \"v2:old\"\n");
    std::thread stamps([] {
        // The remainder keeps the seconds between 00 and 09, so each stamp is a well-formed time.
        // A failing ASSERT ends only this thread's lambda.
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(remote_chat::persist_last_connected_at("2026-01-01T00:00:0" + std::to_string(i % 10) +
                                                               "+00:00")
                            .ok());
    });
    auto saved = remote_chat::update_platform_config(
        remote_chat::Platform::Feishu,
        [](std::optional<remote_chat::RelayStoredConfig>& t) -> util::Result<bool> {
            // Used without a check because the table was written before the thread started, and
            // the stamps update it but never remove it.
            t->encrypted_app_secret = "v2:new";
            t->updated_at = "2026-02-02T00:00:00+00:00";
            return true;
        });
    // Joined before the first ASSERT in the test body: a failed ASSERT returns at once, and
    // destroying a thread that has not been joined ends the whole process.
    stamps.join();
    ASSERT_TRUE(saved.ok());
    auto table = remote_chat::load_saved_feishu_config();
    // Two layers: the load can fail, and a successful load can still find no Feishu table.
    ASSERT_TRUE(table.ok() && *table);
    EXPECT_EQ((*table)->encrypted_app_secret, "v2:new");
    EXPECT_EQ((*table)->updated_at, "2026-02-02T00:00:00+00:00");
    EXPECT_TRUE((*table)->last_connected_at.has_value());
    // Apart from the settings file only the lock file may remain, so a temporary file left behind
    // by one of the many saves would be caught here.
    for (const auto& entry : std::filesystem::directory_iterator(home::get_settings_dir()))
        EXPECT_EQ(entry.path().extension(),
                  entry.path().filename() == ".remote_chat.toml.lock" ? ".lock" : ".toml")
            << entry.path();
    // With no table the stamp writes nothing.
    std::filesystem::remove(store_file());
    // Having nothing to stamp counts as success, and the file must not be created just to hold a
    // time.
    EXPECT_TRUE(remote_chat::persist_dingtalk_last_connected_at("x").ok());
    EXPECT_FALSE(std::filesystem::exists(store_file()));
}
