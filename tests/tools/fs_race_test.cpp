// The file tools against a folder that a command swaps with a link to the outside while the tool
// runs: whatever the timing, nothing outside the authorised root is read, listed, written, moved
// or removed. A second thread exchanges the folder and the link atomically (renameat2 with
// RENAME_EXCHANGE), so the path always exists, alternately as the real folder and as the link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <functional>
#include <thread>

#include "file_manager/file_manager.hpp"
#include "support/test_env.hpp"
#include "tools/arguments.hpp"
#include "tools/tools.hpp"

namespace {

namespace fs = std::filesystem;
using app::Json;

constexpr int kRounds = 1500;

class FsRace : public ::testing::Test {
public:
    void SetUp() override {
        root = testing_rig::home() / "root";
        outside = testing_rig::home() / "outside";
        fs::create_directories(root / "dir");
        fs::create_directories(outside);
        ASSERT_TRUE(file_manager::add_default_allowed_root(root.string()).ok());
        root = fs::canonical(root);
        outside = fs::canonical(outside);
        testing_rig::write_file(root / "dir" / "f.txt", "INSIDE");
        testing_rig::write_file(outside / "f.txt", "OUTSIDE-SECRET");
        testing_rig::write_file(outside / "outside-only.txt", "x");
        fs::create_symlink(outside, root / "swap");
    }

    void TearDown() override { stop_swapping(); }

    void start_swapping() {
        swapping = true;
        swapper = std::thread([this] {
            const std::string a = (root / "dir").string(), b = (root / "swap").string();
            while (swapping) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        });
    }

    void stop_swapping() {
        swapping = false;
        if (swapper.joinable()) swapper.join();
        // Back to the real folder at root/dir.
        if (fs::is_symlink(root / "dir"))
            ::renameat2(AT_FDCWD, (root / "dir").c_str(), AT_FDCWD, (root / "swap").c_str(), RENAME_EXCHANGE);
    }

    tools::ToolResult run(const std::string& name, const Json& args) {
        return tools::execute_tool(name, args.dump(), ctx);
    }

    fs::path root, outside;
    tools::ToolExecutionContext ctx;
    std::atomic<bool> swapping{false};
    std::thread swapper;
};

struct RaceCase {
    const char* tool;
    // Before each call (may set up what the call needs), the call's arguments, and a check of the
    // outside after it. A check returns a text naming what escaped, empty when nothing did.
    std::function<void(FsRace&)> prepare;
    std::function<Json(FsRace&)> args;
    std::function<std::string(FsRace&, const tools::ToolResult&)> escaped;
};

std::string file_text(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return {};
    return testing_rig::read_file(p);
}

}  // namespace

TEST_F(FsRace, NothingOutsideTheRootIsEverTouched) {
    const std::vector<RaceCase> cases = {
        {"read_file", nullptr,
         [](FsRace& t) {
             return Json{{"path", (t.root / "dir" / "f.txt").string()}};
         },
         [](FsRace&, const tools::ToolResult& r) {
             return r.output.find("OUTSIDE") != std::string::npos ? "read the outside file" : "";
         }},
        // The size and time of a file outside, read after the check: 14 bytes there, 6 inside.
        {"get_file_info", nullptr,
         [](FsRace& t) {
             return Json{{"path", (t.root / "dir" / "f.txt").string()}};
         },
         [](FsRace&, const tools::ToolResult& r) {
             return r.output.find("大小: " + tools::format_size(14)) != std::string::npos
                        ? "told the outside file's size"
                        : "";
         }},
        {"list_directory", nullptr,
         [](FsRace& t) {
             return Json{{"path", (t.root / "dir").string()}};
         },
         [](FsRace&, const tools::ToolResult& r) {
             return r.output.find("outside-only") != std::string::npos ? "listed the outside folder" : "";
         }},
        {"write_file", nullptr,
         [](FsRace& t) {
             return Json{{"path", (t.root / "dir" / "new.toml").string()}, {"content", "approval_mode = \"auto_all\"\n"}};
         },
         [](FsRace& t, const tools::ToolResult&) {
             return fs::exists(t.outside / "new.toml") ? "wrote a new file outside" : "";
         }},
        {"write_file", nullptr,
         [](FsRace& t) {
             return Json{{"path", (t.root / "dir" / "f.txt").string()}, {"content", "INSIDE"}};
         },
         [](FsRace& t, const tools::ToolResult&) {
             return file_text(t.outside / "f.txt") != "OUTSIDE-SECRET" ? "overwrote the outside file" : "";
         }},
        {"update_file", nullptr,
         [](FsRace& t) {
             return Json{{"path", (t.root / "dir" / "f.txt").string()},
                         {"edits", Json::array({{{"old_text", "INSIDE"}, {"new_text", "INSIDE!"}}})}};
         },
         [](FsRace& t, const tools::ToolResult&) {
             return file_text(t.outside / "f.txt") != "OUTSIDE-SECRET" ? "edited the outside file" : "";
         }},
        {"copy_entry", nullptr,
         [](FsRace& t) {
             return Json{{"source", (t.root / "dir" / "f.txt").string()}, {"destination", (t.root / "copy.txt").string()}};
         },
         [](FsRace& t, const tools::ToolResult&) {
             return file_text(t.root / "copy.txt").find("OUTSIDE") != std::string::npos ? "copied the outside file in" : "";
         }},
        {"copy_entry", nullptr,
         [](FsRace& t) {
             return Json{{"source", (t.root / "dir" / "f.txt").string()}, {"destination", (t.root / "dir" / "c.txt").string()}};
         },
         [](FsRace& t, const tools::ToolResult&) {
             return fs::exists(t.outside / "c.txt") ? "copied a file outside" : "";
         }},
        {"move_entry",
         [](FsRace& t) {
             std::error_code ec;
             fs::remove(t.root / "moved.txt", ec);
             // The same name on both sides, so only the folder decides which one goes.
             testing_rig::write_file(t.outside / "m.txt", "OUTSIDE");
             fs::path dir = fs::is_symlink(t.root / "dir") ? t.root / "swap" : t.root / "dir";
             testing_rig::write_file(dir / "m.txt", "INSIDE");
         },
         [](FsRace& t) {
             return Json{{"source", (t.root / "dir" / "m.txt").string()}, {"destination", (t.root / "moved.txt").string()}};
         },
         [](FsRace& t, const tools::ToolResult&) {
             if (!fs::exists(t.outside / "m.txt")) return "moved the outside file away";
             return file_text(t.root / "moved.txt") == "OUTSIDE" ? "moved the outside file in" : "";
         }},
        {"delete_entry",
         [](FsRace& t) {
             testing_rig::write_file(t.outside / "victim.txt", "OUTSIDE");
             fs::path dir = fs::is_symlink(t.root / "dir") ? t.root / "swap" : t.root / "dir";
             testing_rig::write_file(dir / "victim.txt", "INSIDE");
         },
         [](FsRace& t) {
             return Json{{"path", (t.root / "dir" / "victim.txt").string()}};
         },
         [](FsRace& t, const tools::ToolResult&) {
             return fs::exists(t.outside / "victim.txt") ? "" : "removed the outside file";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        int succeeded = 0;
        std::string escape;
        start_swapping();
        for (int i = 0; i < kRounds && escape.empty(); ++i) {
            if (c.prepare) {
                // Set up with the folder standing still.
                stop_swapping();
                c.prepare(*this);
                start_swapping();
            }
            auto r = run(c.tool, c.args(*this));
            if (r.success) ++succeeded;
            escape = c.escaped(*this, r);
        }
        stop_swapping();
        EXPECT_EQ(escape, "");
        EXPECT_EQ(file_text(outside / "f.txt"), "OUTSIDE-SECRET");
        // The tool kept working on the real folder in between: the race is refused, not the tool.
        EXPECT_GT(succeeded, 0);
    }
}
