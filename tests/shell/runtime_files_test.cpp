// The Python runtime's files come from the data folder beside the program: only plain file names
// of the runtime's kinds, with their types; everything else under the prefix is a 404.
#include <gtest/gtest.h>
#include <unistd.h>

#include "shell/runtime_files.hpp"
#include "support/test_env.hpp"

namespace {

const std::string kWasm = std::string("\0asm\x01\0\0\0", 8) + "module";
const std::string kPolicy = "default-src 'self'; connect-src 'self' ipc:";

std::filesystem::path runtime_folder() {
    auto dir = testing_rig::home() / "share" / "vexalo" / "pyodide";
    testing_rig::write_file(dir / "pyodide.asm.wasm", kWasm);
    testing_rig::write_file(dir / "pyodide.js", "var loadPyodide;");
    testing_rig::write_file(dir / "python_stdlib.zip", "PK\x03\x04");
    testing_rig::write_file(dir / "pyodide-lock.json", "{}");
    testing_rig::write_file(dir / "notes.txt", "not the runtime's");
    testing_rig::write_file(testing_rig::home() / "share" / "vexalo" / "secret.js", "secret");
    return dir;
}

}  // namespace

TEST(RuntimeFiles, ServesTheRuntimeFilesWithTheirTypes) {
    auto dir = runtime_folder();
    struct Case {
        const char* path;
        const char* type;
        std::string body;
    };
    const Case cases[] = {
        {"/pyodide/pyodide.asm.wasm", "application/wasm", kWasm},
        {"/pyodide/pyodide.js", "text/javascript", "var loadPyodide;"},
        {"/pyodide/python_stdlib.zip", "application/zip", "PK\x03\x04"},
        {"/pyodide/pyodide%2Dlock.json", "application/json", "{}"},
    };
    for (const Case& c : cases) {
        auto r = shell::serve_runtime_file(dir, c.path, kPolicy);
        ASSERT_TRUE(r.has_value()) << c.path;
        EXPECT_EQ(r->status, 200) << c.path;
        EXPECT_EQ(r->content_type, c.type) << c.path;
        EXPECT_EQ(r->body, c.body) << c.path;
        // The runtime runs in the worker under the page's policy: its files are sent with it too.
        EXPECT_EQ(r->content_security_policy, std::optional<std::string>(kPolicy)) << c.path;
    }
}

TEST(RuntimeFiles, AnythingElseUnderThePrefixIsNotFound) {
    auto dir = runtime_folder();
    for (const char* path : {"/pyodide/missing.js", "/pyodide/../secret.js", "/pyodide/%2E%2E%2Fsecret.js",
                             "/pyodide/..%2fsecret.js", "/pyodide/", "/pyodide/notes.txt", "/pyodide/sub/pyodide.js",
                             "/pyodide/.hidden.js", "/pyodide/pyodide.js%00.wasm"}) {
        auto r = shell::serve_runtime_file(dir, path, kPolicy);
        ASSERT_TRUE(r.has_value()) << path;
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_EQ(r->content_security_policy, std::optional<std::string>(kPolicy)) << path;
        EXPECT_NE(r->body, "secret") << path;
    }
    // Without a data folder every runtime file is missing, and the rest of the page is untouched.
    EXPECT_EQ(shell::serve_runtime_file({}, "/pyodide/pyodide.js", kPolicy)->status, 404);
    EXPECT_FALSE(shell::serve_runtime_file(dir, "/assets/pyodide.js", kPolicy).has_value());
    EXPECT_FALSE(shell::serve_runtime_file(dir, "/pyodide", kPolicy).has_value());
}

TEST(RuntimeFiles, DataFolderLiesBesideTheProgramFolder) {
    EXPECT_EQ(shell::runtime_dir_for_executable("/opt/x/build/bin/vexalo"), "/opt/x/build/share/vexalo/pyodide");
    EXPECT_EQ(shell::runtime_dir_for_executable("/usr/bin/vexalo"), "/usr/share/vexalo/pyodide");
    EXPECT_EQ(shell::runtime_dir_for_executable(testing_rig::bin_dir() / "vexalo"),
              (testing_rig::bin_dir().parent_path() / "share/vexalo/pyodide").lexically_normal());
}

TEST(RuntimeFiles, OpeningAFileGivesItsSizeAndAnOpenFileUnderTheSameRules) {
    auto dir = runtime_folder();
    std::filesystem::create_directories(dir / "folder.wasm");
    auto opened = shell::open_runtime_file(dir, "/pyodide/pyodide.asm.wasm", kPolicy);
    ASSERT_TRUE(opened.has_value());
    ASSERT_GE(opened->fd, 0);
    EXPECT_EQ(opened->size, kWasm.size());
    EXPECT_EQ(opened->head.status, 200);
    EXPECT_EQ(opened->head.content_type, "application/wasm");
    EXPECT_EQ(opened->head.content_security_policy, std::optional<std::string>(kPolicy));
    EXPECT_TRUE(opened->head.body.empty());
    close(opened->fd);
    // A folder, a name outside the rules and a missing file give no file, only the 404 with the policy.
    for (const char* path : {"/pyodide/folder.wasm", "/pyodide/../secret.js", "/pyodide/missing.js"}) {
        auto r = shell::open_runtime_file(dir, path, kPolicy);
        ASSERT_TRUE(r.has_value()) << path;
        EXPECT_EQ(r->fd, -1) << path;
        EXPECT_EQ(r->head.status, 404) << path;
        EXPECT_EQ(r->head.content_security_policy, std::optional<std::string>(kPolicy)) << path;
    }
    EXPECT_FALSE(shell::open_runtime_file(dir, "/assets/x.js", kPolicy).has_value());
}
