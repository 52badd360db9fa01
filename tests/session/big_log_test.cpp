// The context view of a long message log sums its usage in one pass: the driver answering for a
// log of some hundred megabytes stays far below the log's size in memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fixture.hpp"

using session_test::SessionTest;

namespace {

class BigLogTest : public SessionTest {};

TEST_F(BigLogTest, ContextInfoOfAHugeLogIsSummedWithoutHoldingIt) {
    // 160,000 exchanges of 1 KB each: 160 MB of log.
    constexpr int kLines = 160000;
    const std::string filler(960, 'x');
    {
        std::filesystem::create_directories(dir("big"));
        std::FILE* f = std::fopen((dir("big") / "messages.jsonl").c_str(), "w");
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < kLines; ++i)
            std::fprintf(f, R"({"role":"assistant","content":"%s","usage_prompt_tokens":3,"usage_completion_tokens":%d})"
                            "\n",
                         filler.c_str(), i % 2);
        ASSERT_EQ(std::fclose(f), 0);
    }
    const std::string out = (testing_rig::home() / "out.json").string();
    const std::string driver = (testing_rig::bin_dir() / "vexalo-ipc").string();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(127);
        ::execl(driver.c_str(), driver.c_str(), "get_session_context_info", R"({"sessionId":"big"})",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string answer = testing_rig::read_file(out);
    EXPECT_NE(answer.find(R"("total_prompt_tokens":480000,"total_completion_tokens":80000,"total_tokens":560000)"),
              std::string::npos)
        << answer.substr(0, 400);
    // ru_maxrss is in kilobytes: the whole log held would be above 160 MB.
    EXPECT_LT(usage.ru_maxrss, 80 * 1024) << "peak resident set " << usage.ru_maxrss << " KB";
}

}  // namespace
