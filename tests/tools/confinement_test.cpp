// Commands run under bubblewrap: protected roots are empty, read-only places to them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "file_manager/file_manager.hpp"
#include "support/test_env.hpp"
#include "tools/confinement.hpp"
#include "tools/tools.hpp"

namespace {

namespace fs = std::filesystem;

std::string confined_output(const std::string& command,
                            const std::optional<std::string>& dir = std::nullopt) {
    app::Json args = {{"command", command}};
    if (dir) args["working_directory"] = *dir;
    tools::ToolResult r = tools::execute_tool("run_command", args.dump());
    return r.success ? r.output : r.error.value_or("");
}

TEST(Confinement, ProtectedRootsAreEmptyAndReadOnly) {
    ASSERT_TRUE(tools::confinement::available()) << testing_rig::why_no_confinement();
    ASSERT_TRUE(file_manager::add_default_allowed_root(testing_rig::home().string()).ok());
    const fs::path root = testing_rig::vexalo_root();
    const fs::path key = testing_rig::home() / "keys" / "k.bin";  // does not exist yet
    setenv("VEXALO_MASTER_KEY_FILE", key.c_str(), 1);
    testing_rig::write_file(root / "settings" / "providers.toml", "SECRET-PROVIDERS");
    fs::create_directories(root / "work");
    testing_rig::write_file(root / "config.toml", "[general]\napproval_mode = \"auto_read\"\n");
    const std::string config_before = testing_rig::read_file(root / "config.toml");

    const std::string out = confined_output(
        "ls -A ~/.vexalo/settings | wc -l; wc -c < ~/.vexalo/config.toml; wc -c < " + key.string() +
        "; cat ~/.vexalo/settings/providers.toml; echo x > ~/.vexalo/config.toml; touch "
        "~/.vexalo/config.toml.bak;"
        " touch ~/.vexalo/settings/new; ls /proc | grep -c '^[0-9]'; echo kept > ~/.vexalo/work/ok.txt");
    EXPECT_EQ(out.find("SECRET-PROVIDERS"), std::string::npos) << out;
    EXPECT_NE(out.find("标准输出:\n0\n0\n0\n"), std::string::npos) << out;
    EXPECT_EQ(testing_rig::read_file(root / "config.toml"), config_before);
    EXPECT_FALSE(fs::exists(root / "config.toml.bak"));
    EXPECT_FALSE(fs::exists(root / "settings" / "new"));
    // The key file was made before the command ran, so the command could not plant one.
    EXPECT_EQ(fs::file_size(key), 32u);
    // The rest of the program's folder is as it was, and writable.
    EXPECT_EQ(testing_rig::read_file(root / "work" / "ok.txt"), "kept\n");
    unsetenv("VEXALO_MASTER_KEY_FILE");
}

TEST(Confinement, WorkingFolderIsJudgedWhenTheCommandRuns) {
    const fs::path project = testing_rig::home() / "project";
    fs::create_directories(project);
    ASSERT_TRUE(file_manager::add_default_allowed_root(project.string()).ok());
    EXPECT_NE(confined_output("pwd", project.string()).find(project.string()), std::string::npos);
    // Swapped for a link into the settings folder after it was judged: refused.
    fs::create_directories(testing_rig::vexalo_root() / "settings");
    fs::remove(project);
    fs::create_directory_symlink(testing_rig::vexalo_root() / "settings", project);
    tools::ToolResult r = tools::execute_tool(
        "run_command", app::Json{{"command", "pwd"}, {"working_directory", project.string()}}.dump());
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.output, "");
}

TEST(Confinement, TestVariableTurnsItOff) {
    ASSERT_TRUE(file_manager::add_default_allowed_root(testing_rig::home().string()).ok());
    setenv(tools::confinement::kForceUnavailableVariable, "1", 1);
    EXPECT_FALSE(tools::confinement::available());
    // The command still runs, unconfined.
    EXPECT_NE(confined_output("echo plain").find("plain"), std::string::npos);
    unsetenv(tools::confinement::kForceUnavailableVariable);
}

// Inside its own network a command cannot reach a name server on the host's loopback; the
// forwarder of slirp4netns takes its place, everything else of the host's list stays.
TEST(Confinement, NameServersOnLoopbackGoThroughTheForwarder) {
    struct Case {
        const char* host;
        const char* sandbox;
    } cases[] = {
        {"nameserver 10.255.255.53\n", "nameserver 10.255.255.53\n"},
        {"# systemd-resolved\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch lan\n",
         "# systemd-resolved\nnameserver 10.0.2.3\noptions edns0 trust-ad\nsearch lan\n"},
        {"nameserver 127.0.0.1\nnameserver ::1\nnameserver 192.168.1.1", "nameserver 10.0.2.3\nnameserver 192.168.1.1\n"},
        {"  nameserver\t127.0.1.1 # dnsmasq\n", "nameserver 10.0.2.3\n"},
        {"nameservers 127.0.0.1\n", "nameservers 127.0.0.1\n"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(tools::confinement::resolver_for_sandbox(c.host), c.sandbox) << c.host;
}

}  // namespace
