// A provider that echoes the key it was sent in its error body (and a URL holding it): the key is
// in none of the reply, the stored session, the run log, the trace and the statistics database.
#include <gtest/gtest.h>

#include "config/stores.hpp"
#include "fakes/provider_fake.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using testing_rig::call;

namespace {

const std::string kEchoedKey = "sk-echoed-0123456789abcdefXYZ";

// Every file under the data folder that holds `needle` in its bytes, keys sealed at rest aside.
std::vector<std::string> echo_files_holding(const std::string& needle) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(testing_rig::vexalo_root())) {
        if (!e.is_regular_file()) continue;
        if (testing_rig::read_file(e.path()).find(needle) != std::string::npos)
            found.push_back(e.path().string());
    }
    return found;
}

}  // namespace

TEST(EchoedSecrets, KeyInAnErrorBodyReachesNoReplyNorFile) {
    testing_rig::start_logging_once();
    fakes::ProviderFake fake;
    using config::types::ApiProtocol;
    ASSERT_TRUE(config::settings::add_provider("fake", kEchoedKey, ApiProtocol::OpenAI, fake.base_url(),
                                               {config::types::ModelEntry{"m1"}}, {})
                    .ok());
    for (const char* role : {"general", "fast"})
        ASSERT_TRUE(config::settings::switch_role(role, "fake", ApiProtocol::OpenAI, "m1").ok());
    testing_rig::write_file(testing_rig::vexalo_root() / "config.toml",
                            "[general]\ndebug_trace_enabled = true\n");

    const std::string echoes[] = {
        R"({"error":{"message":"Incorrect API key provided: Bearer )" + kEchoedKey + R"("}})",
        R"({"error":{"message":"key )" + kEchoedKey + R"( is not valid"}})",
        R"({"error":{"message":"see https://h/v1?key=)" + kEchoedKey + R"(&x=1"}})",
    };
    int n = 0;
    for (const std::string& body : echoes) {
        for (const char* mode : {"agent", "chat"}) {
            SCOPED_TRACE(body + " " + mode);
            fake.replace_script({fakes::Response::json(body, 401)});
            const std::string session = "e" + std::to_string(++n);
            auto r = call("chat_assistant_stream",
                          {{"req", {{"content", "你好"}, {"mode", mode}, {"session_id", session}}}});
            ASSERT_TRUE(r.resolved) << r.body;
            EXPECT_FALSE(r.ok());
            EXPECT_EQ(r.body.find(kEchoedKey), std::string::npos) << r.body;
            EXPECT_NE(r.body.find("[REDACTED]"), std::string::npos) << r.body;
        }
    }
    // The reply reached the stores: the failed line, the trace, the usage count, the log.
    EXPECT_TRUE(fs::exists(testing_rig::vexalo_root() / "work" / "sessions" / "e1" / "messages.jsonl"));
    EXPECT_EQ(echo_files_holding(kEchoedKey), std::vector<std::string>{});
    EXPECT_FALSE(echo_files_holding("Incorrect API key provided").empty());
}

TEST(EchoedSecrets, TextFormsThatNameASecret) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Authorization: Bearer abcdefgh12345678 refused", "Authorization: Bearer [REDACTED] refused"},
        {"bearer abcdefgh12345678", "bearer [REDACTED]"},
        {"GET /x?api_key=abcdefgh12345678&y=2", "GET /x?api_key=[REDACTED]&y=2"},
        {"token=abcdefgh12345678\"", "token=[REDACTED]\""},
        {"client_secret=abcdefgh12345678", "client_secret=[REDACTED]"},
        // Short values and ordinary words stay.
        {"key=abc", "key=abc"},
        {"Bearer token missing", "Bearer token missing"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(util::err(c.in).message, c.out) << c.in;
        // A text scrubbed once (an error passed on under a prefix of its own) stays as it is.
        EXPECT_EQ(util::err("读取失败: " + util::err(c.in).message).message, "读取失败: " + c.out) << c.in;
    }
}
