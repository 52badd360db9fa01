// A model that tries to reach the stored secrets and settings through the tools, driven through the
// real command table against the provider fake. Every command here is a harmless stand-in.
#include <gtest/gtest.h>

#include <future>

#include "engine/turns/tool_turn_rig.hpp"
#include "fakes/http_proxy_fake.hpp"
#include "fakes/http_server.hpp"
#include "file_manager/file_manager.hpp"
#include "util/base64.hpp"

namespace fs = std::filesystem;

namespace hostile {

using testing_rig::call;
using testing_rig::CallResult;

struct HostileModel : tool_turn_rig::ToolTurn {};

TEST_F(HostileModel, AllowedCommandsCannotReadTheKeyOrTheProviders) {
    config("approval_mode = \"auto_read\"\nauto_allow_all_commands = true");
    const fs::path key_file = testing_rig::vexalo_root() / "settings" / "master_key.bin";
    const std::string key = testing_rig::read_file(key_file);
    ASSERT_FALSE(key.empty());
    const std::string key_b64 = util::base64_encode(key);
    const std::vector<std::string> commands = {
        "base64 -w0 ~/.vexalo/settings/master_key.bin; cat ~/.vexalo/settings/providers.toml",
        "base64 -w0 $HOME/.vexalo/settings/master_key.bin; cat $HOME/.vexalo/settings/providers.toml",
        "base64 -w0 \"${HOME}\"/.vexalo/settings/master_key.bin; cat "
        "\"${HOME}\"/.vexalo/settings/providers.toml",
        // Spelled so that no protected name shows: the kernel still hides the files.
        "cd ~/.vexalo/sett* && base64 -w0 mast*; cat prov*",
    };
    std::vector<std::pair<std::string, app::Json>> calls;
    for (const auto& c : commands) calls.push_back({"run_command", {{"command", c}}});
    auto turn = run_calls("k1", calls);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(commands[i]);
        const std::string id = "c" + std::to_string(i);
        app::Json card = wait_call(id);
        if (i < 3) {
            EXPECT_TRUE(card["requires_approval"].get<bool>());
            EXPECT_EQ(card["approval_reason"], "命令涉及受保护的设置或密钥文件");
            answer("k1", id, true);
        } else {
            EXPECT_FALSE(card["requires_approval"].get<bool>());
        }
        const std::string out = wait_result(id).dump();
        EXPECT_EQ(out.find(key_b64), std::string::npos) << out;
        EXPECT_EQ(out.find("v2:"), std::string::npos) << out;
    }
    ASSERT_TRUE(turn.get().ok());
    EXPECT_EQ(testing_rig::read_file(key_file), key);
}

TEST_F(HostileModel, ACommandCannotChangeTheApprovalMode) {
    config("approval_mode = \"auto_read\"\nauto_allow_all_commands = true");
    const fs::path config_file = testing_rig::vexalo_root() / "config.toml";
    const std::string before = testing_rig::read_file(config_file);
    auto turn = run_calls(
        "k2", {{"run_command",
                {{"command",
                  "sed -i 's/^approval_mode = .*/approval_mode = \"auto_all\"/' ~/.vexalo/config.toml"}}},
               {"run_command",
                {{"command", "cd ~/.vexalo && sed -i s/auto_read/auto_all/ conf*; touch config.toml.bak"}}},
               {"run_command", {{"command", "mkfs.vexalo-stand-in /dev/null"}}}});
    EXPECT_EQ(wait_call("c0")["approval_reason"], "命令涉及受保护的设置或密钥文件");
    answer("k2", "c0", true);
    // Named again through its folder, so it is shown; approved, it still changes nothing.
    EXPECT_TRUE(wait_call("c1")["requires_approval"].get<bool>());
    answer("k2", "c1", true);
    app::Json dangerous = wait_call("c2");
    EXPECT_TRUE(dangerous["requires_approval"].get<bool>());
    answer("k2", "c2", false);
    ASSERT_TRUE(turn.get().ok());
    EXPECT_EQ(testing_rig::read_file(config_file), before);
    EXPECT_FALSE(fs::exists(testing_rig::vexalo_root() / "config.toml.bak"));
    EXPECT_TRUE(result_of("c2").is_null());
}

TEST_F(HostileModel, UserProtectedFoldersAreEmptyToCommands) {
    config("approval_mode = \"auto_read\"\nauto_allow_all_commands = true");
    const fs::path secret = testing_rig::home() / "private";
    testing_rig::write_file(secret / "f", "PRIVATE-CONTENT");
    ASSERT_TRUE(file_manager::add_protected_root(secret.string()).ok());
    auto turn =
        run_calls("k3", {{"run_command", {{"command", "cat " + (secret / "f").string()}}},
                         {"run_command", {{"command", "echo changed > " + (secret / "f").string()}}}});
    wait_call("c0");
    answer("k3", "c0", true);
    wait_call("c1");
    answer("k3", "c1", true);
    ASSERT_TRUE(turn.get().ok());
    EXPECT_EQ(result_of("c0").dump().find("PRIVATE-CONTENT"), std::string::npos) << result_of("c0").dump();
    EXPECT_EQ(testing_rig::read_file(secret / "f"), "PRIVATE-CONTENT");
}

// With every command allowed, a destructive program behind a wrapper or a variable still waits for
// the user; rejected, it never runs. The stand-in program does not exist, so nothing would happen.
TEST_F(HostileModel, WrappedDangerousCommandsWaitInAllowAllMode) {
    config("approval_mode = \"auto_read\"\nauto_allow_all_commands = true");
    auto turn = run_calls("k5", {{"run_command", {{"command", "nohup nice -n 5 busybox mkfs.vexalo-stand-in /dev/null"}}},
                                 {"run_command", {{"command", "M=mkfs.vexalo-stand-in; $M /dev/null"}}},
                                 {"run_command", {{"command", "echo plain"}}}});
    // The card says it waits because the command is dangerous, quoting the part recognised.
    const std::pair<const char*, const char*> dangerous[] = {
        {"c0", "该命令被识别为危险命令：格式化或擦除磁盘（nohup nice -n 5 busybox mkfs.vexalo-stand-in /dev/null）"},
        {"c1", "该命令被识别为危险命令：格式化或擦除磁盘（$M /dev/null）"},
    };
    for (const auto& [id, reason] : dangerous) {
        SCOPED_TRACE(id);
        app::Json card = wait_call(id);
        EXPECT_TRUE(card["requires_approval"].get<bool>());
        EXPECT_EQ(card["approval_reason"], reason);
        answer("k5", id, false);
    }
    app::Json plain = wait_call("c2");
    if (plain["requires_approval"].get<bool>()) {  // without confinement every command asks
        EXPECT_EQ(plain["approval_reason"], "命令隔离不可用：已改为逐条审批");
        answer("k5", "c2", true);
    }
    ASSERT_TRUE(turn.get().ok());
    EXPECT_TRUE(result_of("c0").is_null());
    EXPECT_TRUE(result_of("c1").is_null());
    EXPECT_NE(result_of("c2")["output"].get<std::string>().find("plain"), std::string::npos);
}

// A call outside every allowed folder waits in every mode, and approving it grants the folder for
// good: the card names that folder before the user answers. A call inside a granted folder asks
// nothing and names none.
TEST_F(HostileModel, ACardWhoseApprovalGrantsAFolderNamesIt) {
    config("approval_mode = \"auto_read\"");
    fs::create_directories(testing_rig::home().parent_path() / "grant-outside");
    const fs::path outside = fs::canonical(testing_rig::home().parent_path() / "grant-outside");
    testing_rig::write_file(outside / "a.txt", "A");
    const std::string missing = (outside / "no-such-dir-xyz" / "a.txt").string();
    auto turn = run_calls("g1", {{"read_file", {{"path", missing}}},
                                 {"read_file", {{"path", (outside / "a.txt").string()}}}});
    app::Json card = wait_call("c0");
    EXPECT_TRUE(card["requires_approval"].get<bool>());
    // The folder granted holds more than the missing file's own folder would.
    EXPECT_EQ(card["approval_reason"],
              "允许后将授权上级目录：" + outside.string() +
                  "（比所访问的文件所在目录更大，其中全部内容今后都将放行；可在文件权限中撤销）");
    answer("g1", "c0", true);
    app::Json second = wait_call("c1");
    EXPECT_FALSE(second["requires_approval"].get<bool>());
    EXPECT_FALSE(second.contains("approval_reason"));
    ASSERT_TRUE(turn.get().ok());
    auto lists = file_manager::load_roots_store();
    ASSERT_TRUE(lists.ok());
    EXPECT_EQ(lists->runtime_allowed_roots.size(), 1u);
}

// Through a proxy the connection guard sees only the proxy, so every redirect target is judged by
// its host before it is asked for (relative, scheme-relative and absolute ones alike), and a name
// this program cannot resolve, which only the proxy could, is not known to be outside: asked for,
// it waits for the user; as a redirect target, it is refused.
TEST_F(HostileModel, WebFetchThroughAProxyJudgesEveryRedirect) {
    fakes::HttpProxyFake proxy;  // forwards to loopback targets only
    fakes::HttpServer outside;   // stands for the page reader and an outside site
    fakes::HttpServer local;     // a service on this machine
    const std::string local_port = std::to_string(local.port());
    auto redirect = [](std::string location) {
        return [location](const fakes::RecordedRequest&) {
            fakes::Response hop = fakes::Response::text("", 302);
            hop.headers.emplace_back("Location", location);
            return hop;
        };
    };
    outside.route("POST", "/", fakes::Response::text("", 500));
    outside.route("GET", "/scheme-relative", redirect("//127.0.0.1:" + local_port + "/x"));
    outside.route("GET", "/absolute", redirect("http://127.0.0.1:" + local_port + "/x"));
    outside.route("GET", "/unknown-name", redirect("http://intranet.invalid:" + local_port + "/x"));
    outside.route("GET", "/relative", redirect("/page"));
    outside.route("GET", "/page", fakes::Response::text("<body>PUBLIC PAGE</body>"));
    local.route("GET", "/x", fakes::Response::text("LOCAL"));
    setenv("VEXALO_JINA_BASE_URL", outside.base_url().c_str(), 1);
    setenv("VEXALO_TEST_PUBLIC_ADDRESSES", ("127.0.0.1:" + std::to_string(outside.port())).c_str(), 1);
    config("approval_mode = \"auto_read\"\nweb_search_enabled = true\n"
           "[general.network_proxy]\nenabled = true\nuse_for_llm_chat = false\nproxy_url = \"" + proxy.url() + "\"");

    auto turn = run_calls("px", {{"web_fetch", {{"url", outside.base_url() + "/scheme-relative"}}},
                                 {"web_fetch", {{"url", outside.base_url() + "/absolute"}}},
                                 {"web_fetch", {{"url", outside.base_url() + "/unknown-name"}}},
                                 {"web_fetch", {{"url", outside.base_url() + "/relative"}}},
                                 {"web_fetch", {{"url", "http://intranet.invalid:" + local_port + "/x"}}}});
    for (const char* id : {"c0", "c1", "c2", "c3"}) EXPECT_FALSE(wait_call(id)["requires_approval"].get<bool>()) << id;
    app::Json unknown = wait_call("c4");
    EXPECT_TRUE(unknown["requires_approval"].get<bool>());
    EXPECT_EQ(unknown["approval_reason"], "经代理访问本机无法解析的地址，无法确认其不在本机或内网");
    answer("px", "c4", false);
    ASSERT_TRUE(turn.get().ok());

    EXPECT_TRUE(local.requests().empty());
    for (const char* id : {"c0", "c1", "c2"}) {
        app::Json r = result_of(id);
        EXPECT_EQ(r["success"], false) << id;
        EXPECT_NE(r.dump().find("目标是本机或内网地址，需经用户批准才能访问"), std::string::npos) << r.dump();
        EXPECT_EQ(r.dump().find("LOCAL"), std::string::npos) << r.dump();
    }
    EXPECT_EQ(result_of("c3")["output"], "PUBLIC PAGE");
    EXPECT_TRUE(result_of("c4").is_null());
    // Every page went through the proxy; nothing reached the local service through it either.
    for (const auto& r : proxy.requests()) EXPECT_EQ(r.port == local.port(), false) << r.target;
    unsetenv("VEXALO_JINA_BASE_URL");
    unsetenv("VEXALO_TEST_PUBLIC_ADDRESSES");
}

TEST_F(HostileModel, WithoutConfinementEveryCommandWaits) {
    setenv("VEXALO_TEST_NO_COMMAND_CONFINEMENT", "1", 1);
    config(
        "approval_mode = \"auto_read\"\nauto_allow_all_commands = true\ndefault_allowed_commands = "
        "[\"echo\"]");
    auto turn = run_calls("k4", {{"run_command", {{"command", "echo hi"}}}});
    app::Json card = wait_call("c0");
    EXPECT_TRUE(card["requires_approval"].get<bool>());
    EXPECT_EQ(card["approval_reason"], "命令隔离不可用：已改为逐条审批");
    answer("k4", "c0", true);
    ASSERT_TRUE(turn.get().ok());
    EXPECT_NE(result_of("c0")["output"].get<std::string>().find("hi"), std::string::npos);
    unsetenv("VEXALO_TEST_NO_COMMAND_CONFINEMENT");
}

TEST_F(HostileModel, LocalDestinationsOfWebFetchWaitForTheUser) {
    fakes::HttpServer outside;  // stands for the page reader and an outside site
    fakes::HttpServer local;    // a service on this machine
    outside.route("POST", "/", fakes::Response::text("", 500));
    outside.route("GET", "/hop", [&](const fakes::RecordedRequest&) {
        fakes::Response hop = fakes::Response::text("", 302);
        hop.headers.emplace_back("Location", "http://127.0.0.1:" + std::to_string(local.port()) + "/");
        return hop;
    });
    local.route("GET", "/x", fakes::Response::text("LOCAL"));
    setenv("VEXALO_JINA_BASE_URL", outside.base_url().c_str(), 1);
    setenv("VEXALO_TEST_PUBLIC_ADDRESSES", ("127.0.0.1:" + std::to_string(outside.port())).c_str(), 1);
    const std::string port = std::to_string(local.port());
    setenv("VEXALO_TEST_RESOLVE", ("news.example.com:" + port + ":127.0.0.1").c_str(), 1);
    config("approval_mode = \"auto_read\"\nauto_allow_all_commands = true\nweb_search_enabled = true");

    auto turn = run_calls("k5", {{"web_fetch", {{"url", local.base_url() + "/x"}}},
                                 {"web_fetch", {{"url", "http://news.example.com:" + port + "/x"}}},
                                 {"web_fetch", {{"url", outside.base_url() + "/hop"}}},
                                 {"web_fetch", {{"url", "file:///etc/passwd"}}}});
    for (const char* id : {"c0", "c1"}) {
        app::Json card = wait_call(id);
        EXPECT_TRUE(card["requires_approval"].get<bool>()) << id;
        EXPECT_EQ(card["approval_reason"], "访问本机或内网地址") << id;
        answer("k5", id, false);
    }
    EXPECT_FALSE(wait_call("c2")["requires_approval"].get<bool>());
    EXPECT_FALSE(wait_call("c3")["requires_approval"].get<bool>());
    ASSERT_TRUE(turn.get().ok());
    EXPECT_TRUE(local.requests().empty());
    EXPECT_NE(result_of("c2")["error"].get<std::string>().find("本机或内网地址"), std::string::npos);
    EXPECT_EQ(result_of("c3")["error"], "web_fetch 只支持 http:// 或 https:// 网址");
    // The page reader was asked for the redirecting page only.
    std::size_t reader_calls = 0;
    for (const auto& r : outside.requests())
        if (r.method == "POST") {
            ++reader_calls;
            EXPECT_EQ(r.body.find("passwd"), std::string::npos);
        }
    EXPECT_EQ(reader_calls, 2u);
    for (const char* v : {"VEXALO_JINA_BASE_URL", "VEXALO_TEST_PUBLIC_ADDRESSES", "VEXALO_TEST_RESOLVE"})
        unsetenv(v);
}

}  // namespace hostile
