// Several processes sharing one HOME: each load-change-save of a store holds across them, and the
// driver refuses input that would crash it.
#include <gtest/gtest.h>

#include <sstream>
#include "app/json_depth.hpp"
#include "config/stores.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace {

using app::Json;

// A single-quoted shell word cannot contain a single quote, so each one closes the word, adds an
// escaped quote and reopens it: a'b becomes 'a'\''b'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string ipc() {
    return shell_quote((testing_rig::bin_dir() / "vexalo-ipc").string());
}

// Starts every call as its own vexalo-ipc process at once and waits for all of them.
testing_rig::ProcessResult run_at_once(const std::vector<std::pair<std::string, Json>>& calls) {
    // HOME is exported so that the background processes share the test's store files. The line
    // collects each $! and waits for the pids one by one, because a bare wait returns 0 and would
    // hide a failed call. Standard output is dropped, while standard error stays available for the
    // assertion messages.
    std::string line = "export HOME=" + shell_quote(testing_rig::home().string()) + "; fail=0; pids=; ";
    for (const auto& [name, args] : calls)
        line += ipc() + " " + name + " " + shell_quote(args.dump()) + " >/dev/null & pids=\"$pids $!\"; ";
    line += "for p in $pids; do wait $p || fail=1; done; exit $fail";
    return testing_rig::run_process(line);
}

// A writer that saved a copy loaded before another writer's save would erase that other change, so
// a lost update shows up here as a low count or an old value.
TEST(StoresAcrossProcesses, TwentyWritersLoseNothing) {
    std::vector<std::pair<std::string, Json>> adds;
    for (int i = 0; i < 20; ++i)
        adds.push_back({"add_provider_cmd",
                        {{"req",
                          {{"name", "p" + std::to_string(i)},
                           {"api_key", "sk-" + std::to_string(i)},
                           {"protocol", "openai"},
                           {"base_url", "http://127.0.0.1:9/v1"},
                           {"models", {"m"}}}}}});
    auto r = run_at_once(adds);
    ASSERT_EQ(r.status, 0) << r.err;
    auto store = config::settings::load_provider_store();
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_EQ(store->providers.size(), 20u);

    std::vector<std::pair<std::string, Json>> models;
    for (int i = 0; i < 20; ++i)
        models.push_back(
            {"add_model_to_provider_cmd", {{"providerId", "p0"}, {"modelId", "x" + std::to_string(i)}}});
    r = run_at_once(models);
    ASSERT_EQ(r.status, 0) << r.err;
    store = config::settings::load_provider_store();
    ASSERT_TRUE(store.ok());
    std::size_t count = 0;
    // If p0 is missing, count stays 0 and the check below fails.
    for (const auto& p : store->providers)
        if (p.id == "p0") count = p.models.size();
    // One model, m, came with the provider, and x0 to x19 add twenty more.
    EXPECT_EQ(count, 21u);

    const std::vector<std::pair<std::string, Json>> keys = {
        {"approval_timeout_secs", 77}, {"max_steps", 123},
        {"max_output_tokens", 4321},   {"persona_prompt", "hello"},
        {"debug_trace_enabled", true}, {"sandbox_timeout_secs", 45},
        {"log_retention_days", 9},     {"summarization_keep_recent", 7}};
    std::vector<std::pair<std::string, Json>> updates;
    // Each request carries a single key, so a process that wrote back a stale copy of the whole
    // config would undo a neighbour's key.
    for (const auto& [key, value] : keys)
        updates.push_back({"update_global_config", {{"req", {{key, value}}}}});
    r = run_at_once(updates);
    ASSERT_EQ(r.status, 0) << r.err;
    auto shown = testing_rig::call("get_global_config");
    ASSERT_TRUE(shown.ok());
    for (const auto& [key, value] : keys) EXPECT_EQ(shown.data()[key], value) << key;
}

TEST(DriverInput, DeepNestingIsRefusedAndTheNextLineAnswered) {
    // The brackets balance, so depth is the reason left for refusing this text. Its 120000 bytes
    // also stay below the 128 KiB Linux usually allows for one argument, which the one-shot call
    // further down depends on.
    const std::string deep = std::string(60000, '[') + std::string(60000, ']');
    std::string input = R"({"id":1,"cmd":"get_global_config","args":)" + deep + "}\n" +
                        R"({"id":2,"cmd":"get_global_config","args":{}})" + "\n";
    auto r = testing_rig::run_process(
        "HOME=" + shell_quote(testing_rig::home().string()) + " " + ipc() + " --stdio", input);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Json> lines;
    std::istringstream in(r.out);
    // Parsing without exceptions turns a line that is not JSON into a discarded value, which the
    // is_object checks below then skip.
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line, nullptr, false));
    ASSERT_GE(lines.size(), 2u) << r.out.substr(0, 500);
    const Json* refused = nullptr;
    for (const auto& l : lines)
        if (l.is_object() && l.contains("error")) refused = &l;
    ASSERT_NE(refused, nullptr) << r.out.substr(0, 500);
    EXPECT_EQ((*refused)["error"], "JSON 嵌套层数超过 512 层，已拒绝");
    // The refused line is over 120000 bytes long, so the reply may echo just a short part of it.
    EXPECT_LE((*refused)["line"].get<std::string>().size(), 260u);
    bool answered = false;
    for (const auto& l : lines)
        answered = answered || (l.is_object() && l.value("id", 0) == 2 && l.contains("reply"));
    EXPECT_TRUE(answered) << r.out.substr(0, 500);

    // 512 levels still parse; the one-shot form refuses a deeper argument without crashing.
    EXPECT_FALSE(app::json_nesting_exceeds(std::string(512, '[') + std::string(512, ']')));
    // The braces are never closed: the depth check has to answer from the raw text, before a
    // parser sees it.
    EXPECT_TRUE(app::json_nesting_exceeds(std::string(513, '{')));
    // Brackets inside a string literal are text and add no depth.
    EXPECT_FALSE(app::json_nesting_exceeds("\"" + std::string(600, '[') + "\""));
    auto one = testing_rig::run_process("HOME=" + shell_quote(testing_rig::home().string()) + " " + ipc() +
                                        " get_global_config " + shell_quote(deep));
    EXPECT_EQ(one.status, 64);
    EXPECT_NE(one.err.find("JSON 嵌套层数超过 512 层"), std::string::npos);
}

TEST(ErrorTexts, RefusedValuesAreCut) {
    const std::string huge(1'000'000, 'z');
    auto r = testing_rig::call("approve_tool_call", {{"requestId", "r"}, {"callId", "c"}, {"scope", huge}});
    ASSERT_FALSE(r.ok());
    EXPECT_LT(r.body.size(), 1000u);
    // The message keeps the first 200 characters and states the full length, so a value of a
    // million characters still gives a body below 1000 bytes.
    EXPECT_NE(r.error().find("不支持的审批范围: " + std::string(200, 'z') + "…（共 1000000 字符）"),
              std::string::npos)
        << r.error().substr(0, 300);
}

}  // namespace
