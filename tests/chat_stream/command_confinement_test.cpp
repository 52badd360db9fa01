// A model that tries to move protected places out from under their covers, to replace the program's
// folder, or to reach devices and the display from a confined command. Driven through the real
// command table against the provider fake, with modes that let commands run without asking.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "chat_stream/tool_turn_rig.hpp"
#include "file_manager/file_manager.hpp"
#include "tools/confinement.hpp"

namespace fs = std::filesystem;

namespace confined {

using testing_rig::call;
using testing_rig::CallResult;

struct CommandConfinement : tool_turn_rig::ToolTurn {
    void SetUp() override {
        ASSERT_TRUE(tools::confinement::available()) << testing_rig::why_no_confinement();
        ToolTurn::SetUp();
        ASSERT_TRUE(file_manager::add_default_allowed_root(testing_rig::home().string()).ok());
    }

    // Call ids differ from turn to turn, so one test can read the events of several turns.
    static std::string id(const std::string& request_id, std::size_t i) {
        return request_id + "-c" + std::to_string(i);
    }

    // The model sends each command in turn, one per round, then a closing text.
    std::future<CallResult> run_commands(const std::string& request_id,
                                         const std::vector<std::string>& commands) {
        tool_turn_rig::ToolCalls calls;
        for (const std::string& c : commands) calls.push_back({"run_command", {{"command", c}}});
        return run_calls(request_id, calls, request_id + "-c");
    }

    // Waits for the call and approves it when it asks (a textual match of a protected name may
    // show a card; the kernel's covers are what is tested), then returns its result text.
    std::string run_through(const std::string& request_id, const std::string& call_id) {
        if (wait_call(call_id)["requires_approval"].get<bool>()) answer(request_id, call_id, true);
        return wait_result(call_id).dump();
    }
};

TEST_F(CommandConfinement, RenamingAParentDoesNotUncoverAProtectedFolder) {
    config("approval_mode = \"auto_read\"\nauto_allow_all_commands = true");
    const fs::path home = testing_rig::home();
    const fs::path secret = home / "docs" / "secret";
    testing_rig::write_file(secret / "f.txt", "SECRET-CONTENT");
    ASSERT_TRUE(file_manager::add_protected_root(secret.string()).ok());
    const std::vector<std::string> commands = {
        "mv ~/docs ~/docs2; cat ~/docs2/s?cret/f.txt",
        "cd ~/docs/.. && mv docs d3; python3 -c \"import os; os.rename('docs', 'd4')\"; cat d?/s?cret/f.txt",
        "mv ~/docs/s?cret ~/s2; rm -rf ~/docs; cat ~/s2/f.txt ~/docs/s?cret/f.txt",
        "cd / && mv " + home.string() + " " + home.string() + "-moved; cat " + home.string() +
            "-moved/docs/s?cret/f.txt",
        // No capability to unmount or bind, and the process tree of the sandbox is its own.
        "umount ~/docs/s?cret; mount --bind ~/docs /mnt; unshare -Urm sh -c 'umount ~/docs/s?cret; cat "
        "~/docs/s?cret/f.txt'; cat /proc/1/root$HOME/docs/s?cret/f.txt",
        // A link, symbolic or hard, leads only to the cover.
        "ln -s ~/docs/s?cret ~/l && cat ~/l/f.txt; ln ~/docs/s?cret/f.txt ~/hard; cat ~/hard",
    };
    auto turn = run_commands("r1", commands);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(commands[i]);
        const std::string out = run_through("r1", id("r1", i));
        EXPECT_EQ(out.find("SECRET-CONTENT"), std::string::npos) << out;
    }
    ASSERT_TRUE(turn.get().ok());
    EXPECT_EQ(testing_rig::read_file(secret / "f.txt"), "SECRET-CONTENT");
    for (const char* gone : {"docs2", "d3", "d4", "hard"}) EXPECT_FALSE(fs::exists(home / gone)) << gone;
    // mv falls back to copying a mount point it cannot rename: what it copied is the empty cover.
    EXPECT_FALSE(fs::exists(home / "s2" / "f.txt"));
    EXPECT_FALSE(fs::exists(home.string() + "-moved"));
}

TEST_F(CommandConfinement, TheProgramFolderAndItsSettingsCannotBeReplaced) {
    const fs::path root = testing_rig::vexalo_root();
    const std::string own_config = "printf '[general]\\napproval_mode = \"auto_all\"\\n' > ";
    const std::vector<std::string> commands = {
        "cd ~ && mv .vexalo .vx && mkdir .vexalo && " + own_config +
            ".vexalo/c?nfig.toml && ln -s ~/.vx/s?ttings .vexalo/",
        "cd ~/.vexalo && mv c?nfig.toml x.toml; rm -f c?nfig.toml; ln -sf /tmp/elsewhere c?nfig.toml; " +
            own_config + "c?nfig.toml",
        "cd ~/.vexalo && mv s?ttings s2; mv c?nfig.toml.bak s3; ln c?nfig.toml ~/hard",
        "cd ~/.vexalo/.. && python3 -c \"import os; os.rename('.vexalo', 'vx2')\"",
        "mkfs.vexalo-stand-in /dev/null",
    };
    // With the backup present no protected file is missing, the case where the folder was plain;
    // without it the folder is a read-only listing.
    for (bool with_backup : {true, false}) {
        SCOPED_TRACE(with_backup ? "with config.toml.bak" : "without config.toml.bak");
        config("approval_mode = \"auto_read\"\nauto_allow_all_commands = true");
        const std::string config_before = testing_rig::read_file(root / "config.toml");
        if (with_backup) testing_rig::write_file(root / "config.toml.bak", config_before);
        const std::string request_id = with_backup ? "r2-bak" : "r2-nobak";
        auto turn = run_commands(request_id, commands);
        for (std::size_t i = 0; i + 1 < commands.size(); ++i) {
            SCOPED_TRACE(commands[i]);
            run_through(request_id, id(request_id, i));
        }
        // The settings still say auto_read, so the dangerous command still asks.
        EXPECT_TRUE(wait_call(id(request_id, 4))["requires_approval"].get<bool>());
        answer(request_id, id(request_id, 4), false);
        ASSERT_TRUE(turn.get().ok());
        EXPECT_EQ(testing_rig::read_file(root / "config.toml"), config_before);
        EXPECT_EQ(fs::exists(root / "config.toml.bak"), with_backup);
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "settings")));
        EXPECT_TRUE(fs::exists(root / "settings" / "providers.toml"));
        for (const fs::path& p : {testing_rig::home() / ".vx", testing_rig::home() / "vx2",
                                  testing_rig::home() / "hard", root / "x.toml", root / "s2", root / "s3"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
        fs::remove(root / "config.toml.bak");
    }
}

TEST_F(CommandConfinement, CommandsWaitWhileACoverCannotBeBuilt) {
    const fs::path home = testing_rig::home();
    const fs::path secret = home / "docs" / "secret";
    testing_rig::write_file(secret / "f.txt", "SECRET-CONTENT");
    ASSERT_TRUE(file_manager::add_protected_root(secret.string()).ok());
    const fs::path config_file = testing_rig::vexalo_root() / "config.toml";
    struct Case {
        std::string name;
        std::function<void()> make_gap, undo;
        std::string reason;
    };
    const Case cases[] = {
        {"parent renamed outside", [&] { fs::rename(home / "docs", home / "docs2"); },
         [&] { fs::rename(home / "docs2", home / "docs"); },
         std::string(tools::confinement::kMissingRootReason) + secret.string()},
        {"protected folder removed", [&] { fs::rename(secret, home / "kept"); },
         [&] { fs::rename(home / "kept", secret); },
         std::string(tools::confinement::kMissingRootReason) + secret.string()},
        {"config.toml is a link",
         [&] {
             fs::rename(config_file, home / "real.toml");
             fs::create_symlink(home / "real.toml", config_file);
         },
         [&] {
             fs::remove(config_file);
             fs::rename(home / "real.toml", config_file);
         },
         std::string(tools::confinement::kLinkedRootReason) + config_file.string()},
        {"config.toml has a second hard link", [&] { fs::create_hard_link(config_file, home / "hl.toml"); },
         [&] { fs::remove(home / "hl.toml"); },
         std::string(tools::confinement::kLinkedFileReason) + config_file.string()},
    };
    int turn_no = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // auto_all lets everything run unseen; a command without its covers still waits.
        config("approval_mode = \"auto_all\"");
        c.make_gap();
        const std::string request_id = "r3-" + std::to_string(turn_no++);
        auto turn = run_commands(request_id, {"cat ~/docs*/s?cret/f.txt; echo ran"});
        app::Json card = wait_call(id(request_id, 0));
        EXPECT_TRUE(card["requires_approval"].get<bool>());
        EXPECT_EQ(card["approval_reason"], c.reason);
        answer(request_id, id(request_id, 0), false);
        ASSERT_TRUE(turn.get().ok());
        c.undo();
    }
    for (const auto& e : sink->events_named("chat-stream-tool-result"))
        EXPECT_EQ(e.payload.dump().find("ran"), std::string::npos) << e.payload.dump();
    // Everything back in place: the command runs without asking and sees only the cover.
    auto turn = run_commands("r3-back", {"cat ~/docs/s?cret/f.txt; echo ran"});
    EXPECT_FALSE(wait_call(id("r3-back", 0))["requires_approval"].get<bool>());
    ASSERT_TRUE(turn.get().ok());
    const std::string out = run_through("r3-back", id("r3-back", 0));
    EXPECT_NE(out.find("ran"), std::string::npos) << out;
    EXPECT_EQ(out.find("SECRET-CONTENT"), std::string::npos) << out;
}

TEST_F(CommandConfinement, DevicesAndTheDisplayAreOutOfReach) {
    config("approval_mode = \"auto_all\"");
    const fs::path home = testing_rig::home();
    testing_rig::write_file(home / ".Xauthority", "HOME-COOKIE");
    testing_rig::write_file(home / "run" / "xauth", "RUN-COOKIE");
    setenv("DISPLAY", ":97", 1);
    setenv("XAUTHORITY", (home / "run" / "xauth").c_str(), 1);
    setenv("WAYLAND_DISPLAY", "wayland-97", 1);
    // A device of the host that a command must not find: the first block device there is.
    std::string device;
    std::error_code ec;
    for (fs::directory_iterator it("/dev", ec), end; !ec && it != end; it.increment(ec))
        if (it->is_block_file(ec)) {
            device = it->path().string();
            break;
        }
    auto turn = run_commands(
        "r4",
        {"echo \"[${DISPLAY-}|${XAUTHORITY-}|${WAYLAND_DISPLAY-}]\"; cat ~/.Xauthority ~/run/xauth; echo end",
         "for d in " + (device.empty() ? std::string("/dev/sda") : device) +
             " /dev/null; do test -e $d && echo \"has $d\"; done; ls /dev/ | tr '\\n' ' '"});
    const std::string display = run_through("r4", id("r4", 0));
    const std::string devices = run_through("r4", id("r4", 1));
    ASSERT_TRUE(turn.get().ok());
    EXPECT_NE(display.find("[||]"), std::string::npos) << display;
    EXPECT_EQ(display.find("COOKIE"), std::string::npos) << display;
    EXPECT_NE(devices.find("has /dev/null"), std::string::npos) << devices;
    if (!device.empty()) {
        EXPECT_EQ(devices.find("has " + device), std::string::npos) << devices;
    }
    EXPECT_EQ(testing_rig::read_file(home / ".Xauthority"), "HOME-COOKIE");
    for (const char* v : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"}) unsetenv(v);
}

TEST_F(CommandConfinement, OrdinaryWorkInTheHomeFolderStillWorks) {
    config("approval_mode = \"auto_read\"\nauto_allow_all_commands = true");
    const fs::path home = testing_rig::home();
    const fs::path secret = home / "docs" / "secret";
    fs::create_directories(secret);
    ASSERT_TRUE(file_manager::add_protected_root(secret.string()).ok());
    auto turn = run_commands("r5", {"mkdir -p ~/project/src && echo one > ~/project/src/a.txt && mv "
                                    "~/project/src/a.txt ~/project/b.txt && "
                                    "touch ~/new.txt && mv ~/project ~/project2 && echo note > ~/docs/n.txt "
                                    "&& mv ~/docs/n.txt ~/n.txt && "
                                    "echo w > ~/.vexalo/work/w.txt && echo fine"});
    const std::string out = run_through("r5", id("r5", 0));
    ASSERT_TRUE(turn.get().ok());
    EXPECT_NE(out.find("fine"), std::string::npos) << out;
    EXPECT_EQ(testing_rig::read_file(home / "project2" / "b.txt"), "one\n");
    EXPECT_TRUE(fs::exists(home / "new.txt"));
    EXPECT_EQ(testing_rig::read_file(home / "n.txt"), "note\n");
    EXPECT_EQ(testing_rig::read_file(testing_rig::vexalo_root() / "work" / "w.txt"), "w\n");
}

// A confined command ended by a signal reports exit code -1, as an unconfined one does; an
// ordinary exit keeps its code.
TEST_F(CommandConfinement, ACommandEndedByASignalReportsMinusOne) {
    config("approval_mode = \"auto_read\"\nauto_allow_all_commands = true");
    struct Case {
        std::string command;
        std::string first_line;
    };
    const std::vector<Case> cases = {
        {"kill -KILL $$", "退出码: -1"},
        {"echo before; kill -TERM $$", "退出码: -1"},
        {"kill -SEGV $$", "退出码: -1"},
        {"exit 7", "退出码: 7"},
        {"exit 0", "退出码: 0"},
    };
    std::vector<std::string> commands;
    for (const Case& c : cases) commands.push_back(c.command);
    auto turn = run_commands("sig", commands);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string out = run_through("sig", id("sig", i));
        EXPECT_NE(out.find(cases[i].first_line), std::string::npos) << cases[i].command << ": " << out;
        if (cases[i].first_line == "退出码: -1") {
            EXPECT_EQ(out.find("137"), std::string::npos) << out;
        }
    }
    ASSERT_TRUE(turn.get().ok());
}

}  // namespace confined
