/*
 * Gives each test a throwaway home folder and supplies shared helpers for file access, shell runs
 * and starting the log. main registers a gtest listener that makes the folder before a test and
 * removes it afterwards. Its path sits in one global, which home() and vexalo_root() read, so both
 * follow the running test, and a path kept from an earlier test no longer leads to that test's
 * files.
 */
#include "support/test_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "logging/logging.hpp"

namespace fs = std::filesystem;

namespace testing_rig {

namespace {

fs::path g_home;

const char* kClearedVariables[] = {"VEXALO_LOG", "VEXALO_MASTER_KEY", "VEXALO_MASTER_KEY_FILE",
                                   "VEXALO_OPENROUTER_USD_TO_CNY_RATE", "HTTP_PROXY", "HTTPS_PROXY",
                                   "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy",
                                   "no_proxy", "VEXALO_FEISHU_OPEN_BASE_URL", "VEXALO_DINGTALK_OPEN_BASE_URL"};

// gtest calls OnTestStart before it constructs the fixture and OnTestEnd after it has destroyed
// it, so SetUp can already use home() and TearDown still finds the folder.
class FreshHome : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        // mkdtemp writes the final name over the X's, so this must be a writable array; dir points
        // into it, and g_home and setenv take copies.
        char tmpl[] = "/tmp/vexalo-test-XXXXXX";
        char* dir = mkdtemp(tmpl);
        // Going on without a folder would run the test against whatever HOME held before.
        if (dir == nullptr) std::abort();
        g_home = dir;
        setenv("HOME", dir, 1);
        for (const char* name : kClearedVariables) unsetenv(name);
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::error_code ec;
        if (!g_home.empty() && std::getenv("VEXALO_KEEP_TEST_HOME") == nullptr) {
            // Restore write bits first: a test may have made a folder unwritable.
            for (auto it = fs::recursive_directory_iterator(g_home, ec); it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                // Done before the increment steps into the folder, so one that had lost its read
                // or search bit can be entered too.
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
            }
            fs::remove_all(g_home, ec);
        }
    }
};

}  // namespace

fs::path home() { return g_home; }
fs::path vexalo_root() { return g_home / ".vexalo"; }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void start_logging_once() {
    static std::once_flag started;
    std::call_once(started, [] { logging::init_logging(); });
}

fs::path bin_dir() { return VEXALO_BIN_DIR; }
fs::path source_dir() { return VEXALO_SOURCE_DIR; }

ProcessResult run_process(const std::string& command_line, const std::string& stdin_text) {
    char out_tmpl[] = "/tmp/vexalo-out-XXXXXX";
    char err_tmpl[] = "/tmp/vexalo-err-XXXXXX";
    char in_tmpl[] = "/tmp/vexalo-in-XXXXXX";
    int out_fd = mkstemp(out_tmpl);
    int err_fd = mkstemp(err_tmpl);
    int in_fd = mkstemp(in_tmpl);
    close(out_fd);
    close(err_fd);
    close(in_fd);
    write_file(in_tmpl, stdin_text);
    // The parentheses make the redirections cover the whole line: without them, in "a; b" only b
    // would be captured.
    std::string cmd = "(" + command_line + ") <" + in_tmpl + " >" + out_tmpl + " 2>" + err_tmpl;
    int raw = std::system(cmd.c_str());
    ProcessResult r;
    // -1 means the shell did not exit normally or could not be started; a command the shell cannot
    // find gives 127.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = read_file(out_tmpl);
    r.err = read_file(err_tmpl);
    std::remove(out_tmpl);
    std::remove(err_tmpl);
    std::remove(in_tmpl);
    return r;
}

std::string why_no_confinement() {
    if (run_process("command -v bwrap").status != 0)
        return "bubblewrap (bwrap) is needed for these checks and is not installed";
    const ProcessResult probe = run_process("bwrap --ro-bind / / --unshare-user --unshare-pid true");
    // Asks for the namespaces directly, which tells a kernel refusal from a failure elsewhere.
    if (probe.status == 0)
        return "bubblewrap runs here, but the program's own trial of it failed (see the log)";
    return "bubblewrap is installed, but the kernel refused it a new namespace (a plain chroot, or user "
           "namespaces switched off), so commands cannot be confined here: " +
           probe.err;
}

}  // namespace testing_rig

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new testing_rig::FreshHome);
    // No test asks the system's resolver: a name off this machine fails to resolve here, unasked.
    setenv("VEXALO_TEST_NO_LOOKUP", "1", 1);
    return RUN_ALL_TESTS();
}
